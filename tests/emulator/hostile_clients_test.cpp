// Clients that misbehave on purpose: malformed requests, oversized heads,
// broken bodies, slow and silent connections, floods of idle connections.
// Whatever they send, the emulator stays up, its thread count stays bounded,
// and a well-formed upload afterwards still lands.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "emulator_client.h"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWorkers = 8;
constexpr int kMaxConnections = 200;

// The emulator of this file: short head and idle timeouts, few workers and
// few connections, so the limits show within a test's time.
class HostileClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = new EmulatorProcess();
    EmulatorOptions options;
    options.accounts.push_back({RandomKey(), RandomKey(), "hostile-bucket"});
    options.extraArgs = {"--head-timeout-ms", "600",
                         "--idle-timeout-ms", "1500",
                    "--io-timeout-ms",   "1000",
                         "--workers",         std::to_string(kWorkers),
                         "--max-connections", std::to_string(kMaxConnections)};
    ASSERT_TRUE(emulator_->Start(options)) << emulator_->Error();
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  EmulatorProcess& S() { return *emulator_; }
  const EmulatorAccount& Account() { return S().Options().accounts.front(); }

  // A fresh key uploaded in blocks, then read back through the download
  // domain.
  void ExpectUploadStillWorks(const std::string& label) {
    ASSERT_TRUE(S().Running()) << label;
    std::string key = "after-" + label;
    std::string content = Bytes(5000, 7);
    Reply up = UploadBlocks(S(), Token(Account(), Account().bucket), content, &key);
    EXPECT_EQ(up.status, 200) << label << ": " << up;
    Reply down = Download(S(), "/" + key);
    EXPECT_EQ(down.status, 200) << label;
    EXPECT_EQ(down.body, content) << label;
  }

  std::string HostOf(const std::string& port) {
    if (port == "upload") return S().UploadHost();
    if (port == "manage") return S().ManageHost();
    if (port == "list") return S().ListHost();
    if (port == "download") return S().DownloadDomain();
    if (port == "control") return S().ControlHost();
    return S().PictureBase().substr(7);  // pictures
  }

  static EmulatorProcess* emulator_;
};

EmulatorProcess* HostileClientsTest::emulator_ = nullptr;

// The threads of the emulator, a child of this process; -1 when not found.
int EmulatorThreads() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  int threads = -1;
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state;
    int ppid = 0;
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != ::getpid() ||
        comm.find("pelorin-storage") == std::string::npos)
      continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
  }
  ::closedir(proc);
  return threads;
}

// Whether the server has closed `fd` (end of stream or reset), waiting up to
// `limit`; bytes it sent meanwhile are dropped.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
    }
  }
  return false;
}

int Connect(const std::string& host) {
  addrinfo hints{}, *ai = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo("127.0.0.1", host.substr(host.find(':') + 1).c_str(), &hints, &ai) != 0)
    return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(ai);
  return fd;
}

