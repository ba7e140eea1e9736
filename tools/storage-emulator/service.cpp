/*
 * Serves the upload, management, listing, download and control ports through one Handler per port,
 * built by HandlerFor. Each request gets an X-Reqid, may be replaced by a random fault drawn from
 * settings_ or by a scripted rule in faults_, and otherwise reaches Upload, Manage, List, Download
 * or Pictures. Uploads either stream a multipart form straight into a PendingObject, or build
 * blocks with mkblk and bput and assemble them with mkfile; both paths end in Finish, which
 * commits to the store and renders the reply. settings_, faults_, log_, random_ and the request
 * counter are shared by all connection threads under mu_, and Init must run before any handler is
 * used.
 */
#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "crypto.h"
#include "json.h"

namespace pelorin::emulator {

namespace {

// Bodies on the small paths are read whole into memory, so they are capped here.
constexpr std::size_t kSmallBodyLimit = 1 << 20;  // management, listing, make-file bodies
constexpr std::size_t kFieldLimit = 64 * 1024;    // a form field other than the file
constexpr std::size_t kMaxKey = 750;
// Seven days, in seconds; used only for the expired_at value in chunk replies.
constexpr std::int64_t kCtxLifetime = 7 * 24 * 3600;

std::int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The reply body is {"error":"<message>"}, with the message JSON-escaped.
void Error(Response& res, int status, std::string_view message) {
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.body = "{\"error\":" + json::Quote(message) + "}";
}

void Json(Response& res, std::string body) {
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  res.body = std::move(body);
}

// substr clamps, so a string shorter than the prefix just compares unequal.
bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Strict decimal: digits only, no sign, fits in 63 bits.
bool ParseDecimal(std::string_view s, std::uint64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// kMaxCount bounds rule counters and the seed; kMaxDelayMs is ten minutes.
constexpr int kMaxCount = 1000000000;
constexpr int kMaxDelayMs = 600000;

// The member `name` of a request's JSON object as an int in [lo, hi];
// `fallback` when absent. False when it is there but not a whole number in
// range (1e9999, 2.5, "3").
bool WholeNumber(const json::Value& object, std::string_view name, int lo, int hi, int* out) {
  const json::Value* v = object.Find(name);
  if (!v) return true;
  if (v->type != json::Value::Type::Number || !(v->number >= lo && v->number <= hi) ||
      v->number != static_cast<double>(static_cast<int>(v->number)))
    return false;
  *out = static_cast<int>(v->number);
  return true;
}

// The whole of a small body into *out. On failure fills `res`: a broken
// body gets no reply, one over kSmallBodyLimit gets 413.
bool ReadSmallBody(Body& body, std::string* out, Response& res) {
  if (body.ReadAll(out, kSmallBodyLimit)) return true;
  if (body.Broken()) {
    res.closeWithoutReply = true;
  } else {
    Error(res, 413, "body too large");
  }
  return false;
}

// Percent-decoding where unescaped bytes stand for themselves ('+' too).
bool PercentDecode(std::string_view s, std::string* out) {
  out->clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Keeps empty pieces: "a::b" gives three parts, and "" gives one empty part, so callers that index
// parts[0] always have it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t e = s.find(sep, start);
    parts.push_back(
        s.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start));
    if (e == std::string_view::npos) break;
    start = e + 1;
  }
  return parts;
}

// The extension of a key with its dot: after the last '.' of its last
// '/'-separated segment; empty when there is none.
std::string ExtensionOf(const std::string& key) {
  std::size_t slash = key.rfind('/');
  std::size_t dot = key.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return key.substr(dot);
}

// A buffer for body bytes, one per connection thread: the upload path never
// holds more than this of a body in memory.
char* ChunkBuffer(std::size_t* size) {
  constexpr std::size_t kSize = 1 << 20;
  thread_local std::unique_ptr<char[]> buf(new char[kSize]);
  *size = kSize;
  return buf.get();
}

// Reads multipart/form-data part by part, streaming each part's data.
class MultipartReader {
 public:
  MultipartReader(Body& body, const std::string& boundary)
      : body_(body), delim_("\r\n--" + boundary) {
    buf_ = "\r\n";  // so the first delimiter looks like every other one
  }
  // 1: a part begins (headers filled), 0: the closing delimiter, -1: broken.
  int NextPart(HeaderList* headers) {
    if (inData_ && !ReadData(nullptr)) return -1;
    if (!afterDelim_) {
      // Preamble: everything before the first delimiter.
      while (true) {
        std::size_t i = buf_.find(delim_);
        if (i != std::string::npos) {
          buf_.erase(0, i + delim_.size());
          break;
        }
        // Keeps the last delim_.size() bytes, so a delimiter split across two reads is still
        // found.
        if (buf_.size() > delim_.size()) buf_.erase(0, buf_.size() - delim_.size());
        if (!More()) return -1;
      }
      afterDelim_ = true;
    }
    // After a delimiter, "--" closes the form and CRLF starts a part; anything else is malformed.
    while (buf_.size() < 2)
      if (!More()) return -1;
    if (buf_.compare(0, 2, "--") == 0) return 0;
    if (buf_.compare(0, 2, "\r\n") != 0) return -1;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      // A part's header block may not exceed 16 KiB before its blank line is found.
      if (buf_.size() > 16 * 1024 || !More()) return -1;
    }
    // The view starts after the CRLF that followed the delimiter and keeps the CRLF that ends the
    // last header line, so every line splits off at its own CRLF.
    std::string_view head(buf_.data() + 2, end - 2 + 2);
    headers->clear();
    while (!head.empty()) {
      std::size_t e = head.find("\r\n");
      std::string_view line = head.substr(0, e);
      head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
      if (line.empty()) continue;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return -1;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // Drops the headers and the blank line, leaving buf_ at the first data byte.
    buf_.erase(0, end + 4);
    afterDelim_ = false;
    inData_ = true;
    return 1;
  }
  // Streams the current part's data to `sink` (nullptr: skip it). False when
  // the body is broken or the sink fails.
  bool ReadData(const std::function<bool(const char*, std::size_t)>& sink) {
    while (true) {
      std::size_t i = buf_.find(delim_);
      if (i != std::string::npos) {
        if (sink && i > 0 && !sink(buf_.data(), i)) return false;
        buf_.erase(0, i + delim_.size());
        inData_ = false;
        afterDelim_ = true;
        return true;
      }
      std::size_t keep = delim_.size() - 1;
      if (buf_.size() > keep) {
        std::size_t n = buf_.size() - keep;
        if (sink && !sink(buf_.data(), n)) return false;
        buf_.erase(0, n);
      }
      if (!More()) return false;
    }
  }

