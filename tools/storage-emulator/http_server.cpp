/*
 * Runs a loopback HTTP/1.1 server that keeps waiting connections off worker threads. The poll
 * thread uses epoll to accept sockets and collect request heads without blocking, then passes each
 * connection with a complete head to the worker pool through Dispatch. A worker calls ServeOne,
 * which parses the head, runs the handler with a Body that reads on demand, deals with any unread
 * body and sends the Response. A connection that stays open goes back through returned_ and a
 * write to the eventfd. ready_, returned_, busy_, open_ and idleWorkers_ are shared under mu_.
 * Listen must succeed before Start, and Stop tears down the threads in a fixed order.
 */
#include "http_server.h"

#include "crypto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <unordered_map>

namespace pelorin::emulator {

namespace {

// Process-wide sleep state behind InterruptibleSleep and ShutdownAll; g_shutdown is never cleared,
// so once set every later sleep returns at once.
std::mutex g_sleepMu;
std::condition_variable g_sleepCv;
bool g_shutdown = false;

// Upper bound on buffered bytes for a request head or a chunk line; past it the poll thread
// answers 400 and ReadHead and ReadLine fail.
constexpr std::size_t kMaxHead = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Sent by the poll thread directly, without SendResponse; the Content-Length of 23 is the byte
// count of the JSON body, and the connection is dropped right after.
const char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 23\r\n"
    "Connection: close\r\n\r\n{\"error\":\"bad request\"}";

// Bounds each blocking recv and send on a worker, while budgetEnd_ bounds a whole transfer; 1500
// ms splits into tv_sec 1 and tv_usec 500000.
void SetTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Folds only A–Z, so other bytes, including non-ASCII ones, must match exactly; a length mismatch
// fails before any byte is compared.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// wait_for with a predicate returns true when g_shutdown became true, so the negation gives true
// only when the full time passed; after ShutdownAll it returns false without waiting.
bool InterruptibleSleep(int ms) {
  std::unique_lock<std::mutex> lock(g_sleepMu);
  return !g_sleepCv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_shutdown; });
}

// Setting the flag under the mutex means a sleeper cannot test the predicate, miss the change and
// then wait out its full time.
void ShutdownAll() {
  std::lock_guard<std::mutex> lock(g_sleepMu);
  g_shutdown = true;
  g_sleepCv.notify_all();
}

// Unknown codes get the generic phrase "Status", so the status line is always well formed.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 599:
      return "Server Error";
    case 612:
      return "No Such Entry";
    case 614:
      return "Entry Exists";
    case 631:
      return "No Such Bucket";
    case 701:
      return "Invalid Context";
    default:
      return "Status";
  }
}

// The first match wins, so later repeats of a header are ignored; absent and present-but-empty
// both give "", and HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualsNoCase(h.first, name)) return h.second;
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualsNoCase(h.first, name)) return true;
  return false;
}

