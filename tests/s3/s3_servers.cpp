/*
 * Starts s3rver and the verifying front as child processes for the S3 tests and offers helpers
 * that use them. Get builds one S3Servers on its first call, and Start launches s3rver on a free
 * port. Start then reads the chosen port from s3rver's stdout through Child::WaitFor and hands it
 * to the front, whose own port becomes endpoint(). Fail and HonourConditions steer the front
 * through its /_front/ requests. Drive and ReadBackWithBotocore run an upload or a read-back
 * against the servers.
 */
#include "s3/s3_servers.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/program_runner.h"
#include "util/json_value.h"

namespace pelorin::s3::test {
namespace {

std::string g_error;

// An empty PELORIN_DEPS_DIR counts as unset, so the folder under the source tree is used.
std::string DepsFolder() {
  const char* deps = std::getenv("PELORIN_DEPS_DIR");
  return deps && *deps ? deps : PELORIN_SOURCE_DIR "/build/deps";
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  // Reads two hex digits per byte, so "4142" gives two bytes; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace

std::string Python() {
  // Falls back to a PATH lookup of python3 when /usr/bin/python3 is not executable.
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// If pipe fails, pid_ and out_ stay -1. If the spawn fails, out_ still holds the read end, and
// WaitFor then reads end-of-file and returns empty.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int pipes[2];
  if (pipe(pipes) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the write end, and both original descriptors are closed in the
  // child, so only fd 1 refers to the pipe there.
  posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipes[0]);
  posix_spawn_file_actions_addclose(&actions, pipes[1]);
  pelorin::test::CStringArray args(argv);
  pelorin::test::CStringArray env(environment);
  if (posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), env.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end, so a read sees end-of-file once the child exits rather than
  // blocking forever.
  close(pipes[1]);
  out_ = pipes[0];
}

Child::~Child() {
  // Only a started child is signalled; waitpid reaps it so no zombie remains.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string Child::WaitFor(const std::string& marker) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t at = seen_.find(marker);
    if (at != std::string::npos) {
      std::size_t end = seen_.find('\n', at);
      if (end != std::string::npos)
        return seen_.substr(at + marker.size(), end - at - marker.size());
    }
    pollfd wait{out_, POLLIN, 0};
    // The 200 ms poll bounds each wait, so the 30 s deadline is checked even when the child prints
    // nothing.
    if (poll(&wait, 1, 200) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(out_, buffer, sizeof buffer);
    // End-of-file or a read error means no marker can arrive anymore.
    if (got <= 0) return {};
    seen_.append(buffer, static_cast<std::size_t>(got));
  }
  return {};
}

S3Servers* S3Servers::Get() {
  static std::unique_ptr<S3Servers> servers;
  static bool tried = false;
  // Only one start is attempted per process; after a failure every later call returns null without
  // retrying, with the reason in g_error.
  if (!tried) {
    tried = true;
    servers.reset(new S3Servers());
    if (!servers->Start()) servers.reset();
  }
  return servers.get();
}

const std::string& S3Servers::error() {
  return g_error;
}

S3Servers::~S3Servers() {
  // Both children are killed and reaped, front first, before the folder is removed, so neither
  // still writes into it.
  front_.reset();
  s3rver_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool S3Servers::Start() {
  // The process id in the name keeps concurrent test executables apart; the remove_all clears what
  // an earlier process with the same id left behind.
  folder_ = std::filesystem::temp_directory_path() / ("pelorin-s3-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_ + "/data");
  log_ = folder_ + "/front.log";
  std::string s3rver = DepsFolder() + "/s3rver/node_modules/s3rver/bin/s3rver.js";
  if (!std::filesystem::exists(s3rver)) {
    g_error = s3rver + " is missing: run scripts/install-deps";
    return false;
  }
  // s3rver 3.7 on Node 20 fails a listing longer than a page without the
  // legacy provider (its continuation tokens use a retired cipher).
  s3rver_ = std::make_unique<Child>(
      std::vector<std::string>{"node", s3rver, "-d", folder_ + "/data", "-a", "127.0.0.1", "-p",
                               "0", "--silent", "--no-vhost-buckets", "--configure-bucket",
                               kBucket},
      pelorin::test::MergedEnvironment({{"NODE_OPTIONS", "--openssl-legacy-provider"}}));
  // With "-p 0" s3rver picks its port, and WaitFor returns the text after the marker, which is
  // that port. The same text is passed to the front as --upstream.
  std::string address = s3rver_->WaitFor("listening on 127.0.0.1:");
  if (address.empty()) {
    g_error = "s3rver did not start";
    return false;
  }
  upstream_ = "http://127.0.0.1:" + address;
  front_ = std::make_unique<Child>(
      std::vector<std::string>{Python(), PELORIN_SOURCE_DIR "/tests/s3/verifying_front.py",
                               "--upstream", address, "--access-key", kAccessKey, "--secret-key",
                               kSecretKey, "--session-token", kSessionToken, "--log", log_},
      pelorin::test::MergedEnvironment({}));
  // The front prints "listening " followed by its port, which becomes the port of endpoint_.
  std::string port = front_->WaitFor("listening ");
  if (port.empty()) {
    g_error = "the verifying front did not start";
    return false;
  }
  endpoint_ = "http://127.0.0.1:" + port;
  return true;
}

std::string S3Servers::Log() const {
  return pelorin::test::ReadFileBytes(log_);
}

void S3Servers::ClearLog() const {
  std::filesystem::remove(log_);
}

void S3Servers::Fail(int count, int status, const std::string& code,
                     const std::string& match) const {
  platform::HttpTransport transport;
  platform::HttpRequest request;
  request.url = endpoint_ + "/_front/fail?count=" + std::to_string(count) +
                "&status=" + std::to_string(status) + "&code=" + code + "&match=" + match;
  transport.Perform(request);
}

void S3Servers::HonourConditions(bool honour) const {
  platform::HttpTransport transport;
  platform::HttpRequest request;
  request.url = endpoint_ + "/_front/conditions?honour=" + (honour ? "1" : "0");
  transport.Perform(request);
}

Settings FrontSettings() {
  Settings settings;
  // Without servers, the endpoint is port 1 on loopback, so requests fail instead of dereferencing
  // null.
  settings.endpoint = S3Servers::Get() ? S3Servers::Get()->endpoint() : "http://127.0.0.1:1";
  settings.bucket = kBucket;
  settings.credentials = {kAccessKey, kSecretKey, ""};
  settings.timeout = std::chrono::milliseconds(30000);
  return settings;
}

std::vector<StepNext> Drive(S3Upload& upload, platform::HttpTransport& transport, int attempts) {
  std::vector<StepNext> verdicts;
  int tries = 0;
  // tries counts consecutive kRetry verdicts of one step and resets on any other verdict. With
  // attempts 4, four retries in a row end the loop with four kRetry entries recorded. The loop
  // also ends when Next returns null or on kGiveUp.
  while (const platform::HttpRequest* request = upload.Next()) {
    StepVerdict verdict = upload.Take(transport.Perform(*request));
    verdicts.push_back(verdict.next);
    if (verdict.next == StepNext::kGiveUp) break;
    if (verdict.next == StepNext::kRetry) {
      if (++tries >= attempts) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      tries = 0;
    }
  }
  return verdicts;
}

std::vector<ReadBack> ReadBackWithBotocore(const std::vector<std::string>& keys) {
  std::vector<std::string> args{PELORIN_SOURCE_DIR "/tests/s3/read_back.py",
                                S3Servers::Get()->endpoint(), kBucket, kAccessKey, kSecretKey};
  args.insert(args.end(), keys.begin(), keys.end());
  pelorin::test::ProgramResult run = pelorin::test::RunProgram(Python(), args, {});
  std::vector<ReadBack> results;
  std::istringstream lines(run.out);
  // Each stdout line is one JSON object per key, in order; lines that are not JSON are skipped.
  for (std::string line; std::getline(lines, line);) {
    JsonValue json;
    if (!ParseJson(line, &json)) continue;
    ReadBack back;
    back.status = static_cast<int>(json.Find("status")->AsInteger().value_or(0));
    back.contentType = json.FindText("contentType").value_or("");
    back.cacheControl = json.FindText("cacheControl").value_or("");
    // The body comes back as hex so arbitrary bytes survive the JSON text.
    back.bytes = FromHex(json.FindText("bodyHex").value_or(""));
    results.push_back(back);
  }
  // Pads with default ReadBack entries (status 0) when fewer answers came than keys, or drops
  // extras.
  results.resize(keys.size());
  return results;
}

}  // namespace pelorin::s3::test
