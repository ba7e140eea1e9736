// A forward proxy for tests, on 127.0.0.1 with an ephemeral port: requests
// in absolute form ("GET http://127.0.0.1:PORT/path HTTP/1.1") are sent on
// to their server and the answer brought back; "CONNECT host:port" opens a
// tunnel. It goes only to servers on 127.0.0.1 (or localhost): any other
// target is answered 502 without a connection. With credentials set, a
// request without the matching Basic Proxy-Authorization is answered 407.
// It counts what it forwarded and what it refused.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::test {

class TestProxy {
 public:
  // user empty: no credentials asked for.
  explicit TestProxy(std::string user = "", std::string password = "");
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  // 0 when the listening socket could not be made.
  int Port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string HostPort() const;

  // One request the proxy passed on.
  struct Forwarded {
    std::string method;  // "CONNECT" for a tunnel
    std::string target;  // as the request line gave it
  };
  std::vector<Forwarded> Requests() const;
  // How many requests it answered 407.
  int Refused() const { return refused_; }
  void Clear();

 private:
  void Accept();
  void Serve(int client);

  std::string user_;
  std::string password_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  mutable std::mutex mutex_;
  std::vector<Forwarded> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace pelorin::test
