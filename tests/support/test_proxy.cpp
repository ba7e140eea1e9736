#include "support/test_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

namespace pelorin::test {
namespace {

// Poll timeout in milliseconds for every wait here; it bounds how long any thread takes to notice
// stop_.
constexpr int kSliceMs = 50;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values;
  // header names and hosts are compared through this without case.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
  // NUL, hence the +1: for 5 bytes, 4 * ((5 + 2) / 3) + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so resizing to it (8 for 5 bytes) drops the terminator.
  out.resize(static_cast<size_t>(n));
  return out;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what is there into buffer, waiting in slices while stop is not
// set; false when the peer closed or stop was set.
bool ReadSome(int fd, std::string& buffer, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    // Timeouts and poll errors both just retry, so the only exits are data, a close or error from
    // recv, or stop.
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return false;
}

// A connection to 127.0.0.1:port; -1 when it cannot be made.
int ConnectLocal(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the descriptor is closed here, so a caller owns only an fd that was
  // returned.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port of "127.0.0.1:PORT" or "localhost:PORT"; nullopt for any other
// host.
std::optional<int> LocalPort(std::string_view hostPort) {
  // Splits on the last colon, so "localhost:8080" gives host "localhost" and port text "8080".
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host = Lower(hostPort.substr(0, colon));
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  int port = 0;
  for (char c : hostPort.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return port > 0 && port < 65536 ? std::optional<int>(port) : std::nullopt;
}

// Moves bytes both ways between a and b until one side closes.
void Relay(int a, int b, const std::atomic<bool>& stop) {
  char chunk[64 * 1024];
  while (!stop) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, kSliceMs) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to recv, which then returns 0 or -1 and ends the relay;
      // otherwise a hung-up side would wake poll at once on every turn with nothing read.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, 0);
      // Either side closing, or a failed forward, ends the tunnel; both sockets are closed by the
      // callers.
      if (n <= 0 || !SendAll(p[1 - i].fd, std::string_view(chunk, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

TestProxy::TestProxy(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // On any failure here listener_ is -1, port_ stays 0 and no acceptor thread starts, which is how
  // Port() reports it.
  if (listener_ < 0) return;
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // sin_port is left 0 by zero-initialisation, so bind picks an ephemeral port, and getsockname
  // reads the chosen one back into at.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(at.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

TestProxy::~TestProxy() {
  // The acceptor is joined first so that no worker can be added after workers_ is taken; the swap
  // lets the joins run without holding mutex_, which workers take to record requests.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string TestProxy::HostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::vector<TestProxy::Forwarded> TestProxy::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so callers can read it while workers keep appending.
  return requests_;
}

void TestProxy::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  refused_ = 0;
}

void TestProxy::Accept() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Each worker owns its client socket and closes it once Serve returns, whichever way Serve
    // left.
    workers_.emplace_back([this, client] {
      Serve(client);
      ::close(client);
    });
  }
}

void TestProxy::Serve(int client) {
  std::string buffer;
  // One client connection can carry several requests, but only the 407 path loops back; buffer
  // keeps bytes read past one request for the next one or for the tunnel.
  while (!stop_) {
    // The request's head.
    size_t end = buffer.find("\r\n\r\n");
    while (end == std::string::npos) {
      if (!ReadSome(client, buffer, stop_)) return;
      end = buffer.find("\r\n\r\n");
    }
    // head keeps the CRLF of its last header line, so every header line ends in "\r\n" for the
    // loop below; the erase drops the head and the blank line.
    const std::string head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const size_t s1 = line.find(' ');
    const size_t s2 = line.find(' ', s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos) return;
    const std::string method = line.substr(0, s1);
    const std::string target = line.substr(s1 + 1, s2 - s1 - 1);
    std::vector<std::string> headers;
    std::string authorization;
    size_t length = 0;
    for (size_t at = lineEnd + 2; at < head.size();) {
      const size_t next = head.find("\r\n", at);
      const std::string h = head.substr(at, next - at);
      at = next + 2;
      const size_t colon = h.find(':');
      const std::string name = Lower(h.substr(0, colon));
      std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "proxy-authorization") {
        authorization = value;
      } else if (name == "content-length") {
        length = static_cast<size_t>(std::stoull(value));
      }
      // Proxy-Authorization, Proxy-Connection and Connection are not passed on, and one
      // "Connection: close" is added when the request is rebuilt; every other line, Content-Length
      // included, goes as it came.
      if (name != "proxy-authorization" && name != "proxy-connection" && name != "connection")
        headers.push_back(h);
    }
    while (buffer.size() < length) {
      if (!ReadSome(client, buffer, stop_)) return;
    }
    const std::string body = buffer.substr(0, length);
    buffer.erase(0, length);

    // Credentials are checked only when a user was given; the expected header is "Basic " followed
    // by the Base64 of "user:password".
    if (!user_.empty() && authorization != "Basic " + Base64(user_ + ":" + password_)) {
      ++refused_;
      if (!SendAll(client,
                   "HTTP/1.1 407 Proxy Authentication Required\r\n"
                   "Proxy-Authenticate: Basic realm=\"test proxy\"\r\n"
                   "Content-Length: 0\r\n\r\n"))
        return;
      // After a 407 the connection stays open, with the body already consumed, so the client can
      // retry on it with credentials.
      continue;
    }

    std::string hostPort;
    std::string path;
    if (method == "CONNECT") {
      hostPort = target;
    } else if (target.rfind("http://", 0) == 0) {
      const size_t slash = target.find('/', 7);
      hostPort = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
      path = slash == std::string::npos ? "/" : target.substr(slash);
    } else {
      SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const std::optional<int> port = LocalPort(hostPort);
    // A non-local host gets 502 with no connection attempt, and so does a local port nobody
    // listens on.
    const int server = port ? ConnectLocal(*port) : -1;
    if (server < 0) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded only once the server connection exists, so requests answered 407, 400 or 502
      // never appear in Requests().
      requests_.push_back({method, target});
    }
    if (method == "CONNECT") {
      // Bytes the client sent after the CONNECT head are already in buffer and must reach the
      // server before relaying.
      if (SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
          (buffer.empty() || SendAll(server, buffer)))
        Relay(client, server, stop_);
      ::close(server);
      return;
    }
    // One exchange per connection to the server: its answer runs to its
    // close, and so does the client's connection.
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    for (const std::string& h : headers) request += h + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    if (SendAll(server, request)) {
      std::string answer;
      // Each chunk is passed on as it arrives until the server closes, since with "Connection:
      // close" that close marks the end of the answer.
      while (ReadSome(server, answer, stop_)) {
        if (!SendAll(client, answer)) break;
        answer.clear();
      }
    }
    ::close(server);
    return;
  }
}

}  // namespace pelorin::test
