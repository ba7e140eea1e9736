/*
 * Keeps each bucket's objects as files holding content, a JSON metadata trailer and a 16-hex-digit
 * trailer length, plus an in-memory index (bucket → key → metadata) that Open rebuilds from those
 * trailers. A new object is written through a PendingObject into a "tmp-" file, then Commit
 * appends the trailer and renames it into place. Blocks are files under blocks/ that chunks are
 * appended to; each ctx records a block's length and SHA-1 at one moment, and CopyBlock copies a
 * block's prefix into a pending object. mu_ guards the index and ctx maps, while commitMu_
 * serialises Commit, Open, Remove and Clear; where both are held, commitMu_ is taken first.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "json.h"

namespace fs = std::filesystem;

namespace pelorin::emulator {

namespace {

// Two lowercase digits per byte, high nibble first; e.g. byte 0xA7 becomes "a7".
std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 15]);
  }
  return out;
}

// Retries on EINTR; a zero-byte or failed write returns false, possibly after part of the data was
// written.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads at `offset` without moving the file position; reaching end of file before `size` bytes (n
// == 0) returns false.
bool PreadAll(int fd, char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// The key is URL-safe base64 so raw key bytes survive inside JSON; ReadMeta parses this exact
// shape.
std::string MetaJson(const ObjectMeta& m) {
  return "{\"key\":\"" + UrlSafeBase64(m.key) + "\",\"hash\":" + json::Quote(m.hash) +
         ",\"fsize\":" + std::to_string(m.size) + ",\"mimeType\":" + json::Quote(m.mimeType) +
         ",\"putTime\":" + std::to_string(m.putTime) + "}";
}

// Reads the metadata trailer of an object file.
bool ReadMeta(int fd, ObjectMeta* m) {
  // A file shorter than 16 bytes cannot even hold the length digits.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 16) return false;
  char lenHex[17] = {};
  if (!PreadAll(fd, lenHex, 16, st.st_size - 16)) return false;
  char* end = nullptr;
  unsigned long long len = std::strtoull(lenHex, &end, 16);
  // The length must be exactly 16 hex digits, at most 1 MiB, and fit in the file. E.g. a 1000-byte
  // file with length 0x50 (80) holds its JSON at bytes 904..983.
  if (end != lenHex + 16 || len > 1 << 20 || static_cast<long long>(len) + 16 > st.st_size) return false;
  std::string text(len, '\0');
  if (!PreadAll(fd, text.data(), len, st.st_size - 16 - static_cast<off_t>(len))) return false;
  json::Value v;
  if (!json::Parse(text, &v) || !UrlSafeBase64Decode(v.StringOr("key", ""), &m->key)) return false;
  m->hash = v.StringOr("hash", "");
  m->size = static_cast<std::uint64_t>(v.NumberOr("fsize", -1));
  m->mimeType = v.StringOr("mimeType", "");
  m->putTime = static_cast<std::int64_t>(v.NumberOr("putTime", 0));
  // Content size + JSON length + 16 must equal the file size: in the example above, fsize must be
  // 904.
  return m->size + len + 16 == static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::int64_t NowPutTime() {
  using namespace std::chrono;
  // Nanoseconds since 1970 divided by 100, matching ObjectMeta::putTime.
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

// Keeps the first 512 bytes for SniffMime and hashes the data in kBlockSize (4 MiB) blocks. Each
// full block's digest is appended to digests_ and the Sha1 is dropped, so the next one starts only
// when more bytes arrive; e.g. a 5 MiB update closes one block and leaves 1 MiB in block_.
void EtagBuilder::Update(const char* data, std::size_t size) {
  if (head_.size() < 512) head_.append(data, std::min<std::size_t>(size, 512 - head_.size()));
  size_ += size;
  while (size > 0) {
    if (!block_) {
      block_ = std::make_unique<Sha1>();
      inBlock_ = 0;
    }
    // The lesser of the data left and the room left in the current block.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, kBlockSize - inBlock_));
    block_->Update(data, take);
    inBlock_ += take;
    data += take;
    size -= take;
    if (inBlock_ == kBlockSize) {
      digests_ += block_->Digest();
      ++blocks_;
      block_.reset();
    }
  }
}

// Works on copies of digests_ and blocks_, so a partial last block counts as one more block
// without changing the builder's state.
std::string EtagBuilder::Etag() {
  std::string digests = digests_;
  std::size_t blocks = blocks_;
  if (block_) {
    digests += block_->Digest();
    ++blocks;
  }
  return EtagFromBlockDigests(digests, blocks);
}

// Binary signatures are checked first, then text markers in the lower-cased first 64 bytes after
// leading whitespace, and finally control bytes decide between octet-stream and text/plain.
std::string SniffMime(std::string_view h) {
  auto starts = [&](std::string_view p) { return h.substr(0, p.size()) == p; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (h.size() >= 12 && starts("RIFF") && h.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  if (starts("%PDF-")) return "application/pdf";
  std::string lower;
  for (char c : h.substr(0, 64)) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  std::size_t i = lower.find_first_not_of(" \t\r\n");
  std::string_view l = i == std::string::npos ? std::string_view() : std::string_view(lower).substr(i);
  // "<?xml" counts as SVG only when "<svg" appears in the original bytes; that search is
  // case-sensitive.
  if (l.substr(0, 5) == "<svg " || (l.substr(0, 5) == "<?xml" && h.find("<svg") != std::string_view::npos))
    return "image/svg+xml";
  if (l.substr(0, 9) == "<!doctype" || l.substr(0, 5) == "<html") return "text/html";
  if (h.empty()) return "application/octet-stream";
  // Any control byte other than tab, CR or LF makes the content binary; bytes 0x80 and above count
  // as text.
  for (char c : h) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\n' && c != '\r' && c != '\t') return "application/octet-stream";
  }
  return "text/plain";
}

// Commit clears path_ after its rename, so only an abandoned upload's temporary file is removed
// here.
PendingObject::~PendingObject() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool PendingObject::Write(const char* data, std::size_t size) { return WriteAll(fd_, data, size); }

bool Store::Open(const std::string& dataDir, const std::vector<std::string>& buckets, std::string* error) {
  dir_ = dataDir;
  std::error_code ec;
  // Contexts live only in memory, so block files from an earlier run can never be named again.
  fs::remove_all(dir_ + "/blocks", ec);
  fs::create_directories(dir_ + "/blocks", ec);
  if (ec) {
    *error = "cannot create " + dir_ + "/blocks: " + ec.message();
    return false;
  }
  // The first bucket that cannot be created or read stops Open.
  for (const auto& b : buckets) {
    fs::create_directories(dir_ + "/objects/" + b, ec);
    if (ec || !LoadBucket(b)) {
      *error = "cannot load bucket folder " + dir_ + "/objects/" + b;
      return false;
    }
  }
  return true;
}

// Indexing the bucket first creates its entry even when the folder is empty. Files whose trailer
// fails ReadMeta are skipped silently, and only a directory iteration error returns false.
bool Store::LoadBucket(const std::string& bucket) {
  auto& objects = index_[bucket];
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ + "/objects/" + bucket, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("tmp-", 0) == 0) {
      // Left over from an upload cut short by a crash.
      fs::remove(entry.path(), ec);
      continue;
    }
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ObjectMeta m;
    if (ReadMeta(fd, &m)) objects[m.key] = m;
    ::close(fd);
  }
  return !ec;
}

// Naming the file by a hash of the key lets any key bytes form a valid file name.
std::string Store::ObjectPath(const std::string& bucket, const std::string& key) const {
  return dir_ + "/objects/" + bucket + "/" + Hex(Sha1Of(key));
}

// The empty file is created here because OpenBlock opens with O_APPEND but without O_CREAT;
// returns null if it cannot be created.
std::shared_ptr<Block> Store::NewBlock(std::uint64_t declared) {
  auto block = std::make_shared<Block>();
  block->declared = declared;
  block->path = dir_ + "/blocks/" + RandomId(12);
  int fd = ::open(block->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::close(fd);
  return block;
}

UniqueFd Store::OpenBlock(const Block& block) {
  return UniqueFd(::open(block.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
}

// The hash and `received` advance only after a whole successful write, so a failed write may leave
// bytes in the file that are not counted.
bool Store::Append(Block& block, int fd, const char* data, std::size_t size) {
  bool ok = WriteAll(fd, data, size);
  if (ok) {
    block.sha.Update(data, size);
    block.received += size;
  }
  return ok;
}

// Snapshots the block's length and digest now, so a later chunk can be checked against the ctx a
// client sends back. The shared_ptr keeps the Block alive while any ctx names it.
std::string Store::IssueCtx(const std::shared_ptr<Block>& block) {
  std::string ctx = RandomId(24);
  CtxInfo info{block, block->received, block->sha.Digest()};
  std::lock_guard<std::mutex> lock(mu_);
  ctxs_[ctx] = std::move(info);
  return ctx;
}

// Returns a copy so the caller can use it after the lock is released.
std::optional<CtxInfo> Store::FindCtx(const std::string& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ctxs_.find(ctx);
  if (it == ctxs_.end()) return std::nullopt;
  return it->second;
}

bool Store::CopyBlock(const Block& block, std::uint64_t length, PendingObject* out) {
  int in = ::open(block.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  loff_t offset = 0;
  bool ok = true;
  while (length > 0) {
    // Shares `offset` with the fallback path, so the fallback continues where the kernel copy
    // stopped.
    ssize_t n = ::copy_file_range(in, &offset, out->fd_, nullptr, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Fall back to plain copying (file systems without the call).
      std::string buf(256 * 1024, '\0');
      while (length > 0) {
        // If the block is shorter than `length`, this read reaches end of file and the copy fails.
        ssize_t r = ::pread(in, buf.data(), std::min<std::uint64_t>(length, buf.size()), offset);
        if (r <= 0 || !out->Write(buf.data(), static_cast<std::size_t>(r))) {
          ok = false;
          break;
        }
        offset += r;
        length -= static_cast<std::uint64_t>(r);
      }
      break;
    }
    length -= static_cast<std::uint64_t>(n);
  }
  ::close(in);
  return ok;
}

bool Store::BeginObject(const std::string& bucket, PendingObject* out) {
  out->bucket_ = bucket;
  // The temporary file sits in the bucket folder, so the rename in Commit stays on one file system
  // and LoadBucket deletes leftovers; O_EXCL refuses an existing name.
  out->path_ = dir_ + "/objects/" + bucket + "/tmp-" + RandomId(12);
  out->fd_ = ::open(out->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out->fd_ < 0) {
    // Cleared so the destructor does not unlink a file this object never created.
    out->path_.clear();
    return false;
  }
  return true;
}

PutResult Store::Commit(const std::string& bucket, PendingObject* pending, ObjectMeta meta, bool insertOnly) {
  std::string trailer = MetaJson(meta);
  char len[17];
  // E.g. an 80-byte JSON gives "0000000000000050".
  std::snprintf(len, sizeof len, "%016zx", trailer.size());
  trailer += len;
  // On failure the pending object still owns its file, so its destructor removes it.
  if (!pending->Write(trailer.data(), trailer.size())) return PutResult::Failed;
  ::close(pending->fd_);
  pending->fd_ = -1;
  // One commit at a time, so the insert-only check and the rename agree.
  std::lock_guard<std::mutex> commit(commitMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& objects = index_[bucket];
    auto it = objects.find(meta.key);
    // The temporary file is not renamed here; the PendingObject's destructor deletes it.
    if (it != objects.end() && insertOnly) {
      return it->second.hash == meta.hash ? PutResult::Unchanged : PutResult::Exists;
    }
  }
  std::string path = ObjectPath(bucket, meta.key);
  // rename replaces any existing object file in one step.
  if (::rename(pending->path_.c_str(), path.c_str()) != 0) return PutResult::Failed;
  // The file now belongs to the store, so the destructor leaves it.
  pending->path_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  index_[bucket][meta.key] = std::move(meta);
  return PutResult::Stored;
}

std::optional<ObjectMeta> Store::Find(const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto b = index_.find(bucket);
  if (b == index_.end()) return std::nullopt;
  auto it = b->second.find(key);
  if (it == b->second.end()) return std::nullopt;
  return it->second;
}

std::optional<ObjectMeta> Store::Open(const std::string& bucket, const std::string& key, UniqueFd* fd) {
  // Under the commit lock, so the file opened is the one the index names.
  std::lock_guard<std::mutex> commit(commitMu_);
  // Find takes mu_ while commitMu_ is held, the same order as Commit.
  auto meta = Find(bucket, key);
  if (!meta) return std::nullopt;
  *fd = UniqueFd(::open(ObjectPath(bucket, key).c_str(), O_RDONLY | O_CLOEXEC));
  if (!*fd) return std::nullopt;
  return meta;
}

bool Store::Remove(const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> commit(commitMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto b = index_.find(bucket);
    // False when the bucket or the key is unknown; nothing is unlinked then.
    if (b == index_.end() || b->second.erase(key) == 0) return false;
  }
  ::unlink(ObjectPath(bucket, key).c_str());
  return true;
}

void Store::Scan(const std::string& bucket, const std::string& after, const std::string& prefix,
                 const std::function<bool(const ObjectMeta&)>& visit) {
  std::lock_guard<std::mutex> lock(mu_);
  auto b = index_.find(bucket);
  if (b == index_.end()) return;
  auto& objects = b->second;
  // lower_bound(prefix) is the first key >= prefix, which is where the keys with that prefix
  // begin.
  auto it = objects.lower_bound(prefix);
  // Jumps past `after` only when it is not below the prefix; e.g. prefix "a/" and after "a/b"
  // start at the first key above "a/b".
  if (!after.empty() && after >= prefix) it = objects.upper_bound(after);
  for (; it != objects.end(); ++it) {
    // Keys are sorted, so the first key without the prefix ends the range.
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (!visit(it->second)) break;
  }
}

// Bucket entries stay but are emptied, and dropping the ctxs releases the store's references to
// their blocks.
void Store::Clear() {
  std::lock_guard<std::mutex> commit(commitMu_);
  std::lock_guard<std::mutex> lock(mu_);
  std::error_code ec;
  for (auto& [bucket, objects] : index_) {
    for (const auto& [key, meta] : objects) fs::remove(ObjectPath(bucket, key), ec);
    objects.clear();
  }
  ctxs_.clear();
  for (const auto& entry : fs::directory_iterator(dir_ + "/blocks", ec)) fs::remove(entry.path(), ec);
}

}  // namespace pelorin::emulator
