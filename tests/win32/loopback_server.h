// A small HTTP server on 127.0.0.1 (Winsock) for the transport's tests: each
// connection's request is read whole (head and Content-Length body) and
// handed to the route, whose raw reply bytes are sent back before the
// connection is closed. A route may also sleep before replying.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::test {

class LoopbackServer {
 public:
  // request: the whole request as received. Returns the raw reply.
  using Route = std::function<std::string(const std::string& request)>;

  explicit LoopbackServer(Route route) : route_(std::move(route)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    closesocket(listener_);
    thread_.join();
    for (std::thread& t : connections_) t.join();
    WSACleanup();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Every request received so far, in order.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      connections_.emplace_back([this, client] { Answer(client); });
    }
  }

  void Answer(SOCKET client) {
    std::string request;
    char chunk[4096];
    size_t wanted = std::string::npos;
    while (request.size() < wanted) {
      const int n = recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
      const size_t end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        size_t body = 0;
        const size_t at = LowerCase(request.substr(0, end)).find("\r\ncontent-length:");
        if (at != std::string::npos) body = std::stoul(request.substr(at + 17));
        wanted = end + 4 + body;
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const std::string reply = route_(request);
    send(client, reply.data(), static_cast<int>(reply.size()), 0);
    shutdown(client, SD_SEND);
    while (recv(client, chunk, sizeof chunk, 0) > 0) {
    }
    closesocket(client);
  }

  static std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  Route route_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace pelorin::test