 private:
  // Returns false both at the end of the body and on a read error; callers tell these apart
  // through Body::Broken.
  bool More() {
    char tmp[64 * 1024];
    long n = body_.Read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  Body& body_;
  std::string delim_;
  std::string buf_;
  bool afterDelim_ = false;
  bool inData_ = false;
};

// Parameters of a Content-Disposition or Content-Type value: `a; b="c"`.
std::map<std::string, std::string> HeaderParams(std::string_view value, std::string* first) {
  std::map<std::string, std::string> params;
  std::size_t i = value.find(';');
  std::string_view head = value.substr(0, i);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  *first = std::string(head);
  while (i != std::string_view::npos) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    std::size_t semi = value.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string name(value.substr(i, eq - i));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string v;
    std::size_t j = eq + 1;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      i = value.find(';', j);
    } else {
      semi = value.find(';', j);
      v = std::string(
          value.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j));
      while (!v.empty() && v.back() == ' ') v.pop_back();
      i = semi;
    }
    params.emplace(std::move(name), std::move(v));
  }
  return params;
}

}  // namespace

// Needs at least one kind, each one of status, close or stall. Repeats are allowed and weight the
// random draw: status,status,close gives status two times in three.
bool ValidFaultKinds(const std::vector<std::string>& kinds) {
  if (kinds.empty()) return false;
  for (const auto& k : kinds)
    if (k != "status" && k != "close" && k != "stall") return false;
  return true;
}

// settings_ is a separate copy because the control port changes it at run time. The RNG is seeded
// so random faults repeat for a given seed. The download bucket defaults to the first bucket, and
// reqPrefix_ makes request ids differ between runs.
bool Service::Init(const Config& config, std::string* error) {
  config_ = config;
  settings_ = config.settings;
  random_.seed(settings_.faultSeed);
  if (config_.downloadBucket.empty() && !config_.buckets.empty())
    config_.downloadBucket = config_.buckets[0].first;
  std::vector<std::string> names;
  for (const auto& b : config_.buckets) names.push_back(b.first);
  reqPrefix_ = RandomId(6);
  return store_.Open(config_.dataDir, names, error);
}

// True only for an exact bucket and owner pair from the configuration.
bool Service::OwnsBucket(const std::string& accessKey, const std::string& bucket) const {
  for (const auto& b : config_.buckets)
    if (b.first == bucket && b.second == accessKey) return true;
  return false;
}

// --- Tokens -----------------------------------------------------------------

bool Service::CheckUploadToken(const std::string& token, Policy* policy, Response& res) {
  std::vector<std::string_view> parts = Split(token, ':');
  if (parts.size() != 3) return Error(res, 401, "bad token"), false;
  const std::string* secret = nullptr;
  // With duplicated access keys, the last account listed supplies the secret.
  for (const auto& a : config_.accounts)
    if (a.first == parts[0]) secret = &a.second;
  if (!secret) return Error(res, 401, "bad token"), false;
  if (UrlSafeBase64(HmacSha1(*secret, parts[2])) != parts[1])
    return Error(res, 401, "bad token"), false;
  std::string text;
  json::Value v;
  if (!UrlSafeBase64Decode(parts[2], &text) || !json::Parse(text, &v) ||
      v.type != json::Value::Type::Object)
    return Error(res, 400, "invalid put policy"), false;
  const json::Value* deadline = v.Find("deadline");
  if (!deadline || deadline->type != json::Value::Type::Number)
    return Error(res, 400, "invalid put policy"), false;
  if (deadline->number < static_cast<double>(NowSeconds()))
    return Error(res, 401, "token out of date"), false;
  const json::Value* scope = v.Find("scope");
  if (!scope || scope->type != json::Value::Type::String)
    return Error(res, 631, "no such bucket"), false;
  std::size_t colon = scope->text.find(':');
  policy->accessKey = std::string(parts[0]);
  policy->bucket = scope->text.substr(0, colon);
  policy->keyScoped = colon != std::string::npos;
  policy->key = policy->keyScoped ? scope->text.substr(colon + 1) : std::string();
  if (!OwnsBucket(policy->accessKey, policy->bucket))
    return Error(res, 631, "no such bucket"), false;
  const json::Value* rb = v.Find("returnBody");
  policy->hasReturnBody = rb && rb->type == json::Value::Type::String;
  if (policy->hasReturnBody) policy->returnBody = rb->text;
  return true;
}

namespace {
// The token of "UpToken <token>": exactly one blank after the word.
bool UploadTokenOf(const Request& req, std::string* token) {
  // "UpToken " with no token, or with a second blank, is refused.
  std::string auth = req.Header("Authorization");
  if (!StartsWith(auth, "UpToken ") || auth.size() == 8 || auth[8] == ' ') return false;
  *token = auth.substr(8);
  return true;
}
}  // namespace