// Without '?', find gives npos and the whole target is returned; "/b/k?x=1" gives "/b/k". The view
// points into target.
std::string_view Request::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// "/b/k?x=1" gives "x=1"; a bare trailing '?' gives an empty query, the same as no '?'.
std::string_view Request::Query() const {
  std::string_view t = target;
  std::size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The self-check keeps a self-move from closing the descriptor that would be kept; otherwise the
// old descriptor is closed before taking over.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// A case-insensitive match keeps its position and the original spelling of its name and only gets
// the new value; otherwise the pair is appended.
void Response::SetHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (EqualsNoCase(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// The state of one client connection: a read buffer shared by the request
// heads and the bodies. Owns the descriptor.
class Connection {
 public:
  // Takes over fd; the destructor shuts down both directions before closing it.
  Connection(HttpServer* server, int fd) : server_(server), fd_(fd) {}
  ~Connection() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int Fd() const { return fd_; }
  // Appends what the socket holds without waiting; false when the peer has
  // gone or the socket failed.
  bool ReadAvailable() {
    // Only the poll thread calls this. There is one non-blocking recv of at most 64 KiB per
    // readiness event, and epoll reports any rest again. EAGAIN counts as success with nothing
    // read, and no budget is spent here.
    Compact();
    char buf[64 * 1024];
    ssize_t n;
    do n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Whether the buffer holds a whole request head (blank lines before it
  // are dropped).
  bool HeadComplete() {
    while (Buffered() >= 2 && in_.compare(pos_, 2, "\r\n") == 0) pos_ += 2;
    // Leading CRLFs are skipped by moving pos_, so HeadComplete and ReadHead both see the request
    // line first.
    return in_.find("\r\n\r\n", pos_) != std::string::npos;
  }
  std::size_t Buffered() const { return in_.size() - pos_; }
  // Serves one request, reading its head from the socket as far as needed;
  // false when the connection is to be closed.
  bool ServeOne();

  // Starts the budget of one transfer (a request's body, or its reply):
  // the io timeout, and a further second for every `minRate` bytes moved.
  // A peer that trickles bytes just fast enough to beat the io timeout
  // would otherwise hold a worker for as long as it likes.
  void StartTransfer() {
    // Resets the deadline to now plus ioTimeout; Spend then pushes it forward as bytes move.
    budgetEnd_ = Clock::now() + server_->limits_.ioTimeout;
  }
  // Counts `moved` bytes against the budget; false once it is spent.
  bool Spend(std::size_t moved) {
    // The rate is at least 1, so there is no division by zero. With minRate 1024, moving 4096
    // bytes adds 4096 * 1000000 / 1024 = 4000000 µs, four seconds.
    const auto rate = std::max<std::uint64_t>(server_->limits_.minRate, 1);
    budgetEnd_ += std::chrono::microseconds(moved * std::uint64_t{1000000} / rate);
    return Clock::now() <= budgetEnd_;
  }
  // Sends all of data within the budget; false when the peer failed or was
  // too slow.
  bool Send(const char* data, std::size_t size) {
    // Blocking send, each call bounded by SO_SNDTIMEO; a zero return, an error or a spent budget
    // ends it. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !Spend(static_cast<std::size_t>(n))) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // When the head now buffered began to arrive; unset while none is.
  std::optional<Clock::time_point> headStart;
  // Read by dropLongestIdle to choose a victim, and by the idle sweep when no head is pending.
  Clock::time_point lastActive = Clock::now();
  bool served = false;  // a request has been answered: the client may idle

 private:
  friend class Body;
  // Drops the bytes already consumed; offsets and views into in_ are invalid afterwards, so it
  // runs only before reading more.
  void Compact() {
    if (pos_ > 0) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
  }
  // Appends what the socket has to in_; false at the end or on failure.
  bool Fill() {
    // Unlike ReadAvailable this blocks, bounded by SO_RCVTIMEO, and charges the bytes to the
    // transfer budget; only worker-side reads use it.
    Compact();
    char buf[64 * 1024];
    ssize_t n;
    do n = ::recv(fd_, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return Spend(static_cast<std::size_t>(n));
  }
  // Reads raw bytes: from the buffer first, then straight from the socket.
  long RawRead(char* out, std::size_t size) {
    // The buffer goes first because the head read may have pulled in body bytes; when emptied it
    // is reset so it does not grow. Otherwise bytes go straight from the socket into out,
    // bypassing in_.
    if (Buffered() > 0) {
      std::size_t n = std::min(size, Buffered());
      std::memcpy(out, in_.data() + pos_, n);
      pos_ += n;
      if (pos_ == in_.size()) {
        in_.clear();
        pos_ = 0;
      }
      return static_cast<long>(n);
    }
    ssize_t n;
    do n = ::recv(fd_, out, size, 0);
    while (n < 0 && errno == EINTR);
    return n <= 0 || !Spend(static_cast<std::size_t>(n)) ? -1 : static_cast<long>(n);
  }
  // One line (without CRLF) from the buffer; false on failure.
  bool ReadLine(std::string* line) {
    // Fills until a CRLF turns up; more than kMaxHead buffered without one fails. Used for chunk
    // size lines, trailers and the CRLF after chunk data.
    while (true) {
      std::size_t e = in_.find("\r\n", pos_);
      if (e != std::string::npos) {
        line->assign(in_, pos_, e - pos_);
        pos_ = e + 2;
        return true;
      }
      if (Buffered() > kMaxHead || !Fill()) return false;
    }
  }
  bool ReadHead(Request* req, Body* body, bool* bad);
  bool SendResponse(const Request& req, Response& res, bool close);

  HttpServer* server_;
  int fd_;
  std::string in_;
  std::size_t pos_ = 0;
  Clock::time_point budgetEnd_;
};

// Parses the leading hex digits and stops at the first other character, so an extension such as
// "1A;x=y" still gives 26. A line with no leading hex digit fails.
bool Body::ReadChunkHeader() {
  std::string line;
  if (!conn_->ReadLine(&line)) return false;
  std::size_t i = 0;
  std::uint64_t size = 0;
  bool digits = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      break;
    // Above UINT64_MAX >> 4, multiplying by 16 would overflow, so such a size is refused.
    if (size > (UINT64_MAX >> 4)) return false;
    size = size * 16 + static_cast<std::uint64_t>(v);
    digits = true;
  }
  if (!digits) return false;
  chunkLeft_ = size;
  // A zero-size chunk ends the body; trailer lines are read and discarded up to the empty line.
  if (size == 0) {
    // Trailer lines until the empty one.
    while (true) {
      if (!conn_->ReadLine(&line)) return false;
      if (line.empty()) break;
    }
    finished_ = true;
  }
  return true;
}

// finished_ and broken_ both stick. "100 Continue" goes out on the first Read, so a handler that
// answers without reading never invites the body.
long Body::Read(char* buffer, std::size_t size) {
  if (finished_) return 0;
  if (broken_) return -1;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!conn_->Send(kContinue, sizeof kContinue - 1)) {
      broken_ = true;
      return -1;
    }
  }
  if (chunked_) {
    if (chunkLeft_ == 0) {
      if (!ReadChunkHeader()) {
        broken_ = true;
        return -1;
      }
      if (finished_) return 0;
    }
    // Never reads past the current chunk, so the next size line stays in the stream. Once the
    // chunk is used up, the line after it must be empty (a bare CRLF).
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunkLeft_));
    long n = conn_->RawRead(buffer, want);
    if (n <= 0) {
      broken_ = true;
      return -1;
    }
    chunkLeft_ -= static_cast<std::uint64_t>(n);
    consumed_ += static_cast<std::uint64_t>(n);
    if (chunkLeft_ == 0) {
      std::string crlf;
      if (!conn_->ReadLine(&crlf) || !crlf.empty()) {
        broken_ = true;
        return -1;
      }
    }
    return n;
  }
  // Here length_ is set, because ReadHead gives every body that is not chunked a length.
  std::uint64_t left = length_.value_or(0) - consumed_;
  if (left == 0) {
    finished_ = true;
    return 0;
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  long n = conn_->RawRead(buffer, want);
  if (n <= 0) {
    broken_ = true;
    return -1;
  }
  consumed_ += static_cast<std::uint64_t>(n);
  // Marking the end at once lets the next Read return 0 without touching the socket.
  if (consumed_ == *length_) finished_ = true;
  return n;
}

// The limit is checked before appending: a body of exactly `limit` bytes succeeds, one byte more
// fails. On failure *out keeps what was read.
bool Body::ReadAll(std::string* out, std::size_t limit) {
  out->clear();
  char buf[16 * 1024];
  while (true) {
    long n = Read(buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    if (out->size() + static_cast<std::size_t>(n) > limit) return false;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

// *bad separates malformed input, which ServeOne answers with 400, from a closed, failed or too
// slow peer, which ends the connection silently.
bool Connection::ReadHead(Request* req, Body* body, bool* bad) {
  *bad = false;
  // Skip empty lines between requests, as clients may send them.
  while (!HeadComplete()) {
    if (Buffered() > kMaxHead) {
      *bad = true;
      return false;
    }
    if (!Fill()) return false;
  }
  // The head is viewed in place in in_; nothing refills or compacts in_ until parsing is done, so
  // the view stays valid. pos_ then points at the first body byte.
  std::size_t end = in_.find("\r\n\r\n", pos_);
  std::string_view head(in_.data() + pos_, end - pos_);
  pos_ = end + 4;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  // The request line is split at its first and last space, so "GET /a b HTTP/1.1" gives the target
  // "/a b"; a single space leaves s2 == s1 and is refused.
  std::size_t s1 = first.find(' ');
  std::size_t s2 = first.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) {
    *bad = true;
    return false;
  }
  req->method.assign(first.substr(0, s1));
  req->target.assign(first.substr(s1 + 1, s2 - s1 - 1));
  req->version.assign(first.substr(s2 + 1));
  // The version must only start with "HTTP/"; any suffix is accepted.
  if (req->target.empty() || req->version.rfind("HTTP/", 0) != 0) {
    *bad = true;
    return false;
  }
  std::string_view rest =
      lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    // A line without a colon, or with an empty name, makes the whole head bad. Leading blanks of
    // the value are dropped and trailing ones kept.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      *bad = true;
      return false;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    req->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  body->conn_ = this;
  // Transfer-Encoding takes precedence over Content-Length. Any value other than "chunked", in any
  // case, is refused, including a list such as "gzip, chunked".
  std::string te = req->Header("Transfer-Encoding");
  if (!te.empty()) {
    if (!EqualsNoCase(te, "chunked")) {
      *bad = true;
      return false;
    }
    body->chunked_ = true;
  } else if (req->HasHeader("Content-Length")) {
    std::string cl = req->Header("Content-Length");
    std::uint64_t v = 0;
    // At most 18 decimal digits fit uint64 with room to spare (10^18 - 1 < 2^64), so v * 10 cannot
    // overflow.
    if (cl.empty() || cl.size() > 18) {
      *bad = true;
      return false;
    }
    for (char c : cl) {
      if (c < '0' || c > '9') {
        *bad = true;
        return false;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    body->length_ = v;
    body->finished_ = v == 0;
  } else {
    // Without a framing header the request has no body, and Read returns 0 at once.
    body->length_ = 0;
    body->finished_ = true;
  }
  // 100-continue is honoured only when a body is still to come.
  body->expectContinue_ = EqualsNoCase(req->Header("Expect"), "100-continue") && !body->finished_;
  return true;
}

// Content-Length comes from generatedLength, fileLength or body.size(), in that order. A streamed
// body has no length, so the head says Connection: close and the close marks its end.
bool Connection::SendResponse(const Request& req, Response& res, bool close) {
  bool streamed = res.noContentLength;
  std::string head =
      "HTTP/1.1 " + std::to_string(res.status) + " " + ReasonPhrase(res.status) + "\r\n";
  for (const auto& h : res.headers) head += h.first + ": " + h.second + "\r\n";
  std::uint64_t length = res.generator ? res.generatedLength
                         : res.file    ? res.fileLength
                                       : res.body.size();
  if (!streamed) head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close || streamed || res.generator || res.stallAfterHeadersMs >= 0)
    head += "Connection: close\r\n";
  head += "\r\n";
  // Files, generators, head-only, stalled and large bodies go out as a separate head; otherwise
  // head and body go out in one Send. HEAD requests still get the body's Content-Length.
  if (res.file || res.generator || res.headOnly || res.stallAfterHeadersMs >= 0 ||
      res.body.size() > 256 * 1024) {
    if (!Send(head.data(), head.size())) return false;
  } else {
    // Small replies go out in one write.
    if (!res.headOnly && req.method != "HEAD") head += res.body;
    return Send(head.data(), head.size());
  }
  // After the head is sent, the stall waits and then returns false, so the client sees headers and
  // then a close.
  if (res.stallAfterHeadersMs >= 0) {
    InterruptibleSleep(res.stallAfterHeadersMs);
    return false;
  }
  if (res.headOnly || req.method == "HEAD") return true;
  // The chunk from the last call is still sent. Returning false afterwards always closes the
  // connection, as the head announced.
  if (res.generator) {
    std::string chunk;
    while (true) {
      chunk.clear();
      bool more = res.generator(&chunk);
      if (!chunk.empty() && !Send(chunk.data(), chunk.size())) return false;
      if (!more) return false;
    }
  }
  // sendfile moves at most 1 MiB (1 << 20) per call, so Spend is checked between pieces. The
  // kernel advances off from fileOffset, and the connection is kept only when a length was
  // declared.
  if (res.file) {
    int in = res.file.get();
    off_t off = static_cast<off_t>(res.fileOffset);
    std::uint64_t left = res.fileLength;
    while (left > 0) {
      ssize_t n = ::sendfile(fd_, in, &off,
                             static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !Spend(static_cast<std::size_t>(n))) return false;
      left -= static_cast<std::uint64_t>(n);
    }
    return !res.noContentLength;
  }
  return Send(res.body.data(), res.body.size()) && !res.noContentLength;
}

// Each transfer starts its own budget: the head read, the 400 reply, and later the reply to the
// handler's response.
bool Connection::ServeOne() {
  if (server_->stopping_) return false;
  Request req;
  req.server = server_->name_;
  Body body;
  bool bad = false;
  StartTransfer();
  if (!ReadHead(&req, &body, &bad)) {
    StartTransfer();
    if (bad) {
      Response res;
      res.status = 400;
      // Each 400 reply gets a fresh X-Reqid value. It is always sent with close, because the
      // stream position after a bad head is unknown.
      res.SetHeader("X-Reqid", RandomId(12));
      res.SetHeader("Content-Type", "application/json");
      res.body = "{\"error\":\"bad request\"}";
      SendResponse(req, res, true);
    }
    return false;
  }
  Response res;
  bool failed = false;
  try {
    // Only exceptions derived from std::exception are caught here; any others reach WorkerLoop's
    // catch or the caller of ServeConnection.
    server_->handler_(req, body, res);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) {
    // Whatever the handler left is dropped; the client learns that the
    // request failed and the connection ends.
    res = Response();
    res.status = 500;
    res.SetHeader("Content-Type", "application/json");
    res.body = "{\"error\":\"internal error\"}";
    if (server_->log_) server_->log_(req, body.Consumed(), res.status);
    StartTransfer();
    SendResponse(req, res, true);
    return false;
  }
  // Logged with status 0 as LogHook expects; the optional delay runs before the close.
  if (res.closeWithoutReply) {
    if (server_->log_) server_->log_(req, body.Consumed(), 0);
    if (res.delayMs > 0) InterruptibleSleep(res.delayMs);
    return false;
  }
  // An unread body is drained so the client sees the reply rather than a
  // reset; when the client still waits for "100 Continue" it never sent
  // the body, and the connection closes after the reply.
  // A large unread remainder (a refused oversized upload) is not waited
  // for: the reply goes out, then the connection lingers briefly.
  bool close = req.version == "HTTP/1.0" || EqualsNoCase(req.Header("Connection"), "close");
  // Only the exact version string "HTTP/1.0" forces a close here.
  bool linger = false;
  if (!body.Finished()) {
    // kDrainLimit is 8 MiB. With Content-Length 10 MiB and 1 MiB read, 9 MiB remain, so the
    // connection closes and lingers. A chunked body has no Length and always takes this path.
    constexpr std::uint64_t kDrainLimit = 8 << 20;
    if (body.expectContinue_ && !body.continueSent_) {
      close = true;
    } else if (!body.Length() || *body.Length() - body.Consumed() > kDrainLimit) {
      close = true;
      linger = true;
    } else {
      char buf[64 * 1024];
      long n;
      // Reads and discards the rest; a broken body means the stream cannot be reused.
      while ((n = body.Read(buf, sizeof buf)) > 0) {
      }
      if (n < 0) close = true;
    }
  }
  // Logged before the reply goes out, so a client holding the reply finds
  // its request in the log.
  if (server_->log_) server_->log_(req, body.Consumed(), res.status);
  if (res.delayMs > 0) InterruptibleSleep(res.delayMs);
  StartTransfer();
  bool ok = SendResponse(req, res, close);
  // Half-closes and then discards incoming data, at most 100 reads with a 200 ms receive timeout.
  // This gives the client time to take the reply before the close can reset it. The first timeout
  // or end of stream stops it.
  if (linger) {
    ::shutdown(fd_, SHUT_WR);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64 * 1024];
    for (int i = 0; i < 100 && ::recv(fd_, buf, sizeof buf, 0) > 0; ++i) {
    }
  }
  // Keep-alive only when the reply went out whole and nothing asked for a close.
  return ok && !close;
}

// Zero or negative limits are raised to 1, so there is always one worker and one connection slot.
HttpServer::HttpServer(std::string name, Handler handler, LogHook log, ServerLimits limits)
    : name_(std::move(name)), handler_(std::move(handler)), log_(std::move(log)), limits_(limits) {
  if (limits_.workers < 1) limits_.workers = 1;
  if (limits_.connections < 1) limits_.connections = 1;
}

HttpServer::~HttpServer() {
  Stop();
}

// Binds to loopback only. The listener is non-blocking, so the accept loop stops on EAGAIN. Port 0
// lets the kernel choose, and getsockname reads the port back. Descriptors opened before a failure
// are closed by Stop.
bool HttpServer::Listen(std::uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 512) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Both registrations are level-triggered EPOLLIN; data.fd tells the listener and the eventfd
  // apart from connection descriptors.
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd_;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.fd = wakeFd_;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  return true;
}

void HttpServer::Start() {
  // Requires a successful Listen, since PollLoop waits on epollFd_.
  pollThread_ = std::thread([this] { PollLoop(); });
}

void HttpServer::PollLoop() {
  // Owned only by the poll thread, so it needs no lock; mu_ guards only open_.
  std::unordered_map<int, std::unique_ptr<Connection>> idle;
  // If registration fails, conn is destroyed at the end of the lambda, closing the socket, and its
  // slot in open_ is released.
  auto watch = [&](std::unique_ptr<Connection> conn) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = conn->Fd();
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, conn->Fd(), &ev) != 0) {
      std::lock_guard<std::mutex> lock(mu_);
      --open_;
      return;
    }
    int fd = conn->Fd();
    idle.emplace(fd, std::move(conn));
  };
  // The descriptor leaves epoll before erasing the entry destroys the Connection and closes it.
  auto drop = [&](int fd) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    idle.erase(fd);
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
  };
  // Closes the connection that has waited longest; false when none waits.
  auto dropLongestIdle = [&]() -> bool {
    int oldest = -1;
    Clock::time_point when{};
    for (const auto& [fd, conn] : idle) {
      if (oldest < 0 || conn->lastActive < when) {
        oldest = fd;
        when = conn->lastActive;
      }
    }
    if (oldest < 0) return false;
    drop(oldest);
    return true;
  };
  // accept4 without SOCK_NONBLOCK gives blocking sockets: workers rely on blocking calls with
  // timeouts, and the poll thread reads with MSG_DONTWAIT.
  auto accept = [&]() {
    while (!stopping_) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: make room, or let the workers free some
          // (the listening socket stays readable; it is tried again soon).
          if (dropLongestIdle()) continue;
          // The brief sleep keeps the loop from spinning, because level-triggered epoll reports
          // the listener again on the next wait.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return;
        }
        return;  // EAGAIN: nothing more waiting
      }
      bool full;
      {
        std::lock_guard<std::mutex> lock(mu_);
        full = open_ >= limits_.connections;
      }
      // At the limit one idle connection makes room; when every connection is in a worker, the new
      // one is closed unanswered.
      if (full && !dropLongestIdle()) {
        ::close(fd);  // every connection is being served: refuse this one
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SetTimeouts(fd, limits_.ioTimeout);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++open_;
      }
      watch(std::make_unique<Connection>(this, fd));
    }
  };
  auto lastSweep = Clock::now();
  epoll_event events[256];
  // The 50 ms wait keeps stopping_ and the timeout sweep checked even without events.
  while (!stopping_) {
    int n = ::epoll_wait(epollFd_, events, 256, 50);
    if (n < 0 && errno != EINTR) break;
    Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listenFd_) {
        accept();
        continue;
      }
      if (fd == wakeFd_) {
        // Reading the eventfd resets its counter. Returned connections count as served; bytes
        // already buffered start the head timer now.
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
        std::vector<std::unique_ptr<Connection>> back;
        {
          std::lock_guard<std::mutex> lock(mu_);
          back.swap(returned_);
        }
        for (auto& conn : back) {
          conn->served = true;
          conn->lastActive = now;
          conn->headStart.reset();
          if (conn->Buffered() > 0) conn->headStart = now;
          watch(std::move(conn));
        }
        continue;
      }
      auto it = idle.find(fd);
      if (it == idle.end()) continue;
      Connection& conn = *it->second;
      // false means the peer closed or the socket failed.
      if (!conn.ReadAvailable()) {
        drop(fd);
        continue;
      }
      conn.lastActive = now;
      if (conn.Buffered() > 0 && !conn.headStart) conn.headStart = now;
      // The connection leaves epoll and the map before Dispatch, so the poll thread never reads a
      // socket a worker is using.
      if (conn.HeadComplete()) {
        std::unique_ptr<Connection> ready = std::move(it->second);
        idle.erase(it);
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        Dispatch(std::move(ready));
      } else if (conn.Buffered() > kMaxHead) {
        [[maybe_unused]] ssize_t r =
            ::send(fd, kBadRequest, sizeof kBadRequest - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        drop(fd);
      }
    }
    if (now - lastSweep >= std::chrono::milliseconds(50)) {
      lastSweep = now;
      std::vector<int> expired;
      for (const auto& [fd, conn] : idle) {
        // A new connection owes its first head within the head timeout; one
        // that has been served may wait for the idle timeout.
        Clock::time_point since = conn->headStart.value_or(conn->lastActive);
        auto limit = conn->headStart || !conn->served ? limits_.headTimeout : limits_.idleTimeout;
        if (now - since > limit) expired.push_back(fd);
      }
      for (int fd : expired) drop(fd);
    }
  }
  // The remaining connections are destroyed, and their sockets closed, when idle goes out of scope
  // on return.
  for (const auto& entry : idle) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, entry.first, nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  open_ -= idle.size();
}

