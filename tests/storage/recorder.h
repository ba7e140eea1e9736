// A loopback HTTP server that records every request exactly as it came over
// the wire (request line, header lines in order, body bytes) and answers each
// with a canned reply. For tests that pin down the bytes the client sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::test {

struct RecordedRequest {
  std::string requestLine;               // "POST /mkblk/3 HTTP/1.1"
  std::vector<std::string> headerLines;  // as sent, in order
  std::string body;
};

class Recorder {
 public:
  struct Reply {
    int status;
    std::string body;
  };
  // Picks the reply to each request (called on the server's thread).
  using Responder = std::function<Reply(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1 with an ephemeral port; every request is
  // answered with `status` and `body` (JSON).
  explicit Recorder(int status = 200, std::string body = "{\"ctx\":\"c1\"}")
      : Recorder([status, body](const RecordedRequest&) { return Reply{status, body}; }) {}
  explicit Recorder(Responder responder) : responder_(std::move(responder)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    host_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~Recorder() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    const int open = connection_.load();
    if (open >= 0) ::shutdown(open, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::string& Host() const { return host_; }
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      connection_ = connection;
      if (!stopping_) ServeConnection(connection);
      connection_ = -1;
      ::close(connection);
    }
  }

  // Handles the requests of one keep-alive connection until the client
  // closes it.
  void ServeConnection(int connection) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      RecordedRequest request;
      std::size_t lineStart = 0;
      std::size_t contentLength = 0;
      while (lineStart < headEnd) {
        std::size_t lineEnd = buffer.find("\r\n", lineStart);
        const std::string line = buffer.substr(lineStart, lineEnd - lineStart);
        if (request.requestLine.empty()) {
          request.requestLine = line;
        } else {
          request.headerLines.push_back(line);
          if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
            contentLength = std::stoul(line.substr(15));
          }
        }
        lineStart = lineEnd + 2;
      }
      buffer.erase(0, headEnd + 4);
      while (buffer.size() < contentLength) {
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      request.body = buffer.substr(0, contentLength);
      buffer.erase(0, contentLength);
      const Reply answer = responder_(request);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                                " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
      if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  const Responder responder_;
  int listener_ = -1;
  std::string host_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connection_{-1};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace pelorin::test