// The signed data is the request target plus "\n", followed by the body only when the Content-Type
// is form-urlencoded. Returns the access key, or an empty string once res holds the 401.
std::string Service::CheckManageToken(const Request& req, const std::string& body, Response& res) {
  std::string auth = req.Header("Authorization");
  if (!StartsWith(auth, "QBox ")) return Error(res, 401, "bad token"), std::string();
  std::string_view cred = std::string_view(auth).substr(5);
  std::size_t colon = cred.find(':');
  if (colon == std::string_view::npos) return Error(res, 401, "bad token"), std::string();
  std::string ak(cred.substr(0, colon));
  std::string_view sign = cred.substr(colon + 1);
  const std::string* secret = nullptr;
  for (const auto& a : config_.accounts)
    if (a.first == ak) secret = &a.second;
  if (!secret) return Error(res, 401, "bad token"), std::string();
  std::string first;
  HeaderParams(req.Header("Content-Type"), &first);
  std::string data = req.target + "\n";
  if (EqualsNoCase(first, "application/x-www-form-urlencoded")) data += body;
  if (UrlSafeBase64(HmacSha1(*secret, data)) != sign)
    return Error(res, 401, "bad token"), std::string();
  return ak;
}

// --- Upload host -------------------------------------------------------------

void Service::Upload(const Request& req, Body& body, Response& res) {
  // The routes are / (form), /mkblk/<size>, /bput/<ctx>/<offset> and /mkfile/<size>/....
  std::string_view path = req.Path();
  bool post = req.method == "POST";
  if (path == "/") {
    if (!post) return Error(res, 405, "method not allowed");
    return FormUpload(req, body, res);
  }
  if (StartsWith(path, "/mkblk/") && path.find('/', 7) == std::string_view::npos) {
    if (!post) return Error(res, 405, "method not allowed");
    return MakeBlock(req, body, res);
  }
  // Exactly two segments after "/bput/": the ctx and the offset.
  if (StartsWith(path, "/bput/") && Split(path.substr(6), '/').size() == 2) {
    if (!post) return Error(res, 405, "method not allowed");
    return PutChunk(req, body, res);
  }
  if (StartsWith(path, "/mkfile/")) {
    if (!post) return Error(res, 405, "method not allowed");
    return MakeFile(req, body, res);
  }
  Error(res, 404, "not found");
}

void Service::ChunkReply(const std::string& ctx, const CtxInfo& info, std::uint32_t crc,
                         Response& res) {
  // offset is the number of bytes the block holds so far; expired_at is now plus kCtxLifetime.
  Json(res, "{\"ctx\":\"" + ctx + "\",\"checksum\":\"" + UrlSafeBase64(info.digest) +
                "\",\"crc32\":" + std::to_string(crc) +
                ",\"offset\":" + std::to_string(info.offset) + ",\"host\":\"http://" + uploadHost_ +
                "\",\"expired_at\":" + std::to_string(NowSeconds() + kCtxLifetime) + "}");
}

namespace {
// Streams the body onto the block. Returns 1 when done, 0 when the body is
// longer than `room`, -1 when the body broke or the disk failed.
int StreamToBlock(Store& store, Block& block, Body& body, std::uint64_t room, std::uint32_t* crc) {
  UniqueFd fd = store.OpenBlock(block);
  if (!fd) return -1;
  std::size_t cap = 0;
  char* buf = ChunkBuffer(&cap);
  std::uint64_t got = 0;
  while (true) {
    long n = body.Read(buf, cap);
    if (n < 0) return -1;
    if (n == 0) return 1;
    got += static_cast<std::uint64_t>(n);
    if (got > room) return 0;
    *crc = Crc32(*crc, buf, static_cast<std::size_t>(n));
    if (!store.Append(block, fd.get(), buf, static_cast<std::size_t>(n))) return -1;
  }
}
}  // namespace

// The block size in the path must be between 1 and kBlockSize. A Content-Length must be between 1
// and that size, while a chunked body is held to the size by StreamToBlock. An empty chunked body
// ends as an invalid block size.
void Service::MakeBlock(const Request& req, Body& body, Response& res) {
  std::string token;
  Policy policy;
  if (!UploadTokenOf(req, &token)) return Error(res, 401, "bad token");
  if (!CheckUploadToken(token, &policy, res)) return;
  std::uint64_t blockSize = 0;
  if (!ParseDecimal(req.Path().substr(7), &blockSize) || blockSize < 1 || blockSize > kBlockSize ||
      (body.Length() && (*body.Length() == 0 || *body.Length() > blockSize)))
    return Error(res, 400, "invalid block size");
  std::shared_ptr<Block> block = store_.NewBlock(blockSize);
  if (!block) return Error(res, 599, "cannot create block");
  // The block's lock is held for the whole stream, so no bput can reach the block before its first
  // chunk is in place.
  std::lock_guard<std::mutex> lock(block->mu);
  std::uint32_t crc = 0;
  int r = StreamToBlock(store_, *block, body, blockSize, &crc);
  if (r < 0) {
    if (body.Broken())
      res.closeWithoutReply = true;
    else
      Error(res, 599, "cannot write block");
    return;
  }
  if (r == 0 || block->received == 0) return Error(res, 400, "invalid block size");
  // Each reply gets a new ctx, which is looked up again at once for its digest and offset.
  std::string ctx = store_.IssueCtx(block);
  ChunkReply(ctx, *store_.FindCtx(ctx), crc, res);
}

