// Raw HTTP helpers for the emulator's own tests: requests are built by hand
// and signed here with OpenSSL (tests/support), never by the product's client.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../../tools/storage-emulator/json.h"
#include "support/servers.h"

namespace pelorin::test {

namespace json = emulator::json;

// Piece size used by UploadBlocks: 4194304 is 4 × 1024 × 1024, so content of kBlock + 10 bytes is
// sent as two make-block requests of 4194304 and 10 bytes.
inline constexpr std::size_t kBlock = 4194304;

// One HTTP reply in a form tests can compare: status, raw body and headers, with the body also
// parsed as JSON.
struct Reply {
  int status = 0;  // 0: no reply
  std::string body;
  httplib::Headers headers;
  json::Value doc;  // parsed body (Null when not JSON)

  // These accessors read top-level fields of doc with fallbacks, "" for strings and -1 for
  // numbers, so an absent field just compares unequal instead of failing.
  std::string Error() const { return doc.StringOr("error", ""); }
  std::string Str(std::string_view name) const { return doc.StringOr(name, ""); }
  double Num(std::string_view name) const { return doc.NumberOr(name, -1); }
};

// Lets gtest print a Reply in failure messages; the body is cut to 300 characters so large bodies
// do not flood the output.
inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << r.status << " " << r.body.substr(0, 300);
}

// A failed result (no connection, timeout, or closed without a reply) leaves status 0 and an empty
// body, which is how tests detect a connection that was closed on them.
inline Reply ToReply(const httplib::Result& res) {
  Reply r;
  if (!res) return r;
  r.status = res->status;
  r.body = res->body;
  r.headers = res->headers;
  // The return of json::Parse is ignored, so a non-JSON body simply leaves doc as Null, which
  // tests check for directly.
  json::Parse(r.body, &r.doc);
  return r;
}

// Each call builds a new client. Tests may shorten the read timeout, while the write timeout stays
// fixed at 20 s.
inline httplib::Client Client(const std::string& host, int readTimeoutSec = 20) {
  httplib::Client c("http://" + host);
  c.set_read_timeout(readTimeoutSec);
  c.set_write_timeout(20);
  return c;
}

inline Reply Post(const std::string& host, const std::string& path, const httplib::Headers& headers,
                  const std::string& body, const char* type = "application/octet-stream") {
  auto c = Client(host);
  return ToReply(c.Post(path.c_str(), headers, body, type));
}

// Upload requests use the "UpToken" scheme; management and listing requests are signed with
// QBoxAuthorization instead (see Managed).
inline httplib::Headers UpAuth(const std::string& token) { return {{"Authorization", "UpToken " + token}}; }

// Deterministic pseudo-random bytes.
inline std::string Bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // std::mt19937 is fully specified by the standard, so the same seed gives the same bytes on
  // every platform; only the low 8 bits of each draw are kept.
  std::mt19937 gen(seed);
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Bitwise CRC-32 with inverted start and end, returned as a decimal string. Example: "123456789"
// gives 3421780262, and empty input gives "0".
inline std::string Crc32Of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return std::to_string(crc ^ 0xFFFFFFFFu);
}

// Make-block of `data` as one request; returns the reply.
inline Reply MakeBlock(const EmulatorProcess& s, const std::string& token, std::string_view data,
                       std::size_t blockSize = 0) {
  // A blockSize of 0 declares the real data size, so MakeBlock(s, t, "abc") posts to /mkblk/3. A
  // nonzero value lets a test declare a size that differs from the body it sends.
  return Post(s.UploadHost(), "/mkblk/" + std::to_string(blockSize ? blockSize : data.size()), UpAuth(token),
              std::string(data));
}

// "/mkfile/<size>/key/<b64>" (key omitted when `key` is nullptr) + extra segments.
inline std::string MakeFilePath(std::uint64_t size, const std::string* key, const std::string& extra = "") {
  // Example: MakeFilePath(9, nullptr, "/x") gives "/mkfile/9/x".
  std::string p = "/mkfile/" + std::to_string(size);
  if (key) p += "/key/" + UrlSafeBase64(*key);
  return p + extra;
}

// Uploads `content` in blocks of 4 MiB (make-block each) and make-file.
inline Reply UploadBlocks(const EmulatorProcess& s, const std::string& token, std::string_view content,
                          const std::string* key, const std::string& extra = "") {
  // Comma-separated ctx values in block order; this becomes the make-file body.
  std::string ctxs;
  // Empty content skips the loop, and make-file is sent with size 0 and an empty body.
  for (std::size_t off = 0; off < content.size(); off += kBlock) {
    Reply r = MakeBlock(s, token, content.substr(off, kBlock));
    // Stops at the first failed block and returns its reply, so the caller sees that failure
    // rather than a make-file error.
    if (r.status != 200) return r;
    ctxs += (ctxs.empty() ? "" : ",") + r.Str("ctx");
  }
  // The declared size is the total content length, not the number of blocks.
  return Post(s.UploadHost(), MakeFilePath(content.size(), key, extra), UpAuth(token), ctxs, "text/plain");
}

