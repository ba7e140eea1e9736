// pelorin-storage-emulator: the storage service and a picture site on
// 127.0.0.1, for tests, benchmarks and trying the program without an account.
// See README.md beside this file for the options.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "crypto.h"
#include "http_server.h"
#include "service.h"

using namespace pelorin::emulator;

namespace {

// Printed for --help, and appended to the messages for an unknown option and for a missing --data.
const char kUsage[] =
    "usage: pelorin-storage-emulator --data DIR [options]\n"
    "  --account AK:SK           an account (repeatable)\n"
    "  --accounts-file FILE      accounts, one AK:SK a line\n"
    "  --generate-account FILE   like --accounts-file; creates FILE with a new\n"
    "                            random account when it does not exist\n"
    "  --bucket NAME[:AK]        a bucket and its owner (default: the first\n"
    "                            account); repeatable\n"
    "  --download-bucket NAME    bucket of the download domain (default: first)\n"
    "  --upload-port N, --manage-port N, --list-port N, --download-port N,\n"
    "  --control-port N, --pictures-port N   ports (default 0: ephemeral)\n"
    "  --pictures DIR            folder served by the picture site\n"
    "  --big-size N              size of the picture site's /_/big body\n"
    "  --max-form-size N         largest form upload body (default 104857600)\n"
    "  --request-log FILE        also append the request log to FILE\n"
    "  --address-file FILE       also write the address line to FILE\n"
    "  --workers N               requests served at once, per port (default 64)\n"
    "  --max-connections N       open connections per port (default 1024)\n"
    "  --head-timeout-ms N       time a client has to send a request head (5000)\n"
    "  --idle-timeout-ms N       time a connection may wait between requests (30000)\n"
    "  --io-timeout-ms N         time a body read or reply write may stall (30000)\n"
    "  --min-rate N              slowest average bytes a second a body or reply may\n"
    "                            keep once the io timeout has passed (1024)\n"
    "  --picture-sites N         serve the picture site on N ports (default 1);\n"
    "                            the address line names them pictures, pictures2, ...\n"
    "  --latency-ms N            hold every reply back N ms (not the control port's)\n"
    "  --fault-rate R            share of requests, 0..1, that fail at random\n"
    "  --fault-kinds LIST        how they fail: status,close,stall (default: all three)\n"
    "  --fault-seed N            seed of the random faults (default 1)\n"
    "  --stall-ms N              how long a stall holds a request (default 60000)\n"
    "  --exit-with-stdin         stop when standard input reaches its end\n";

// Exactly 40 characters, each of them a letter, a digit, '-' or '_'.
bool ValidKey(const std::string& k) {
  if (k.size() != 40) return false;
  for (char c : k)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Between 1 and 63 characters, drawn from the same set ValidKey allows.
bool ValidBucket(const std::string& b) {
  if (b.empty() || b.size() > 63) return false;
  for (char c : b)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Splits at the first colon. The secret key cannot hold a colon anyway, because ValidKey refuses
// one. A repeated pair is appended again, not merged.
bool AddAccount(Config& config, const std::string& pair) {
  std::size_t colon = pair.find(':');
  if (colon == std::string::npos) return false;
  std::string ak = pair.substr(0, colon), sk = pair.substr(colon + 1);
  if (!ValidKey(ak) || !ValidKey(sk)) return false;
  config.accounts.emplace_back(ak, sk);
  return true;
}

// Trailing CR and spaces are trimmed, so files with Windows line ends work; blank lines and lines
// starting with '#' are skipped. One bad line fails the whole file; the accounts added before it
// stay in config, but main exits on the failure.
bool LoadAccounts(Config& config, const std::string& file) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!AddAccount(config, line)) return false;
  }
  return true;
}

std::string RandomKey() {
  std::string k = RandomId(30);  // 40 characters
  return k.substr(0, 40);
}