// busy_ lets Stop shut down sockets that workers are blocked on. A worker is started only when
// none waits and the pool is below its limit.
void HttpServer::Dispatch(std::unique_ptr<Connection> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  busy_.insert(conn->Fd());
  ready_.push_back(std::move(conn));
  if (idleWorkers_ == 0 && workers_.size() < static_cast<std::size_t>(limits_.workers)) {
    try {
      workers_.emplace_back([this] { WorkerLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had now; the workers there are will get to it.
    }
  }
  cv_.notify_one();
}

// idleWorkers_ counts waiters for Dispatch. mu_ is released while serving. Pipelined requests
// whose head is already buffered are served at once; otherwise the connection returns to the poll
// thread. A kept connection found during stopping is destroyed. Destruction happens outside the
// lock because it makes system calls.
void HttpServer::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ++idleWorkers_;
    cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    --idleWorkers_;
    if (stopping_) return;
    std::unique_ptr<Connection> conn = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    bool keep = false;
    try {
      while (conn->ServeOne()) {
        if (!conn->HeadComplete()) {
          keep = true;
          break;
        }
      }
    } catch (const std::exception&) {
      keep = false;  // the connection ends; the server goes on
    }
    int fd = conn->Fd();
    lock.lock();
    busy_.erase(fd);
    if (keep && !stopping_) {
      returned_.push_back(std::move(conn));
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
    } else {
      lock.unlock();
      conn.reset();
      lock.lock();
      --open_;
    }
  }
}

// Uses no poll thread and leaves open_ alone; SetTimeouts is not applied, so blocking reads wait
// as the descriptor's own settings allow. The socket closes when conn goes out of scope.
void HttpServer::ServeConnection(int fd) {
  Connection conn(this, fd);
  try {
    while (conn.ServeOne()) {
    }
  } catch (const std::exception&) {
  }
}

// exchange makes repeated calls, including the one from the destructor, return at once. The poll
// thread is joined first so nothing more is dispatched. Busy sockets are then shut down so blocked
// workers return, and workers are joined outside mu_, which they need in order to finish.
void HttpServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
  }
  if (pollThread_.joinable()) pollThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : busy_) ::shutdown(fd, SHUT_RDWR);
    ready_.clear();
    returned_.clear();
    cv_.notify_all();
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  for (int* fd : {&listenFd_, &epollFd_, &wakeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace pelorin::emulator