inline std::string Token(const EmulatorAccount& a, const std::string& scope, std::int64_t deadline = 3600) {
  return UploadToken(a, PolicyJson(scope, deadline));
}

// Any method other than "HEAD" is sent as GET. encodedPath must already be percent-encoded (see
// Percent).
inline Reply Download(const EmulatorProcess& s, const std::string& encodedPath, const char* method = "GET") {
  auto c = Client(s.DownloadDomain());
  if (std::string_view(method) == "HEAD") return ToReply(c.Head(encodedPath.c_str()));
  return ToReply(c.Get(encodedPath.c_str()));
}

// A request signed for the management or listing host.
inline Reply Managed(const std::string& host, const EmulatorAccount& a, const std::string& pathAndQuery,
                     const char* method = "POST") {
  // The signature covers pathAndQuery exactly as sent, with an empty body. POST therefore sends an
  // empty form body, which matches that signature.
  httplib::Headers h = {{"Authorization", QBoxAuthorization(a, pathAndQuery)}};
  auto c = Client(host);
  if (std::string_view(method) == "GET") return ToReply(c.Get(pathAndQuery.c_str(), h));
  return ToReply(c.Post(pathAndQuery.c_str(), h, "", "application/x-www-form-urlencoded"));
}

// Keeps letters, digits, "-_.~" and "/" (so key separators stay path separators) and writes every
// other byte as uppercase %XX. Example: "a b+c%" becomes "a%20b%2Bc%25".
inline std::string Percent(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Sends `request` as given on a new connection and returns everything the
// server sent until it closed (empty when it sent nothing).
inline std::string RawExchange(const std::string& host, const std::string& request) {
  addrinfo hints{}, *ai = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo("127.0.0.1", host.substr(host.find(':') + 1).c_str(), &hints, &ai) != 0) return "connect failed";
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  bool ok = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
  freeaddrinfo(ai);
  std::string reply;
  // MSG_NOSIGNAL turns a send to a closed peer into an error rather than SIGPIPE. A short send
  // counts as failure, and then nothing is read.
  if (ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    timeval tv{20, 0};
    // The 20 s receive timeout ends the read loop if the server keeps the connection open,
    // returning whatever had arrived.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

// A raw connection for step-by-step exchanges.
class RawConnection {
 public:
  // If lookup or connect fails, fd_ stays -1: Send then returns false and ReadUntil returns an
  // empty string.
  explicit RawConnection(const std::string& host) {
    addrinfo hints{}, *ai = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo("127.0.0.1", host.substr(host.find(':') + 1).c_str(), &hints, &ai) != 0) return;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd_, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd_);
      fd_ = -1;
    }
    freeaddrinfo(ai);
    // A 10 s receive timeout keeps ReadUntil from hanging when the marker never comes.
    timeval tv{10, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool Send(const std::string& bytes) {
    return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `marker` has arrived (or the peer closed / timed out).
  std::string ReadUntil(const std::string& marker) {
    // Bytes past the marker stay in in_ for the next call, so replies that arrive back to back are
    // split correctly.
    char c[4096];
    while (in_.find(marker) == std::string::npos) {
      ssize_t n = recv(fd_, c, sizeof c, 0);
      if (n <= 0) break;
      in_.append(c, static_cast<std::size_t>(n));
    }
    std::size_t at = in_.find(marker);
    // When the marker never arrived, everything buffered is returned and in_ is emptied.
    std::string out = at == std::string::npos ? in_ : in_.substr(0, at + marker.size());
    in_.erase(0, out.size());
    return out;
  }
  // This marker is never expected in a reply, so the read runs until the peer closes or the
  // timeout fires.
  std::string ReadAll() { return ReadUntil(std::string(1, '\0') + "never"); }

 private:
  int fd_ = -1;
  std::string in_;
};

// A fixture on the shared emulator, emptied before each test.
class EmulatorTest : public ::testing::Test {
 protected:
  // Resetting the shared emulator before each test removes objects, contexts and faults left by
  // earlier tests.
  void SetUp() override {
    Servers::Get().Reset();
    acct_ = Servers::Account();
  }
  EmulatorProcess& S() { return Servers::Get(); }
  // Token scoped to the whole bucket of acct_.
  std::string BucketToken() { return Token(acct_, acct_.bucket); }
  EmulatorAccount acct_;
};

}  // namespace pelorin::test