// A decimal number in [lo, hi]; false otherwise.
bool ParseNumber(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end || errno != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A byte count of at most 1 TiB; false otherwise.
bool ParseSize(const char* s, std::uint64_t* out) {
  if (*s < '0' || *s > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (*end || errno != 0 || v > (1ULL << 40)) return false;
  *out = v;
  return true;
}

// 0 is allowed and means an ephemeral port chosen at Listen.
bool ParsePort(const char* s, std::uint16_t* port) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*end || v < 0 || v > 65535) return false;
  *port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

// Parses and checks every option, resolves the buckets, blocks the shutdown signals, opens all
// listeners, publishes the address line, and then waits for a signal before stopping.
int main(int argc, char** argv) {
  Config config;
  std::vector<std::string> bucketArgs;
  // Indexed in the same order as portNames; a 0 left here asks Listen for an ephemeral port.
  std::uint16_t ports[6] = {0, 0, 0, 0, 0, 0};
  const char* portNames[6] = {"upload", "manage", "list", "download", "control", "pictures"};
  std::string addressFile;
  int pictureSites = 1;
  bool exitWithStdin = false;
  ServerLimits limits;
  // Every startup error exits with status 2, after one line on stderr.
  auto fail = [](const std::string& message) {
    std::cerr << "pelorin-storage-emulator: " << message << "\n";
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i; returns nullptr when no argument is left.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--exit-with-stdin") {
      exitWithStdin = true;
      continue;
    }
    // Every option other than help and --exit-with-stdin takes a value, so even an unknown option
    // swallows the word after it before it is reported.
    const char* v = value();
    if (!v) return fail("missing value after " + a);
    bool portOption = false;
    // Port options are recognised by building "--<name>-port" from portNames, e.g.
    // "--control-port".
    for (int p = 0; p < 6; ++p) {
      if (a == std::string("--") + portNames[p] + "-port") {
        if (!ParsePort(v, &ports[p])) return fail("bad port " + std::string(v));
        portOption = true;
      }
    }
    if (portOption) continue;
    if (a == "--data")
      config.dataDir = v;
    else if (a == "--account") {
      // The secret key is not repeated in the message.
      if (!AddAccount(config, v))
        return fail("--account needs AK:SK, each 40 characters of A-Z a-z 0-9 - _");
    } else if (a == "--accounts-file") {
      if (!LoadAccounts(config, v)) return fail("cannot read accounts from " + std::string(v));
    } else if (a == "--generate-account") {
      // The file is written only when it does not exist yet; an existing file is just read, which
      // keeps the same account across runs.
      if (!std::filesystem::exists(v)) {
        std::string line = RandomKey() + ":" + RandomKey() + "\n";
        std::filesystem::path parent = std::filesystem::path(v).parent_path();
        std::error_code ec;
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        // With umask 077, the newly created file gets no group or other permissions. The old mask
        // is restored after close.
        mode_t old = ::umask(077);
        std::ofstream out(v);
        out << line;
        out.close();
        ::umask(old);
        // The stream is checked after close, because a failed flush on close sets failbit as well.
        if (!out) return fail("cannot write " + std::string(v));
      }
      if (!LoadAccounts(config, v)) return fail("cannot read accounts from " + std::string(v));
    } else if (a == "--bucket")
      bucketArgs.push_back(v);
    else if (a == "--download-bucket")
      config.downloadBucket = v;
    else if (a == "--pictures")
      config.pictureDir = v;
    else if (a == "--big-size" || a == "--max-form-size") {
      if (!ParseSize(v, a == "--big-size" ? &config.bigSize : &config.maxFormSize))
        return fail("bad value " + std::string(v) + " for " + a + " (a byte count up to 1 TiB)");
    }
    else if (a == "--request-log")
      config.requestLogFile = v;
    else if (a == "--address-file")
      addressFile = v;
    else if (a == "--picture-sites" || a == "--latency-ms" || a == "--fault-seed" ||
             a == "--stall-ms") {
      long n = 0;
      // Ranges: --picture-sites 1 to 64, --fault-seed 0 to 1000000000, --latency-ms and --stall-ms
      // 0 to 600000.
      const long most = a == "--picture-sites" ? 64 : a == "--fault-seed" ? 1000000000 : 600000;
      if (!ParseNumber(v, a == "--picture-sites" ? 1 : 0, most, &n))
        return fail("bad value " + std::string(v) + " for " + a);
      if (a == "--picture-sites")
        pictureSites = static_cast<int>(n);
      else if (a == "--latency-ms")
        config.settings.latencyMs = static_cast<int>(n);
      else if (a == "--fault-seed")
        config.settings.faultSeed = static_cast<std::uint32_t>(n);
      else
        config.settings.stallMs = static_cast<int>(n);
    } else if (a == "--fault-rate") {
      char* end = nullptr;
      double rate = std::strtod(v, &end);
      if (end == v || *end || !(rate >= 0 && rate <= 1))
        return fail("bad value " + std::string(v) + " for " + a);
      config.settings.faultRate = rate;
    } else if (a == "--fault-kinds") {
      config.settings.faultKinds.clear();
      std::string list = v;
      // Splits on commas and keeps empty pieces: "status,,close" or a trailing comma produce an
      // empty kind, which ValidFaultKinds then refuses.
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = std::min(list.find(',', start), list.size());
        config.settings.faultKinds.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      if (!ValidFaultKinds(config.settings.faultKinds))
        return fail("--fault-kinds takes status, close and stall, separated by commas");
    } else if (a == "--workers" || a == "--max-connections" || a == "--head-timeout-ms" ||
               a == "--idle-timeout-ms" || a == "--io-timeout-ms" || a == "--min-rate") {
      long n = 0;
      if (!ParseNumber(v, 1, 1000000000, &n))
        return fail("bad value " + std::string(v) + " for " + a);
      if (a == "--workers")
        limits.workers = static_cast<int>(std::min(n, 4096L));
      else if (a == "--max-connections")
        limits.connections = static_cast<std::size_t>(n);
      else if (a == "--head-timeout-ms")
        limits.headTimeout = std::chrono::milliseconds(n);
      else if (a == "--idle-timeout-ms")
        limits.idleTimeout = std::chrono::milliseconds(n);
      else if (a == "--min-rate")
        limits.minRate = static_cast<std::uint64_t>(n);
      else
        limits.ioTimeout = std::chrono::milliseconds(n);
    } else
      return fail("unknown option " + a + "\n" + kUsage);
  }
  if (config.dataDir.empty()) return fail("--data DIR is required\n" + std::string(kUsage));
  if (config.accounts.empty())
    return fail("no account given (--account, --accounts-file or --generate-account)");
  // Buckets are resolved only after all options, so --bucket may come before the accounts it
  // names. Without ":AK", the owner is the first account.
  for (const auto& b : bucketArgs) {
    std::size_t colon = b.find(':');
    std::string name = b.substr(0, colon);
    std::string owner = colon == std::string::npos ? config.accounts[0].first : b.substr(colon + 1);
    if (!ValidBucket(name)) return fail("bad bucket name " + name);
    bool known = false;
    for (const auto& acc : config.accounts) known = known || acc.first == owner;
    if (!known) return fail("bucket " + name + " names an unknown access key");
    config.buckets.emplace_back(name, owner);
  }
  if (config.buckets.empty()) return fail("no bucket given (--bucket NAME[:AK])");

  // Signals go to the main thread only, which waits for them below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // The signals are blocked before any thread starts, so every thread inherits the mask and only
  // sigwait below receives them. SIGPIPE is ignored, so writing to a closed socket fails with an
  // error instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Idle clients cost a descriptor each: take what the hard limit allows.
  rlimit files{};
  // Raises only the soft limit, and only up to the hard limit; a failure here is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  Service service;
  std::string error;
  if (!service.Init(config, &error)) return fail(error);
  // All listeners are opened before any is started, because the upload address, needed by
  // SetUploadHost, is known only after Listen has bound the port.
  std::unique_ptr<HttpServer> servers[6];
  for (int p = 0; p < 6; ++p) {
    servers[p] = std::make_unique<HttpServer>(portNames[p], service.HandlerFor(portNames[p]),
                                              service.Logger(), limits);
    if (!servers[p]->Listen(ports[p]))
      return fail(std::string("cannot listen on 127.0.0.1:") + std::to_string(ports[p]) + " for " +
                  portNames[p]);
  }
  // Further ports of the picture site, so an article can link several hosts.
  std::vector<std::unique_ptr<HttpServer>> moreSites;
  // Extra picture sites always use ephemeral ports and are named pictures2, pictures3, and so on
  // in the address line.
  for (int n = 2; n <= pictureSites; ++n) {
    moreSites.push_back(std::make_unique<HttpServer>("pictures", service.HandlerFor("pictures"),
                                                     service.Logger(), limits));
    if (!moreSites.back()->Listen(0))
      return fail("cannot listen on 127.0.0.1 for picture site " + std::to_string(n));
  }
  // Set before Start, so chunk replies carry the host from the very first request.
  service.SetUploadHost("127.0.0.1:" + std::to_string(servers[0]->Port()));
  for (auto& s : servers) s->Start();
  for (auto& s : moreSites) s->Start();

  std::string line = "PELORIN-EMULATOR";
  for (int p = 0; p < 6; ++p)
    line += std::string(" ") + portNames[p] + "=127.0.0.1:" + std::to_string(servers[p]->Port());
  for (std::size_t n = 0; n < moreSites.size(); ++n)
    line +=
        " pictures" + std::to_string(n + 2) + "=127.0.0.1:" + std::to_string(moreSites[n]->Port());
  if (!addressFile.empty()) {
    // Written to a temporary name and renamed into place, so a reader polling the file never sees
    // a partial line.
    std::string tmp = addressFile + ".tmp";
    std::ofstream(tmp) << line << "\n";
    std::rename(tmp.c_str(), addressFile.c_str());
  }
  // endl flushes, so a parent process reading the pipe gets the line at once.
  std::cout << line << std::endl;

  if (exitWithStdin) {
    // Reads stdin until end or error, then sends SIGTERM to this process, which the sigwait below
    // receives like any other stop request.
    std::thread([] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  // Blocks until one of SIGTERM, SIGINT or SIGHUP arrives.
  sigwait(&signals, &sig);
  ShutdownAll();
  for (auto& s : servers) s->Stop();
  for (auto& s : moreSites) s->Stop();
  return 0;
}
