/*
 * Starts and drives the storage emulator as a child process, and supplies OpenSSL-based reference
 * computations for tests. EmulatorProcess keeps everything in a private State: Start writes the
 * account keys to a temporary file, forks and execs the emulator with pipes on its standard input
 * and output, reads one address line and records each host from it; Stop ends the child and
 * removes the folders Start created. Requests, ClearRequests, InjectFault, ClearFaults and Reset
 * talk HTTP to the control host, so they need a successful Start first. Servers::Get builds one
 * shared process on first call, and the free helpers derive keys, tokens, hashes and environments
 * from an account or a running process.
 */
#include "support/servers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../tools/storage-emulator/json.h"

namespace fs = std::filesystem;

namespace pelorin::test {

namespace {

// Lowers each byte through unsigned char so bytes above 127 stay valid input for tolower; a length
// mismatch returns false before any byte is compared.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern's own buffer is passed;
// the result is an empty string when the folder cannot be made.
std::string MakeTempDir(const char* what) {
  std::string pattern =
      (fs::temp_directory_path() / (std::string("pelorin-") + what + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

// A tiny valid PNG (1x1, one red pixel), served as "sample.png".
const unsigned char kSamplePng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
    0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08,
    0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D,
    0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

}  // namespace

// Lines without a colon are skipped; the value starts after spaces and tabs. Example:
// "Content-Type:  text/plain" asked as "content-type" gives "text/plain", while a line "X:" gives
// an empty string.
std::string LoggedRequest::Header(std::string_view name) const {
  for (const auto& line : headerLines) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || !EqualsNoCase(std::string_view(line).substr(0, colon), name))
      continue;
    std::size_t v = line.find_first_not_of(" \t", colon + 1);
    return v == std::string::npos ? std::string() : line.substr(v);
  }
  return {};
}

struct EmulatorProcess::State {
  EmulatorOptions options;
  pid_t pid = -1;
  int stdinFd = -1;
  std::string error;
  std::string upload, manage, list, download, control, pictures;
  std::vector<std::string> ownedDirs;