std::string StatusLine(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

TEST_F(HostileClientsTest, MalformedRequestsAreAnsweredAndTheServiceGoesOn) {
  auto faultPost = [](const std::string& json) {
    return "POST /faults HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\n\r\n" + json;
  };
  struct Case {
    const char* port;
    std::string request;
    const char* status;  // expected status line
  } cases[] = {
      {"download", "GET ?x HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"pictures", "GET ?x HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"download", "GET * HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"pictures", "GET %2e%2e/x HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"upload", "POST ?x HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"manage", "BROKEN\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"list", "GET /list HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"upload", "POST /mkblk/4 HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"upload", "POST /mkblk/4 HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"upload", "POST /mkblk/4 HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"upload", "POST /mkblk/4 HTTP/1.1\r\nContent-Length: 4, 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request"},
      {"upload", "POST /mkblk/4 HTTP/1.1\r\nContent-Length:\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"upload", "POST /mkblk/4 HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"pictures", "GET /_/redirect/99999999999/sample.png HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
      {"pictures", "GET /_/stall?ms=99999999999 HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"control", faultPost("{\"kind\":\"any\",\"nth\":1e9999}"), "HTTP/1.1 400 Bad Request"},
      {"control", faultPost("{\"kind\":\"any\",\"nth\":-1e9999}"), "HTTP/1.1 400 Bad Request"},
      {"control", faultPost("{\"kind\":\"any\",\"times\":1e300}"), "HTTP/1.1 400 Bad Request"},
      {"control", faultPost("{\"kind\":\"any\",\"nth\":2.5}"), "HTTP/1.1 400 Bad Request"},
      {"control", faultPost("{\"kind\":\"any\",\"nth\":\"2\"}"), "HTTP/1.1 400 Bad Request"},
      {"control", faultPost("{\"kind\":\"any\",\"status\":4294967496}"),
       "HTTP/1.1 400 Bad Request"},
      {"control", faultPost("{\"kind\":\"any\",\"action\":\"delay\",\"delayMs\":1e12}"),
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    std::string reply = RawExchange(HostOf(c.port), c.request);
    EXPECT_EQ(StatusLine(reply), c.status) << c.port << ": " << c.request.substr(0, 80);
    ASSERT_TRUE(S().Running()) << "died on " << c.request.substr(0, 80);
  }
  // None of the refused faults was kept: a request that every one of them
  // would have hit is answered normally.
  EXPECT_EQ(Download(S(), "/missing").status, 404);

  // A bad target ends neither the connection nor the process.
  RawConnection conn(S().DownloadDomain());
  ASSERT_TRUE(conn.Send("GET ?x HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(StatusLine(conn.ReadUntil("}")), "HTTP/1.1 400 Bad Request");
  ASSERT_TRUE(conn.Send("GET /missing HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(StatusLine(conn.ReadUntil("}")), "HTTP/1.1 404 Not Found");

  ExpectUploadStillWorks("malformed");
}

TEST_F(HostileClientsTest, BrokenBodyOnTheControlPortIsRefused) {
  // The first chunk alone is a complete fault; what follows breaks the body.
  const std::string fault = "{\"kind\":\"any\",\"action\":\"close\"}";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", fault.size());
  struct Case {
    const char* name;
    std::string body;
    bool endEarly;  // the client stops sending without finishing the body
  } cases[] = {
      {"bad chunk size", std::string(size) + "\r\n" + fault + "\r\nzz\r\n\r\n", false},
      {"missing chunk end", std::string(size) + "\r\n" + fault + "XX\r\n0\r\n\r\n", false},
      {"cut off", std::string(size) + "\r\n" + fault + "\r\n", true},
  };
  for (const auto& c : cases) {
    int fd = Connect(S().ControlHost());
    ASSERT_GE(fd, 0);
    std::string request = "POST /faults HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    if (c.endEarly) ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(reply, "") << c.name;
    // The fault would close this request without a reply.
    EXPECT_EQ(Download(S(), "/missing").status, 404) << c.name;
    S().ClearFaults();
  }
  ExpectUploadStillWorks("broken-body");
}

TEST_F(HostileClientsTest, OversizedHeadIsRefused) {
  int fd = Connect(S().UploadHost());
  ASSERT_GE(fd, 0);
  std::string head = "POST /mkblk/4 HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  // The server may close before it has all of it.
  [[maybe_unused]] ssize_t sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Either the refusal arrives or the unread rest of the head reset the
  // connection first; never anything else.
  if (!reply.empty()) {
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 400 Bad Request");
  }
  ExpectUploadStillWorks("oversized-head");
}

TEST_F(HostileClientsTest, SlowAndSilentClientsAreClosedWhileOthersAreServed) {
  int slow = Connect(S().UploadHost());
  int silent = Connect(S().UploadHost());
  ASSERT_GE(slow, 0);
  ASSERT_GE(silent, 0);
  // A head that never ends, one byte every 50 ms, from well before the head
  // timeout to well after it.
  std::string start = "POST /mkblk/4 HTTP/1.1\r\nX-Slow: ";
  ASSERT_EQ(::send(slow, start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));
  bool slowClosed = false;
  bool othersServed = true;
  for (int i = 0; i < 100 && !slowClosed; ++i) {
    if (::send(slow, "a", 1, MSG_NOSIGNAL) != 1) {
      slowClosed = true;
    } else {
      slowClosed = ClosedWithin(slow, 50ms);
    }
    if (i % 10 == 0) othersServed = othersServed && Download(S(), "/missing").status == 404;
  }
  EXPECT_TRUE(slowClosed) << "a head trickling in for 5 s was not cut off";
  EXPECT_TRUE(othersServed);
  EXPECT_TRUE(ClosedWithin(silent, 10s)) << "a connection that never sent anything stayed open";
  ::close(slow);
  ::close(silent);

  // A served connection may rest between requests, but not for ever.
  int rested = Connect(S().DownloadDomain());
  ASSERT_GE(rested, 0);
  std::string get = "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(rested, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  char first[16] = {};
  ASSERT_EQ(::recv(rested, first, 12, MSG_WAITALL), 12);
  EXPECT_EQ(std::string(first), "HTTP/1.1 404");
  EXPECT_TRUE(ClosedWithin(rested, 10s)) << "a served connection left idle stayed open";
  ::close(rested);
  ExpectUploadStillWorks("slow");
}

// Bodies that trickle in just fast enough never to trip the io timeout, one
// for every worker: each is cut off once it falls behind the slowest rate
// allowed, and the workers serve others again.
TEST_F(HostileClientsTest, TricklingBodiesAreCutOffAndFreeTheirWorkers) {
  std::vector<int> open;
  for (int i = 0; i < kWorkers; ++i) {
    int fd = Connect(S().UploadHost());
    ASSERT_GE(fd, 0);
    std::string head = "POST /mkblk/100000 HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    open.push_back(fd);
  }
  std::vector<int> closed;
  const auto end = SteadyClock::now() + 15s;
  while (!open.empty() && SteadyClock::now() < end) {
    std::this_thread::sleep_for(100ms);
    for (auto it = open.begin(); it != open.end();) {
      pollfd p{*it, POLLIN, 0};
      char buf[4096];
      bool gone = ::send(*it, "a", 1, MSG_NOSIGNAL) != 1 ||
                  (::poll(&p, 1, 0) > 0 && ::recv(*it, buf, sizeof buf, MSG_DONTWAIT) <= 0);
      if (gone) {
        closed.push_back(*it);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
  }
  EXPECT_TRUE(open.empty()) << open.size() << " trickling bodies still hold a worker after 15 s";
  for (int fd : open) ::close(fd);
  for (int fd : closed) ::close(fd);
  ExpectUploadStillWorks("trickle");
}

TEST_F(HostileClientsTest, ManyIdleConnectionsNeitherCostThreadsNorLockOutOthers) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  int wanted =
      static_cast<int>(std::min<rlim_t>(2000, files.rlim_cur > 300 ? files.rlim_cur - 200 : 100));
  std::vector<int> fds;
  for (int i = 0; i < wanted; ++i) {
    int fd = Connect(S().UploadHost());
    if (fd < 0) break;
    // Half of them start a head and stop.
    if (i % 2 == 0) ::send(fd, "POST /mkblk/4 HTTP/1.1\r\n", 24, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  EXPECT_GT(fds.size(), static_cast<std::size_t>(kMaxConnections) * 2);
  int threads = EmulatorThreads();
  ASSERT_GT(threads, 0);
  // The poll thread and the workers of six ports, the main thread and the
  // standard-input watcher; never one per connection.
  EXPECT_LE(threads, 6 * (kWorkers + 1) + 2) << "for " << fds.size() << " idle connections";
  ExpectUploadStillWorks("flood");
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace pelorin::test