// The offset in the path must equal the bytes already received, so chunks append strictly in
// order. A 4 MiB block holding 1 MiB accepts only offset 1048576, with 3145728 bytes of room.
void Service::PutChunk(const Request& req, Body& body, Response& res) {
  std::string token;
  Policy policy;
  if (!UploadTokenOf(req, &token)) return Error(res, 401, "bad token");
  if (!CheckUploadToken(token, &policy, res)) return;
  std::vector<std::string_view> parts = Split(req.Path().substr(6), '/');
  std::optional<CtxInfo> info = store_.FindCtx(std::string(parts[0]));
  if (!info) return Error(res, 701, "invalid ctx");
  Block& block = *info->block;
  // Serialises concurrent bput requests on one block, so received and the file stay consistent.
  std::lock_guard<std::mutex> lock(block.mu);
  std::uint64_t offset = 0;
  if (!ParseDecimal(parts[1], &offset) || offset != block.received || offset > block.declared)
    return Error(res, 400, "invalid offset");
  std::uint64_t room = block.declared - block.received;
  if (body.Length() && (*body.Length() == 0 || *body.Length() > room))
    return Error(res, 400, "invalid block size");
  std::uint32_t crc = 0;
  std::uint64_t before = block.received;
  int r = StreamToBlock(store_, block, body, room, &crc);
  if (r < 0) {
    if (body.Broken())
      res.closeWithoutReply = true;
    else
      Error(res, 599, "cannot write block");
    return;
  }
  // A chunked body that overflowed has been partly appended; such a block
  // cannot be completed any more, which is what the client gets told.
  if (r == 0 || block.received == before) return Error(res, 400, "invalid block size");
  std::string ctx = store_.IssueCtx(info->block);
  ChunkReply(ctx, *store_.FindCtx(ctx), crc, res);
}

// The path is /mkfile/<size>, followed by name and URL-safe-base64 value pairs; the body lists
// ctxs separated by commas. Every block must be complete, all but the last exactly kBlockSize
// long, and their total must equal <size>.
void Service::MakeFile(const Request& req, Body& body, Response& res) {
  std::string token;
  Policy policy;
  if (!UploadTokenOf(req, &token)) return Error(res, 401, "bad token");
  if (!CheckUploadToken(token, &policy, res)) return;
  std::vector<std::string_view> segs = Split(req.Path().substr(8), '/');
  std::uint64_t fileSize = 0;
  if (!ParseDecimal(segs[0], &fileSize)) return Error(res, 400, "invalid file size");
  // An odd count means the size plus whole name and value pairs.
  if (segs.size() % 2 != 1) return Error(res, 400, "bad request");
  bool keyGiven = false;
  std::string key, fname, mimeType;
  std::vector<std::pair<std::string, std::string>> vars;
  for (std::size_t i = 1; i + 1 < segs.size(); i += 2) {
    std::string value;
    if (!UrlSafeBase64Decode(segs[i + 1], &value)) return Error(res, 400, "bad request");
    if (segs[i] == "key") {
      // The first key wins; a repeated fname or mimeType takes the last value.
      if (!keyGiven) key = value;
      keyGiven = true;
    } else if (segs[i] == "fname") {
      fname = value;
    } else if (segs[i] == "mimeType") {
      mimeType = value;
    } else if (StartsWith(segs[i], "x:")) {
      vars.emplace_back(std::string(segs[i]), value);
    }
  }
  // A declared length is checked first, so an oversized body is never read at all.
  if (body.Length() && *body.Length() > kSmallBodyLimit) return Error(res, 413, "body too large");
  std::string list;
  if (!ReadSmallBody(body, &list, res)) return;
  std::vector<CtxInfo> blocks;
  // An empty list means no blocks, and a total of 0, so only a file size of 0 is accepted, which
  // makes an empty object.
  if (!list.empty()) {
    for (std::string_view ctx : Split(list, ',')) {
      std::optional<CtxInfo> info = store_.FindCtx(std::string(ctx));
      if (!info) return Error(res, 701, "invalid ctx");
      blocks.push_back(*info);
    }
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const CtxInfo& b = blocks[i];
    if (b.offset != b.block->declared || (i + 1 < blocks.size() && b.offset != kBlockSize))
      return Error(res, 400, "invalid file size");
    total += b.offset;
  }
  if (total != fileSize) return Error(res, 400, "invalid file size");

  std::string digests;
  for (const auto& b : blocks) digests += b.digest;
  ObjectMeta meta;
  meta.hash = EtagFromBlockDigests(digests, blocks.size());
  meta.size = total;
  if (mimeType.empty()) {
    std::string head;
    if (!blocks.empty()) {
      // Up to the first 512 bytes of the first block are sniffed; if the read fails, an empty head
      // is sniffed instead.
      head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(512, blocks[0].offset)));
      int fd = ::open(blocks[0].block->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ssize_t n = ::pread(fd, head.data(), head.size(), 0);
        head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        ::close(fd);
      }
    }
    mimeType = SniffMime(head);
  }
  meta.mimeType = mimeType;
  // Without a key, the object is stored under its own hash.
  if (!keyGiven) key = meta.hash;
  // The object is assembled only after the scope allows the key.
  PendingObject pending;
  // The key checks come before BeginObject and the block copies, so a refused key costs no
  // copying.
  if (key.empty() || key.size() > kMaxKey) return Error(res, 400, "invalid key");
  if (policy.keyScoped && key != policy.key) return Error(res, 403, "key doesn't match with scope");
  if (!store_.BeginObject(policy.bucket, &pending)) return Error(res, 599, "cannot store");
  for (const auto& b : blocks)
    if (!store_.CopyBlock(*b.block, b.offset, &pending)) return Error(res, 599, "cannot store");
  Finish(policy, key, keyGiven, &pending, std::move(meta), fname, vars, res);
}

