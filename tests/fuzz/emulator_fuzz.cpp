// The emulator's request handling, driven in process: bytes go to one of the
// six servers over a socket pair exactly as a client would send them. The
// process survives, every reply begins with a proper status line, and the
// service still answers a well-formed request afterwards.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "http_server.h"
#include "service.h"

using namespace pelorin::emulator;
using pelorin::fuzz::Check;

namespace {

// The account the seed corpus signs its tokens with.
const char kAccessKey[] = "fuzzAccessKey0123456789abcdefghijklmnopq";
const char kSecretKey[] = "fuzzSecretKey0123456789abcdefghijklmnopq";
const char* const kServers[] = {"upload", "manage", "list", "download", "control", "pictures"};
constexpr std::size_t kReplyLimit = 1 << 20;  // then the client hangs up

struct World {
  Service service;
  std::unique_ptr<HttpServer> servers[6];
};

World* g_world = nullptr;

std::string TempDir(const char* name) {
  std::string pattern = std::string("/tmp/pelorin-fuzz-") + name + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Sends `request` to server `index` and returns what came back.
std::string Exchange(int index, const std::string& request) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::string reply;
  std::thread client([&] {
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fds[0], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    char buf[64 * 1024];
    ssize_t n;
    while (reply.size() < kReplyLimit && (n = ::recv(fds[0], buf, sizeof buf, 0)) > 0)
      reply.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
  });
  g_world->servers[index]->ServeConnection(fds[1]);
  client.join();
  return reply;
}

bool StatusLineAt(const std::string& reply, std::size_t at) {
  if (reply.compare(at, 9, "HTTP/1.1 ") != 0 || reply.size() < at + 13) return false;
  for (std::size_t i = at + 9; i < at + 12; ++i)
    if (reply[i] < '0' || reply[i] > '9') return false;
  return reply[at + 12] == ' ' && reply[at + 9] != '0';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  ShutdownAll();  // deliberate delays and stalls end at once
  g_world = new World();
  Config config;
  config.dataDir = TempDir("data");
  config.pictureDir = TempDir("pictures");
  std::ofstream(config.pictureDir + "/sample.png") << "\x89PNG\r\n\x1a\nsample";
  config.accounts.emplace_back(kAccessKey, kSecretKey);
  config.buckets.emplace_back("fuzz-bucket", kAccessKey);
  config.bigSize = 4096;
  config.maxFormSize = 1 << 20;
  std::string error;
  if (!g_world->service.Init(config, &error)) {
    std::fprintf(stderr, "emulator: %s\n", error.c_str());
    std::abort();
  }
  g_world->service.SetUploadHost("127.0.0.1:1");
  for (int i = 0; i < 6; ++i)
    g_world->servers[i] = std::make_unique<HttpServer>(
        kServers[i], g_world->service.HandlerFor(kServers[i]), g_world->service.Logger());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 256 * 1024) return 0;
  const int index = data[0] % 6;
  const std::string request(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string reply = Exchange(index, request);
  Check(reply.empty() || StatusLineAt(reply, 0), "a reply begins with a status line",
        reply.substr(0, 64));

  // Whatever came before, the service answers; now and then it is emptied
  // so the store stays small.
  static unsigned runs = 0;
  const char* probe = ++runs % 256 == 0 ? "POST /reset HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
                                        : "GET /health HTTP/1.1\r\n\r\n";
  const std::string health = Exchange(4, probe);
  Check(health.rfind("HTTP/1.1 200 ", 0) == 0, "the control port still answers",
        health.substr(0, 64));
  return 0;
}