  // A new client per call, with a 5 s connect and 10 s read timeout, so a hung emulator makes a
  // control call fail instead of blocking the test.
  std::unique_ptr<httplib::Client> Control() const {
    auto client = std::make_unique<httplib::Client>("http://" + control);
    client->set_connection_timeout(5);
    client->set_read_timeout(10);
    return client;
  }
};

EmulatorProcess::EmulatorProcess() : state_(std::make_unique<State>()) {}

EmulatorProcess::~EmulatorProcess() {
  Stop();
}

bool EmulatorProcess::Start(const EmulatorOptions& options) {
  // Stopping and resetting State first lets one object be restarted: hosts, error and owned
  // folders from an earlier run do not leak into this one.
  Stop();
  State& s = *state_;
  s = State();
  s.options = options;
  // Checked before anything is created, so a refused start leaves no folder or file behind.
  if (s.options.accounts.empty()) {
    s.error = "no account";
    return false;
  }
  if (s.options.dataDir.empty()) {
    s.options.dataDir = MakeTempDir("data");
    s.ownedDirs.push_back(s.options.dataDir);
  }
  if (s.options.pictureDir.empty()) {
    s.options.pictureDir = MakeTempDir("pictures");
    s.ownedDirs.push_back(s.options.pictureDir);
    // The sample picture goes only into a folder made here; a caller's folder is left as given.
    std::ofstream(s.options.pictureDir + "/sample.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(kSamplePng), sizeof kSamplePng);
  }
  std::vector<std::string> args = {PELORIN_EMULATOR_PATH, "--data",
                                   s.options.dataDir,     "--pictures",
                                   s.options.pictureDir,  "--exit-with-stdin"};
  // The keys go through a private file rather than the command line, which
  // any local user can read; it is removed once the emulator has started.
  std::string accountsFile = (fs::temp_directory_path() / "pelorin-accounts-XXXXXX").string();
  // mkstemp makes a uniquely named file readable only by its owner and opens it.
  int accountsFd = ::mkstemp(accountsFile.data());
  if (accountsFd < 0) {
    s.error = "cannot create an accounts file";
    return false;
  }
  std::string accountLines;
  for (const auto& a : s.options.accounts) {
    accountLines += a.accessKey + ":" + a.secretKey + "\n";
    // Each account adds "--bucket bucket:accessKey" to the command line; the file gets
    // "accessKey:secretKey" lines.
    args.insert(args.end(), {"--bucket", a.bucket + ":" + a.accessKey});
  }
  bool written = ::write(accountsFd, accountLines.data(), accountLines.size()) ==
                 static_cast<ssize_t>(accountLines.size());
  ::close(accountsFd);
  // This guard unlinks the accounts file on every return below, including success, which comes
  // only after the emulator has printed its address line or failed.
  struct RemoveFile {
    std::string path;
    ~RemoveFile() { ::unlink(path.c_str()); }
  } removeAccounts{accountsFile};
  if (!written) {
    s.error = "cannot write the accounts file";
    return false;
  }
  args.insert(args.end(), {"--accounts-file", accountsFile});
  if (s.options.bigSize) args.insert(args.end(), {"--big-size", std::to_string(s.options.bigSize)});
  args.insert(args.end(), s.options.extraArgs.begin(), s.options.extraArgs.end());

  // Close-on-exec keeps the unused pipe ends out of the emulator; dup2 clears the flag on
  // descriptors 0 and 1, so those two survive execv. The child's standard error is inherited
  // unchanged.
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    s.error = "pipe failed";
    return false;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The emulator dies with the test process, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come, so a changed
    // parent pid ends the child at once; 127 is also the exit code when execv fails.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  // The child's pipe ends are closed before the pid check, so they are released whether fork
  // succeeded or not.
  if (pid < 0) {
    ::close(out[0]);
    ::close(in[1]);
    s.error = "fork failed";
    return false;
  }
  s.pid = pid;
  // The write end of the child's standard input stays open until Stop closes it.
  s.stdinFd = in[1];

  // Wait for the address line.
  std::string line;
  // One 20 s deadline covers all reads; the loop ends at the first newline, at the deadline, on a
  // poll timeout or error, or at end of file.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // The remaining time is recomputed each pass, so partial reads never stretch the total wait
    // past the deadline.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  std::istringstream words(line);
  std::string word;
  words >> word;
  // Anything else, including a timeout or no output at all, stops the child, which also removes
  // the folders made above.
  if (word != "PELORIN-EMULATOR") {
    s.error = "the emulator printed no address line (" + std::string(PELORIN_EMULATOR_PATH) + ")";
    Stop();
    return false;
  }
  while (words >> word) {
    std::size_t eq = word.find('=');
    std::string name = word.substr(0, eq), value = word.substr(eq + 1);
    if (name == "upload")
      s.upload = value;
    else if (name == "manage")
      s.manage = value;
    else if (name == "list")
      s.list = value;
    else if (name == "download")
      s.download = value;
    else if (name == "control")
      s.control = value;
    else if (name == "pictures")
      s.pictures = "http://" + value;
  }
  return true;
}

// SIGTERM, then up to 500 non-blocking waits 10 ms apart (about 5 s), then SIGKILL and a blocking
// wait so the child is always reaped. A second call finds pid and stdinFd at -1 and an empty
// folder list, and does nothing.
void EmulatorProcess::Stop() {
  State& s = *state_;
  if (s.pid > 0) {
    ::kill(s.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(s.pid, &status, WNOHANG) == s.pid) {
        s.pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (s.pid > 0) {
      ::kill(s.pid, SIGKILL);
      ::waitpid(s.pid, &status, 0);
      s.pid = -1;
    }
  }
  if (s.stdinFd >= 0) {
    ::close(s.stdinFd);
    s.stdinFd = -1;
  }
  // The error_code overload keeps a missing or busy folder from throwing, which matters because
  // the destructor calls Stop.
  std::error_code ec;
  for (const auto& d : s.ownedDirs) fs::remove_all(d, ec);
  s.ownedDirs.clear();
}

// Only reflects the recorded pid: a child that exited on its own still counts until Stop reaps it.
bool EmulatorProcess::Running() const {
  return state_->pid > 0;
}
const std::string& EmulatorProcess::Error() const {
  return state_->error;
}
const std::string& EmulatorProcess::UploadHost() const {
  return state_->upload;
}
const std::string& EmulatorProcess::ManageHost() const {
  return state_->manage;
}
const std::string& EmulatorProcess::ListHost() const {
  return state_->list;
}
const std::string& EmulatorProcess::DownloadDomain() const {
  return state_->download;
}
const std::string& EmulatorProcess::ControlHost() const {
  return state_->control;
}
const std::string& EmulatorProcess::PictureBase() const {
  return state_->pictures;
}
const std::string& EmulatorProcess::DataDir() const {
  return state_->options.dataDir;
}
const std::string& EmulatorProcess::PictureDir() const {
  return state_->options.pictureDir;
}
const EmulatorOptions& EmulatorProcess::Options() const {
  return state_->options;
}

// The control host answers one JSON object per line; lines that fail to parse are skipped and
// missing fields become "" or 0. No response or a non-200 status gives an empty list.
std::vector<LoggedRequest> EmulatorProcess::Requests() const {
  std::vector<LoggedRequest> out;
  auto res = state_->Control()->Get("/requests");
  if (!res || res->status != 200) return out;
  std::size_t start = 0;
  const std::string& body = res->body;
  while (start < body.size()) {
    std::size_t e = body.find('\n', start);
    if (e == std::string::npos) e = body.size();
    emulator::json::Value v;
    if (emulator::json::Parse(std::string_view(body).substr(start, e - start), &v)) {
      LoggedRequest r;
      r.server = v.StringOr("server", "");
      r.method = v.StringOr("method", "");
      r.target = v.StringOr("target", "");
      if (const auto* h = v.Find("headers"))
        for (const auto& item : h->items) r.headerLines.push_back(item.text);
      r.bodyLength = static_cast<std::uint64_t>(v.NumberOr("bodyLength", 0));
      r.status = static_cast<int>(v.NumberOr("status", 0));
      out.push_back(std::move(r));
    }
    start = e + 1;
  }
  return out;
}

void EmulatorProcess::ClearRequests() {
  state_->Control()->Delete("/requests");
}

bool EmulatorProcess::InjectFault(const Fault& fault) {
  // Indexed by the enum's value, so the order must match Action: Status, Close, Delay, NotJson;
  // e.g. Action::Delay sends "delay".
  static const char* kActions[] = {"status", "close", "delay", "notjson"};
  // Strings go through Quote and numbers through to_string, so the body is valid JSON whatever
  // kind or body text the fault carries.
  std::string body =
      "{\"kind\":" + emulator::json::Quote(fault.kind) + ",\"nth\":" + std::to_string(fault.nth) +
      ",\"times\":" + std::to_string(fault.times) + ",\"action\":\"" +
      kActions[static_cast<int>(fault.action)] + "\",\"status\":" + std::to_string(fault.status) +
      ",\"body\":" + emulator::json::Quote(fault.body) +
      ",\"delayMs\":" + std::to_string(fault.delayMs) + "}";
  auto res = state_->Control()->Post("/faults", body, "application/json");
  return res && res->status == 200;
}

void EmulatorProcess::ClearFaults() {
  state_->Control()->Delete("/faults");
}

void EmulatorProcess::Reset() {
  state_->Control()->Post("/reset", "", "text/plain");
}

EmulatorProcess& Servers::Get() {
  // A function-local static is built once, on the first call; at normal process exit its
  // destructor runs Stop and ends the child. Keys are random for each test process.
  static std::unique_ptr<EmulatorProcess> instance = [] {
    auto p = std::make_unique<EmulatorProcess>();
    EmulatorOptions options;
    options.accounts.push_back({RandomKey(), RandomKey(), "test-bucket"});
    options.accounts.push_back({RandomKey(), RandomKey(), "other-bucket"});
    if (!p->Start(options)) {
      std::fprintf(stderr, "cannot start the storage emulator: %s\n", p->Error().c_str());
      std::abort();
    }
    return p;
  }();
  return *instance;
}

bool AddPicture(const EmulatorProcess& servers, const std::string& name, std::string_view bytes) {
  std::string path = servers.PictureDir() + "/" + name;
  std::error_code ec;
  // Parent folders are made first, so a name such as "a/b.png" works; an existing file is
  // truncated and the result is the stream state after the write.
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// --- Reference helpers ----------------------------------------------------------

std::string RandomKey() {
  // 30 bytes are a multiple of 3, so the Base64 form is exactly 40 characters with no padding.
  unsigned char raw[30];
  RAND_bytes(raw, sizeof raw);
  return UrlSafeBase64(
      std::string_view(reinterpret_cast<char*>(raw), sizeof raw));  // 40 characters
}

std::string UrlSafeBase64(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL beyond its returned length, hence the extra byte.
  // Example: 5 bytes give a buffer of 4*2+1 = 9 and n = 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

bool UrlSafeBase64Decode(std::string_view text, std::string* bytes) {
  // Standard '+' and '/' are rejected, so only URL-safe text decodes; the length must be a
  // multiple of 4.
  if (text.size() % 4 != 0) return false;
  std::string std(text);
  for (char& c : std) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return false;
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std.data()),
                          static_cast<int>(std.size()));
  if (n < 0) return false;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped per trailing '='.
  // Example: "YWI=" decodes to 3 bytes, trimmed to the 2 bytes "ab".
  if (!std.empty() && std.back() == '=') --len;
  if (std.size() >= 2 && std[std.size() - 2] == '=') --len;
  out.resize(len);
  *bytes = std::move(out);
  return true;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

namespace {
std::string Sha1(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string ContentHash(std::string_view content) {
  // Content up to 4194304 bytes (4 MiB) hashes in one piece: byte 0x16 then its SHA-1, 21 bytes,
  // hence 28 Base64 characters. Larger content hashes each 4 MiB block, then the SHA-1 of those
  // concatenated digests under 0x96; e.g. 10 MiB gives three blocks and 60 digest bytes.
  constexpr std::size_t kBlock = 4194304;
  if (content.size() <= kBlock) return UrlSafeBase64("\x16" + Sha1(content));
  std::string digests;
  for (std::size_t off = 0; off < content.size(); off += kBlock)
    digests += Sha1(content.substr(off, kBlock));
  return UrlSafeBase64("\x96" + Sha1(digests));
}

std::string PngContentKey(std::string_view bytes) {
  // Lowercase hex of the 20-byte SHA-1, so every key is 40 characters plus ".png".
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : Sha1(bytes)) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xF];
  }
  return hex + ".png";
}

int CountRequests(const EmulatorProcess& servers, const std::string& server,
                  const std::string& prefix) {
  int n = 0;
  for (const LoggedRequest& r : servers.Requests()) {
    // rfind at position 0 is a starts-with test; an empty prefix counts every request to that
    // server. Each call fetches the whole log once.
    if (r.server == server && r.target.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

std::string UploadToken(const EmulatorAccount& account, std::string_view policyJson) {
  std::string policy = UrlSafeBase64(policyJson);
  // The HMAC signs the Base64-encoded policy, not the JSON text, and the three parts are joined by
  // colons.
  return account.accessKey + ":" + UrlSafeBase64(HmacSha1(account.secretKey, policy)) + ":" +
         policy;
}

std::string PolicyJson(std::string_view scope, std::int64_t deadlineFromNow) {
  // The deadline is the current Unix time plus the offset in seconds; a negative offset yields an
  // already expired policy.
  return "{\"scope\":" + emulator::json::Quote(scope) + ",\"deadline\":" +
         std::to_string(static_cast<std::int64_t>(std::time(nullptr)) + deadlineFromNow) + "}";
}

std::map<std::string, std::string> ProgramAccountEnvironment(const EmulatorProcess& servers,
                                                             const std::string& paceMs) {
  // The first account of the emulator given: a test's own emulator has keys
  // of its own, and asking the shared one would start it needlessly.
  const EmulatorAccount& account = servers.Options().accounts.front();
  return {
      {"PELORIN_ACCESS_KEY", account.accessKey},
      {"PELORIN_SECRET_KEY", account.secretKey},
      {"PELORIN_BUCKET", account.bucket},
      {"PELORIN_DOMAIN", servers.DownloadDomain()},
      {"PELORIN_UPLOAD_HOST", servers.UploadHost()},
      {"PELORIN_MANAGE_HOST", servers.ManageHost()},
      {"PELORIN_LIST_HOST", servers.ListHost()},
      {"PELORIN_PACE_MS", paceMs},
  };
}

std::map<std::string, std::string> ProgramHomeEnvironment(const EmulatorProcess& servers,
                                                          const std::string& home) {
  std::map<std::string, std::string> env = ProgramAccountEnvironment(servers);
  // insert never overwrites, but none of these four names are in the account map, so all are
  // added.
  env.insert({
      {"PELORIN_PICTURE_DIR", home + "/png"},
      {"XDG_DATA_HOME", home + "/data"},
      {"XDG_CONFIG_HOME", home + "/config"},
      {"XDG_CACHE_HOME", home + "/cache"},
  });
  return env;
}

std::string FetchPublic(const EmulatorProcess& servers, const std::string& address) {
  const std::string prefix = "http://" + servers.DownloadDomain();
  if (address.rfind(prefix, 0) != 0) return "(not public: " + address + ")";
  httplib::Client client(prefix);
  auto res = client.Get(address.substr(prefix.size()));
  if (!res) return "(no response)";
  return res->status == 200 ? res->body : "(status " + std::to_string(res->status) + ")";
}

std::string QBoxAuthorization(const EmulatorAccount& account, std::string_view pathAndQuery,
                              std::string_view formBody) {
  // The newline is always part of the signed text, even when the form body is empty.
  std::string data = std::string(pathAndQuery) + "\n" + std::string(formBody);
  return "QBox " + account.accessKey + ":" + UrlSafeBase64(HmacSha1(account.secretKey, data));
}

}  // namespace pelorin::test
