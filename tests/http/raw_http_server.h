// A small HTTP/1.1 server for tests that need to see a request exactly as it
// was sent: the request line, the header lines in their order and letter
// case, the body, and which connection carried it. Its replies are raw
// bytes, so a test can send header lines no ordinary server would (a
// lower-case "set-cookie"), answer slowly, or never answer.
//
// Listens on 127.0.0.1, an ephemeral port; one thread per connection; stops
// in its destructor (connections left hanging are closed then).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelorin::test {

struct RawRequest {
  std::string requestLine;  // "GET /path HTTP/1.1"
  std::string method;
  std::string target;                    // as sent: origin form, or absolute form via a proxy
  std::vector<std::string> headerLines;  // as sent, in order
  std::string body;
  int connection = 0;  // serial number of the connection that carried it

  // Value of the first header with that name (ASCII case ignored), blanks
  // after the colon skipped; empty when there is none.
  std::string Header(std::string_view name) const {
    for (const std::string& line : headerLines) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < colon && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      if (!same) continue;
      size_t start = colon + 1;
      while (start < line.size() && line[start] == ' ') ++start;
      return line.substr(start);
    }
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const std::string& line : headerLines) {
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.c_str(), std::string(name).c_str(), name.size()) == 0)
        return true;
    }
    return false;
  }
  // The names of the header lines, in order.
  std::vector<std::string> HeaderNames() const {
    std::vector<std::string> names;
    for (const std::string& line : headerLines) names.push_back(line.substr(0, line.find(':')));
    return names;
  }
};

struct RawReply {
  std::string bytes;                   // sent as they are
  std::chrono::milliseconds delay{0};  // wait before sending
  bool hang = false;                   // never answer; the connection stays open
  // After sending `bytes`, keep the connection open without sending more
  // (a body that stalls after the headers).
  bool stallAfter = false;
  bool close = false;  // close the connection after replying
  // After sending `bytes`, send `repeat` `repeatTimes` times more, waiting
  // `every` before each, then close the connection: a body that runs on and
  // on, or one that trickles.
  std::string repeat{};
  int repeatTimes = 0;
  std::chrono::milliseconds every{0};
};

// A complete reply with Content-Length; `headerLines` are added as given.
inline RawReply Reply(int status, std::string body = {},
                      std::vector<std::string> headerLines = {}) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const std::string& line : headerLines) bytes += line + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return RawReply{std::move(bytes)};
}

class RawHttpServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;

  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0)
      std::abort();
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~RawHttpServer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (std::thread& worker : workers) worker.join();
    ::close(listener_);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(std::string_view path = "/") const {
    return "http://" + HostPort() + std::string(path);
  }
  std::vector<RawRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  RawRequest Last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty() ? RawRequest{} : requests_.back();
  }

 private:
  // Waits until `fd` is readable; false when the server stops first.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready > 0) return true;
      if (ready < 0) return false;
    }
    return false;
  }

  void Idle(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (!stop_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void AcceptLoop() {
    int serial = 0;
    while (WaitReadable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const int connection = ++serial;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd, connection] { Serve(fd, connection); });
    }
  }

  void Serve(int fd, int connection) {
    std::string buffer;
    char chunk[65536];
    while (true) {
      size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!WaitReadable(fd)) return Close(fd);
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return Close(fd);
        buffer.append(chunk, static_cast<size_t>(got));
      }
      RawRequest request;
      request.connection = connection;
      std::string_view head(buffer.data(), headEnd);
      size_t lineEnd = head.find("\r\n");
      request.requestLine = std::string(head.substr(0, lineEnd));
      while (lineEnd != std::string_view::npos) {
        const size_t next = head.find("\r\n", lineEnd + 2);
        request.headerLines.emplace_back(head.substr(lineEnd + 2, next == std::string_view::npos
                                                                      ? std::string_view::npos
                                                                      : next - lineEnd - 2));
        lineEnd = next;
      }
      const size_t space = request.requestLine.find(' ');
      request.method = request.requestLine.substr(0, space);
      request.target =
          request.requestLine.substr(space + 1, request.requestLine.rfind(' ') - space - 1);
      buffer.erase(0, headEnd + 4);
      const std::string lengthText = request.Header("Content-Length");
      const size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
      while (buffer.size() < length) {
        if (!WaitReadable(fd)) return Close(fd);
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return Close(fd);
        buffer.append(chunk, static_cast<size_t>(got));
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);

      RawReply reply = handler_(request);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
      }
      if (reply.hang) {
        Idle(std::chrono::hours(1));
        return Close(fd);
      }
      Idle(reply.delay);
      if (stop_) return Close(fd);
      if (!SendAll(fd, reply.bytes)) return Close(fd);
      if (!reply.repeat.empty()) {
        for (int i = 0; i < reply.repeatTimes && !stop_; ++i) {
          Idle(reply.every);
          if (!SendAll(fd, reply.repeat)) break;
        }
        return Close(fd);
      }
      if (reply.stallAfter) {
        Idle(std::chrono::hours(1));
        return Close(fd);
      }
      if (reply.close) return Close(fd);
    }
  }

  // Sends all of bytes; false when the peer is gone or the server stops
  // while the peer does not read.
  bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (stop_) return false;
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n =
          ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  static void Close(int fd) { ::close(fd); }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<RawRequest> requests_;
};

}  // namespace pelorin::test
