// The local picture site: serves the files of a folder, plus routes under
// "/_/" that misbehave on purpose, for the downloader's tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "service.h"

namespace pelorin::emulator {

namespace {

// Takes the text after the last dot and lowercases ASCII letters, so "a.JPG" maps to image/jpeg. A
// name with no dot, or an unknown extension, gives application/octet-stream.
std::string MimeByName(const std::string& name) {
  std::string ext;
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

// The text goes into both the title and the paragraph; callers pass fixed strings.
void Html(Response& res, int status, const std::string& text) {
  res.status = status;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = "<!DOCTYPE html><html><head><title>" + text + "</title></head><body><p>" + text +
             "</p></body></html>\n";
}

// Plain percent-decoding: '+' stays '+'. A '%' without two hex digits after it fails. Because
// "%2F" decodes to '/', all route and ".." checks apply to the decoded path.
bool Decode(std::string_view s, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Returns the decoded value of the first pair with that name. A name without '=' gives an empty
// value, and so does an absent name, so callers cannot tell the two apart.
std::string QueryValue(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t e = query.find('&', start);
    std::string_view pair =
        query.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string v;
      Decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &v);
      return v;
    }
    if (e == std::string_view::npos) break;
    start = e + 1;
  }
  return {};
}

// Highest hop count a /_/redirect/ path may ask for.
constexpr int kMaxHops = 100;
constexpr int kMaxStallMs = 600000;

// Decimal digits only, at most `max`; -1 otherwise.
int SmallNumber(std::string_view digits, int max) {
  if (digits.empty() || digits.size() > 9) return -1;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= max ? v : -1;
}

// Refuses any name containing "..", even "a..b.png", and any absolute name. The file is opened and
// then fstat'd through the same descriptor, and only regular files are served. The body is sent
// from the descriptor with its size as the length.
void ServeFile(const std::string& folder, const std::string& name, Response& res) {
  if (folder.empty() || name.empty() || name.find("..") != std::string::npos || name[0] == '/')
    return Html(res, 404, "not found");
  std::string path = folder + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return Html(res, 404, "not found");
  }
  res.status = 200;
  res.SetHeader("Content-Type", MimeByName(name));
  res.file = UniqueFd(fd);
  res.fileLength = static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Decodes the path once, then matches the special "/_/" routes in order; everything else is a file
// under pictureDir.
void Service::Pictures(const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return Html(res, 405, "method not allowed");
  res.headOnly = req.method == "HEAD";
  std::string path;
  if (!Decode(req.Path(), &path)) return Html(res, 400, "bad request");
  // Links and redirects point back at whatever host the client used, so each of several picture
  // ports refers to itself.
  std::string self = "http://" + req.Header("Host");
  if (path == "/_/404") return Html(res, 404, "not found");
  if (path == "/_/html") return Html(res, 200, "This is a page, not a picture");
  if (path.rfind("/_/redirect/", 0) == 0) {
    // /_/redirect/<n>/<name>: n more hops, then the file <name>.
    std::string rest = path.substr(12);
    std::size_t slash = rest.find('/');
    int n = slash == std::string::npos ? -1 : SmallNumber(rest.substr(0, slash), kMaxHops);
    if (n < 0) return Html(res, 404, "not found");
    std::string name = rest.substr(slash + 1);
    res.status = 302;
    res.SetHeader("Location", n > 0 ? self + "/_/redirect/" + std::to_string(n - 1) + "/" + name
                                    : self + "/" + name);
    res.body.clear();
    return;
  }
  if (path == "/_/redirect-to") {
    res.status = 302;
    // Redirects to whatever the url parameter holds; with no parameter, the Location header is
    // empty.
    res.SetHeader("Location", QueryValue(req.Query(), "url"));
    return;
  }
  if (path.rfind("/_/noreferer/", 0) == 0) {
    // Any Referer header refuses the file, even an empty one.
    if (req.HasHeader("Referer")) return Html(res, 403, "hot-linking refused");
    return ServeFile(config_.pictureDir, path.substr(13), res);
  }
  if (path.rfind("/_/referer/", 0) == 0) {
    // A guarded site: the file only to a Referer that begins with "from"
    // (default: this site's own address), as sites that refuse hot-linking do.
    std::string from = QueryValue(req.Query(), "from");
    if (from.empty()) from = self + "/";
    if (req.Header("Referer").rfind(from, 0) != 0) return Html(res, 403, "hot-linking refused");
    return ServeFile(config_.pictureDir, path.substr(11), res);
  }
  if (path == "/_/stall") {
    std::string ms = QueryValue(req.Query(), "ms");
    res.status = 200;
    res.SetHeader("Content-Type", "image/png");
    res.body = std::string(1000, 'x');
    // Defaults to 60000 ms when ms is absent, and allows at most kMaxStallMs; anything else gets a
    // 400.
    res.stallAfterHeadersMs = ms.empty() ? 60000 : SmallNumber(ms, kMaxStallMs);
    if (res.stallAfterHeadersMs < 0) return Html(res, 400, "bad request");
    return;
  }
  if (path == "/_/big" || path.rfind("/_/big/", 0) == 0) {
    // Up to 1 TiB: larger sizes, or anything but digits, are refused.
    std::uint64_t size = config_.bigSize;
    // A length over 7 means "/_/big/" followed by at least one character. Plain "/_/big" and
    // "/_/big/" both use bigSize. The 13-digit cap keeps stoull in range before the 1 TiB check.
    if (path.size() > 7) {
      const std::string digits = path.substr(7);
      if (digits.size() > 13 || digits.find_first_not_of("0123456789") != std::string::npos)
        return Html(res, 400, "bad request");
      size = std::stoull(digits);
      if (size > (1ULL << 40)) return Html(res, 400, "bad request");
    }
    res.status = 200;
    res.SetHeader("Content-Type", "image/png");
    res.noContentLength = QueryValue(req.Query(), "nolength") == "1";
    res.generatedLength = size;
    // The counters live in shared_ptrs because copies of the generator must share one state. Each
    // call yields up to 64 KiB of zero bytes, with the PNG signature over the first 8 bytes of the
    // first chunk, and returns false after the last one. A size of 100000 gives 65536 bytes, then
    // 34464 bytes. A size below 8 gets no signature.
    auto left = std::make_shared<std::uint64_t>(size);
    auto first = std::make_shared<bool>(true);
    res.generator = [left, first](std::string* chunk) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*left, 64 * 1024));
      chunk->assign(n, '\0');
      if (*first && n >= 8) chunk->replace(0, 8, "\x89PNG\r\n\x1a\n");
      *first = false;
      *left -= n;
      return *left > 0;
    };
    return;
  }
  // Anything left must be an absolute path; its leading '/' is dropped to form the file name.
  if (path.empty() || path[0] != '/') return Html(res, 400, "bad request");
  ServeFile(config_.pictureDir, path.substr(1), res);
}

}  // namespace pelorin::emulator