// Fields must come before the "file" part, and the token is checked as the file part begins. The
// file streams into the pending object while the ETag is built on the fly, held to maxFormSize
// both as a declared Content-Length and as counted bytes.
void Service::FormUpload(const Request& req, Body& body, Response& res) {
  std::string type;
  auto params = HeaderParams(req.Header("Content-Type"), &type);
  // params["boundary"] inserts an empty value when the parameter is missing, so a missing boundary
  // and an empty one are both refused.
  if (!EqualsNoCase(type, "multipart/form-data") || params["boundary"].empty())
    return Error(res, 400, "bad request");
  if (body.Length() && *body.Length() > config_.maxFormSize)
    return Error(res, 413, "body too large");
  MultipartReader reader(body, params["boundary"]);
  std::map<std::string, std::string> fields;
  std::vector<std::pair<std::string, std::string>> vars;
  bool fileSeen = false;
  bool authorised = false;
  Policy policy;
  PendingObject pending;
  EtagBuilder etag;
  std::string fname, partType;
  auto broken = [&] {
    if (body.Broken())
      res.closeWithoutReply = true;
    else
      Error(res, 400, "bad request");
  };
  auto authorise = [&]() -> bool {
    auto t = fields.find("token");
    if (t == fields.end()) return Error(res, 401, "bad token"), false;
    return CheckUploadToken(t->second, &policy, res);
  };
  while (true) {
    HeaderList headers;
    int r = reader.NextPart(&headers);
    if (r < 0) return broken();
    if (r == 0) break;
    std::string disposition, ptype;
    std::map<std::string, std::string> dp;
    for (const auto& h : headers) {
      if (EqualsNoCase(h.first, "Content-Disposition") && disposition.empty()) {
        dp = HeaderParams(h.second, &disposition);
      } else if (EqualsNoCase(h.first, "Content-Type") && ptype.empty()) {
        ptype = h.second;
      }
    }
    auto name = dp.find("name");
    if (name == dp.end()) return Error(res, 400, "bad request");
    // A part after the file is refused, even another field.
    if (fileSeen) return Error(res, 400, "bad request");  // every field comes before the file
    if (name->second == "file") {
      // The token must come before the file: nothing is stored unauthorised.
      if (!authorise()) return;
      authorised = true;
      fileSeen = true;
      fname = dp.count("filename") ? dp["filename"] : std::string();
      partType = ptype;
      if (!store_.BeginObject(policy.bucket, &pending)) return Error(res, 599, "cannot store");
      std::uint64_t limit = config_.maxFormSize;
      bool tooLarge = false;
      bool ok = reader.ReadData([&](const char* data, std::size_t size) {
        // tooLarge is what tells this 413 apart from a broken read, since both make ReadData
        // return false.
        if (etag.Size() + size > limit) return tooLarge = true, false;
        etag.Update(data, size);
        return pending.Write(data, size);
      });
      if (tooLarge) return Error(res, 413, "body too large");
      if (!ok) return broken();
    } else {
      std::string value;
      bool ok = reader.ReadData([&](const char* data, std::size_t size) {
        // An oversized ordinary field makes ReadData fail, which gives a 400, not a 413.
        if (value.size() + size > kFieldLimit) return false;
        value.append(data, size);
        return true;
      });
      if (!ok) return broken();
      if (StartsWith(name->second, "x:")) vars.emplace_back(name->second, value);
      // fields keeps the first of duplicate names, while vars collects every x: field.
      fields.emplace(name->second, std::move(value));
    }
  }
  // Without a file part, the token is still checked first, so a missing token gives 401 and a
  // valid one gives "file is missing".
  if (!authorised) {
    if (!authorise()) return;
    return Error(res, 400, "file is missing");
  }
  ObjectMeta meta;
  meta.hash = etag.Etag();
  meta.size = etag.Size();
  std::string given = partType;
  std::string first;
  HeaderParams(given, &first);
  // The part's own Content-Type is used without its parameters, so "image/png; q=1" gives
  // image/png. An empty, octet-stream or multipart type makes the server sniff the content
  // instead.
  bool typeGiven = !first.empty() && !EqualsNoCase(first, "application/octet-stream") &&
                   !StartsWith(first, "multipart/") && !StartsWith(first, "Multipart/");
  meta.mimeType = typeGiven ? first : SniffMime(etag.Head());
  auto k = fields.find("key");
  bool keyGiven = k != fields.end();
  std::string key = keyGiven ? k->second : meta.hash;
  if (key.empty() || key.size() > kMaxKey) return Error(res, 400, "invalid key");
  if (policy.keyScoped && key != policy.key) return Error(res, 403, "key doesn't match with scope");
  Finish(policy, key, keyGiven, &pending, std::move(meta), fname, vars, res);
}

