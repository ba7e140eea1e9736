// Objects and block contexts of the emulator, kept on disk under the data
// folder:
//   <data>/objects/<bucket>/<sha1 hex of key>  one file per object: content,
//       then its metadata as JSON, then 16 hex digits giving that JSON's length
//   <data>/blocks/<id>                        block data of this run
// An object file is written under a temporary name and renamed into place,
// so an object is stored whole or not at all. Block contexts last for the
// run; the blocks folder is emptied at start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "http_server.h"

namespace pelorin::emulator {

constexpr std::uint64_t kBlockSize = 4194304;

struct ObjectMeta {
  std::string key;  // raw bytes
  std::string hash;
  std::uint64_t size = 0;
  std::string mimeType;
  std::int64_t putTime = 0;  // 100-ns units since 1970
};

// The content hash computed while content streams by, plus the first bytes
// for MIME sniffing.
class EtagBuilder {
 public:
  void Update(const char* data, std::size_t size);
  std::string Etag();
  std::uint64_t Size() const { return size_; }
  const std::string& Head() const { return head_; }

 private:
  std::unique_ptr<Sha1> block_;
  std::uint64_t inBlock_ = 0;
  std::string digests_;
  std::size_t blocks_ = 0;
  std::uint64_t size_ = 0;
  std::string head_;
};

// MIME type guessed from the first bytes of the content.
std::string SniffMime(std::string_view head);

// A block being uploaded.
struct Block {
  std::mutex mu;
  std::string path;
  std::uint64_t declared = 0;  // blockSize of make-block
  std::uint64_t received = 0;
  Sha1 sha;
};

// What a ctx names: a block as it stood after one chunk.
struct CtxInfo {
  std::shared_ptr<Block> block;
  std::uint64_t offset = 0;
  std::string digest;  // SHA-1 of the block's first `offset` bytes
};

// A new object's content in a temporary file, not yet visible.
class PendingObject {
 public:
  PendingObject() = default;
  ~PendingObject();
  PendingObject(const PendingObject&) = delete;
  PendingObject& operator=(const PendingObject&) = delete;
  bool Write(const char* data, std::size_t size);
  const std::string& Path() const { return path_; }

 private:
  friend class Store;
  std::string bucket_;
  std::string path_;
  int fd_ = -1;
};

enum class PutResult { Stored, Unchanged, Exists, Failed };

class Store {
 public:
  // Creates the folders, loads the objects of `buckets`, empties blocks/.
  bool Open(const std::string& dataDir, const std::vector<std::string>& buckets, std::string* error);

  // Blocks.
  std::shared_ptr<Block> NewBlock(std::uint64_t declared);
  // Opens a block's file for appending.
  UniqueFd OpenBlock(const Block& block);
  // Appends to a locked block (caller holds block->mu) through `fd`.
  bool Append(Block& block, int fd, const char* data, std::size_t size);
  // Issues a ctx for the block as it stands now (caller holds block->mu).
  std::string IssueCtx(const std::shared_ptr<Block>& block);
  std::optional<CtxInfo> FindCtx(const std::string& ctx);
  // Copies the first `length` bytes of a block into an object.
  bool CopyBlock(const Block& block, std::uint64_t length, PendingObject* out);

  // Objects.
  bool BeginObject(const std::string& bucket, PendingObject* out);
  // Makes the pending object visible under meta.key. insertOnly: an object
  // already there with another hash stays and the result is Exists; with
  // the same hash nothing changes (Unchanged).
  PutResult Commit(const std::string& bucket, PendingObject* pending, ObjectMeta meta, bool insertOnly);
  std::optional<ObjectMeta> Find(const std::string& bucket, const std::string& key);
  // Opens an object's content: fd positioned anywhere, content at [0, size).
  std::optional<ObjectMeta> Open(const std::string& bucket, const std::string& key, UniqueFd* fd);
  bool Remove(const std::string& bucket, const std::string& key);
  // Calls `visit` for the keys after `after` (exclusive; empty: from the
  // start) that begin with `prefix`, ascending by bytes, until it returns
  // false. The store is locked meanwhile: `visit` must not call back.
  void Scan(const std::string& bucket, const std::string& after, const std::string& prefix,
            const std::function<bool(const ObjectMeta&)>& visit);
  // Removes every object and block.
  void Clear();

 private:
  std::string ObjectPath(const std::string& bucket, const std::string& key) const;
  bool LoadBucket(const std::string& bucket);

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, ObjectMeta>> index_;
  std::map<std::string, CtxInfo> ctxs_;
  std::mutex commitMu_;
};

std::int64_t NowPutTime();

}  // namespace pelorin::emulator