// Commit is told whether the scope names only a bucket. meta is copied first because it is moved
// into Commit while the reply still needs it.
void Service::Finish(const Policy& policy, const std::string& key, bool /*keyGiven*/,
                     PendingObject* pending, ObjectMeta meta, const std::string& fname,
                     const std::vector<std::pair<std::string, std::string>>& vars, Response& res) {
  meta.key = key;
  meta.putTime = NowPutTime();
  ObjectMeta stored = meta;
  PutResult r = store_.Commit(policy.bucket, pending, std::move(meta), !policy.keyScoped);
  if (r == PutResult::Exists) return Error(res, 614, "file exists");
  if (r == PutResult::Failed) return Error(res, 599, "cannot store");
  if (!policy.hasReturnBody) {
    return Json(
        res, "{\"hash\":" + json::Quote(stored.hash) + ",\"key\":" + json::Quote(stored.key) + "}");
  }
  std::map<std::string, std::string> values = {{"key", stored.key},
                                               {"etag", stored.hash},
                                               {"fname", fname},
                                               {"fsize", std::to_string(stored.size)},
                                               {"mimeType", stored.mimeType},
                                               {"bucket", policy.bucket},
                                               {"ext", ExtensionOf(stored.key)}};
  for (const auto& v : vars) values.emplace(v.first, v.second);
  const std::string& t = policy.returnBody;
  std::string out;
  // Each $(name) that matches a value is replaced by that value, JSON-escaped; an unknown name or
  // an unclosed "$(" is copied literally. With the key a"b and a size of 12,
  // {"k":"$(key)","s":$(fsize)} becomes {"k":"a\"b","s":12}.
  for (std::size_t i = 0; i < t.size();) {
    if (t.compare(i, 2, "$(") == 0) {
      std::size_t close = t.find(')', i + 2);
      if (close != std::string::npos) {
        auto it = values.find(t.substr(i + 2, close - i - 2));
        if (it != values.end()) {
          out += json::Escape(it->second);
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(t[i++]);
  }
  Json(res, std::move(out));
}

// --- Management and listing ----------------------------------------------------

void Service::Manage(const Request& req, Body& body, Response& res) {
  std::string_view path = req.Path();
  if (!StartsWith(path, "/delete/")) return Error(res, 404, "not found");
  if (req.method != "POST") return Error(res, 405, "method not allowed");
  std::string data;
  if (!ReadSmallBody(body, &data, res)) return;
  std::string ak = CheckManageToken(req, data, res);
  if (ak.empty()) return;
  std::string entry;
  if (!UrlSafeBase64Decode(path.substr(8), &entry)) return Error(res, 400, "bad request");
  std::size_t colon = entry.find(':');
  if (colon == std::string::npos) return Error(res, 400, "bad request");
  std::string bucket = entry.substr(0, colon);
  if (!OwnsBucket(ak, bucket)) return Error(res, 631, "no such bucket");
  if (!store_.Remove(bucket, entry.substr(colon + 1)))
    return Error(res, 612, "no such file or directory");
  res.status = 200;
  res.body.clear();
}

// limit defaults to 1000, and 0 also means 1000. A marker of "K<key>" resumes after that key,
// while "P<prefix>" also skips keys under that prefix. With a delimiter, keys are grouped into
// commonPrefixes, and each prefix counts toward the limit like an item.
void Service::List(const Request& req, Body& body, Response& res) {
  if (req.Path() != "/list") return Error(res, 404, "not found");
  if (req.method != "POST" && req.method != "GET") return Error(res, 405, "method not allowed");
  std::string data;
  if (!ReadSmallBody(body, &data, res)) return;
  std::string ak = CheckManageToken(req, data, res);
  if (ak.empty()) return;
  std::map<std::string, std::string> q;
  if (!req.Query().empty()) {
    for (std::string_view pair : Split(req.Query(), '&')) {
      std::size_t eq = pair.find('=');
      std::string name, value;
      if (!PercentDecode(pair.substr(0, eq), &name) ||
          !PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                         &value))
        return Error(res, 400, "bad request");
      q.emplace(std::move(name), std::move(value));  // the first of a name counts
    }
  }
  const std::string bucket = q["bucket"];
  if (!OwnsBucket(ak, bucket)) return Error(res, 631, "no such bucket");
  std::uint64_t limit = 1000;
  if (!q["limit"].empty()) {
    if (!ParseDecimal(q["limit"], &limit) || limit > 1000) return Error(res, 400, "invalid limit");
    if (limit == 0) limit = 1000;
  }
  const std::string prefix = q["prefix"];
  const std::string delimiter = q["delimiter"];
  std::string after, skip;
  if (!q["marker"].empty()) {
    std::string m;
    if (!UrlSafeBase64Decode(q["marker"], &m) || m.empty() || (m[0] != 'K' && m[0] != 'P'))
      return Error(res, 400, "invalid marker");
    after = m.substr(1);
    if (m[0] == 'P') skip = after;
  }
  std::string items, prefixes, last, lastCommon;
  std::uint64_t count = 0;
  bool more = false;
  store_.Scan(bucket, after, prefix, [&](const ObjectMeta& m) {
    if (!skip.empty() && StartsWith(m.key, skip)) return true;
    if (!delimiter.empty()) {
      // The search starts after the prefix, so a delimiter inside the prefix itself does not form
      // a group. With prefix "a/" and delimiter "/", a/x/1 and a/x/2 give a/x/, while a/y stays an
      // item.
      std::size_t pos = m.key.find(delimiter, prefix.size());
      if (pos != std::string::npos) {
        std::string cp = m.key.substr(0, pos + delimiter.size());
        // A repeat of the last common prefix is skipped without counting.
        if (cp == lastCommon) return true;
        // The limit is reached only when one more entry would be added; scanning stops and a
        // marker is returned.
        if (count == limit) return more = true, false;
        prefixes += (prefixes.empty() ? "" : ",") + json::Quote(cp);
        lastCommon = cp;
        last = "P" + cp;
        ++count;
        return true;
      }
    }
    if (count == limit) return more = true, false;
    items += std::string(items.empty() ? "" : ",") + "{\"key\":" + json::Quote(m.key) +
             ",\"hash\":" + json::Quote(m.hash) + ",\"fsize\":" + std::to_string(m.size) +
             ",\"mimeType\":" + json::Quote(m.mimeType) +
             ",\"putTime\":" + std::to_string(m.putTime) + ",\"type\":0}";
    last = "K" + m.key;
    ++count;
    return true;
  });
  std::string out = "{";
  // A marker appears only when more entries remain; it encodes the kind and the name of the last
  // entry.
  if (more) out += "\"marker\":\"" + UrlSafeBase64(last) + "\",";
  out += "\"commonPrefixes\":[" + prefixes + "],\"items\":[" + items + "]}";
  Json(res, std::move(out));
}

// --- Public download domain ----------------------------------------------------

void Service::Download(const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return Error(res, 405, "method not allowed");
  std::string_view path = req.Path();
  std::string key;
  if (!StartsWith(path, "/") || !PercentDecode(path.substr(1), &key))
    return Error(res, 400, "bad request");
  UniqueFd fd;
  std::optional<ObjectMeta> meta = store_.Open(config_.downloadBucket, key, &fd);
  if (!meta) return Error(res, 404, "not found");
  res.status = 200;
  res.SetHeader("Content-Type", meta->mimeType);
  res.SetHeader("ETag", "\"" + meta->hash + "\"");
  res.file = std::move(fd);
  res.fileOffset = 0;
  res.fileLength = meta->size;
  res.headOnly = req.method == "HEAD";
}

// --- Control, faults, log --------------------------------------------------------

std::string Service::KindOf(const Request& req) const {
  if (req.server == "upload") {
    std::string_view p = req.Path();
    if (StartsWith(p, "/mkblk/")) return "mkblk";
    if (StartsWith(p, "/bput/")) return "bput";
    if (StartsWith(p, "/mkfile/")) return "mkfile";
    if (p == "/") return "form";
    return "upload";
  }
  if (req.server == "manage") return "delete";
  return req.server;
}

// Every matching rule counts the request. A rule fires on matches nth to nth + times - 1, or on
// every match from nth on when times is 0. With nth 2 and times 1, only the second match fires.
// The first firing rule wins, and each counter stops at 2 * kMaxCount, well below the int limit.
bool Service::TakeFault(const Request& req, FaultRule* fault) {
  std::string kind = KindOf(req);
  std::lock_guard<std::mutex> lock(mu_);
  bool found = false;
  for (auto& f : faults_) {
    if (!(f.kind == "any" || f.kind == kind || (f.kind == "upload" && req.server == "upload")))
      continue;
    if (f.seen < kMaxCount * 2) ++f.seen;
    if (!found && f.seen >= f.nth && (f.times == 0 || f.seen < f.nth + f.times)) {
      *fault = f;
      found = true;
    }
  }
  return found;
}

// Also returns the current latency and stall time under the same lock. The RNG is drawn only when
// the rate is above 0, so the fault sequence follows from the seed and the requests served while
// faults are on.
std::string Service::DrawRandomFault(int* latencyMs, int* stallMs) {
  std::lock_guard<std::mutex> lock(mu_);
  *latencyMs = settings_.latencyMs;
  *stallMs = settings_.stallMs;
  if (settings_.faultRate <= 0) return "";
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  if (u >= settings_.faultRate) return "";
  auto pick = std::uniform_int_distribution<std::size_t>(0, settings_.faultKinds.size() - 1);
  return settings_.faultKinds[pick(random_)];
}

// A POST is validated into a copy and stored only when every field passes, so one bad field
// changes nothing. The RNG is reseeded only when faultSeed is given. Both GET and a successful
// POST reply with the settings now in force; %.17g prints the rate so it reads back as the same
// double.
void Service::ControlSettings(const std::string& method, const std::string& data, Response& res) {
  if (method == "POST") {
    json::Value v;
    if (!json::Parse(data, &v) || v.type != json::Value::Type::Object)
      return Error(res, 400, "bad settings");
    std::lock_guard<std::mutex> lock(mu_);
    Settings s = settings_;
    int seed = -1;
    if (!WholeNumber(v, "latencyMs", 0, kMaxDelayMs, &s.latencyMs) ||
        !WholeNumber(v, "stallMs", 0, kMaxDelayMs, &s.stallMs) ||
        !WholeNumber(v, "faultSeed", 0, kMaxCount, &seed))
      return Error(res, 400, "bad settings");
    if (const json::Value* rate = v.Find("faultRate")) {
      if (rate->type != json::Value::Type::Number || !(rate->number >= 0 && rate->number <= 1))
        return Error(res, 400, "bad settings");
      s.faultRate = rate->number;
    }
    if (const json::Value* kinds = v.Find("faultKinds")) {
      if (kinds->type != json::Value::Type::Array) return Error(res, 400, "bad settings");
      s.faultKinds.clear();
      for (const auto& k : kinds->items) {
        if (k.type != json::Value::Type::String) return Error(res, 400, "bad settings");
        s.faultKinds.push_back(k.text);
      }
      if (!ValidFaultKinds(s.faultKinds)) return Error(res, 400, "bad settings");
    }
    if (seed >= 0) {
      s.faultSeed = static_cast<std::uint32_t>(seed);
      random_.seed(s.faultSeed);
    }
    settings_ = s;
  } else if (method != "GET") {
    return Error(res, 405, "method not allowed");
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::string kinds;
  for (const auto& k : settings_.faultKinds) kinds += (kinds.empty() ? "" : ",") + json::Quote(k);
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.17g", settings_.faultRate);
  Json(res, "{\"latencyMs\":" + std::to_string(settings_.latencyMs) + ",\"faultRate\":" + rate +
                ",\"faultKinds\":[" + kinds +
                "],\"faultSeed\":" + std::to_string(settings_.faultSeed) +
                ",\"stallMs\":" + std::to_string(settings_.stallMs) + "}");
}

// The body is read before routing, so every control route is held to the small body limit.
void Service::Control(const Request& req, Body& body, Response& res) {
  std::string_view path = req.Path();
  std::string data;
  if (!ReadSmallBody(body, &data, res)) return;
  if (path == "/requests" && req.method == "GET") {
    std::lock_guard<std::mutex> lock(mu_);
    res.SetHeader("Content-Type", "application/x-ndjson");
    // Newline-delimited JSON, one request record per line, oldest first.
    for (const auto& line : log_) res.body += line + "\n";
    return;
  }
  if (path == "/requests" && req.method == "DELETE") {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
    return;
  }
  if (path == "/faults" && req.method == "POST") {
    json::Value v;
    if (!json::Parse(data, &v) || v.type != json::Value::Type::Object)
      return Error(res, 400, "bad fault");
    FaultRule f;
    f.kind = v.StringOr("kind", "any");
    f.action = v.StringOr("action", "status");
    f.body = v.StringOr("body", "{\"error\":\"injected fault\"}");
    if (!WholeNumber(v, "nth", 1, kMaxCount, &f.nth) ||
        !WholeNumber(v, "times", 0, kMaxCount, &f.times) ||
        !WholeNumber(v, "status", 100, 999, &f.status) ||
        !WholeNumber(v, "delayMs", 0, kMaxDelayMs, &f.delayMs))
      return Error(res, 400, "bad fault");
    static const char* kKinds[] = {"mkblk", "bput",     "mkfile",   "form",   "delete",
                                   "list",  "download", "pictures", "upload", "any"};
    bool kindOk = false;
    for (const char* k : kKinds) kindOk = kindOk || f.kind == k;
    bool actionOk =
        f.action == "status" || f.action == "close" || f.action == "delay" || f.action == "notjson";
    if (!kindOk || !actionOk) return Error(res, 400, "bad fault");
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(std::move(f));
    return;
  }
  if (path == "/faults" && req.method == "DELETE") {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
    return;
  }
  if (path == "/reset" && req.method == "POST") {
    // The store is cleared before mu_ is taken; faults and the log are cleared together under it.
    store_.Clear();
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
    log_.clear();
    return;
  }
  if (path == "/health") {
    res.body = "ok\n";
    return;
  }
  if (path == "/settings") return ControlSettings(req.method, data, res);
  Error(res, 404, "not found");
}

// The control port skips the random faults, the latency and the scripted rules alone. A random
// "stall" closes without a reply after stallMs, and latency is added on top of any delay already
// set.
Handler Service::HandlerFor(const std::string& name) {
  return [this, name](const Request& req, Body& body, Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      char id[32];
      std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(++reqCounter_));
      res.SetHeader("X-Reqid", reqPrefix_ + id);
    }
    if (name == "control") return Control(req, body, res);
    int latencyMs = 0, stallMs = 0;
    const std::string randomFault = DrawRandomFault(&latencyMs, &stallMs);
    if (randomFault == "status") {
      Error(res, 599, "injected fault");
    } else if (randomFault == "close") {
      res.closeWithoutReply = true;
    } else if (randomFault == "stall") {
      res.closeWithoutReply = true;
      res.delayMs = stallMs;
    } else {
      Serve(name, req, body, res);
    }
    res.delayMs += latencyMs;
  };
}

// The close, status and notjson actions replace the reply outright. Any other action, such as
// delay, serves the request normally and then sets the delay to the rule's delayMs.
void Service::Serve(const std::string& name, const Request& req, Body& body, Response& res) {
  FaultRule fault;
  bool faulted = TakeFault(req, &fault);
  if (faulted && fault.action == "close") {
    res.closeWithoutReply = true;
    return;
  }
  if (faulted && fault.action == "status") {
    res.status = fault.status;
    res.SetHeader("Content-Type", "application/json");
    res.body = fault.body;
    return;
  }
  if (faulted && fault.action == "notjson") {
    res.status = 200;
    res.SetHeader("Content-Type", "text/html");
    res.body = "<html><body>Service temporarily unavailable</body></html>";
    return;
  }
  if (name == "upload")
    Upload(req, body, res);
  else if (name == "manage")
    Manage(req, body, res);
  else if (name == "list")
    List(req, body, res);
  else if (name == "download")
    Download(req, res);
  else if (name == "pictures")
    Pictures(req, res);
  if (faulted) res.delayMs = fault.delayMs;
}

// Control requests are not logged. Each line records the port, method, target, headers as "Name:
// value" strings, body length and status. The file is reopened for each line under mu_, so lines
// from different threads never interleave, and the in-memory log drops its oldest lines beyond
// logCapacity.
LogHook Service::Logger() {
  return [this](const Request& req, std::uint64_t bodyBytes, int status) {
    if (req.server == "control") return;
    std::string line = "{\"server\":" + json::Quote(req.server) +
                       ",\"method\":" + json::Quote(req.method) +
                       ",\"target\":" + json::Quote(req.target) + ",\"headers\":[";
    for (std::size_t i = 0; i < req.headers.size(); ++i) {
      if (i) line += ",";
      line += json::Quote(req.headers[i].first + ": " + req.headers[i].second);
    }
    line += "],\"bodyLength\":" + std::to_string(bodyBytes) +
            ",\"status\":" + std::to_string(status) + "}";
    std::lock_guard<std::mutex> lock(mu_);
    if (!config_.requestLogFile.empty()) {
      std::ofstream out(config_.requestLogFile, std::ios::app | std::ios::binary);
      out << line << "\n";
    }
    log_.push_back(std::move(line));
    while (log_.size() > config_.logCapacity) log_.pop_front();
  };
}

}  // namespace pelorin::emulator
