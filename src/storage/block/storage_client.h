// StorageClient: the client of the block-upload storage service, and the
// block backend's ObjectStore (storage/object_store.h).
//
// It holds one account (access key, secret key, bucket, upload host) and the
// two management hosts, and sends every request of the service's protocol:
// block upload (MakeBlock, PutChunk, MakeFile, UploadFile), form upload
// (FormUpload), deletion (DeleteKey) and listing (ListKeys), each a POST over
// plain HTTP. Requests are signed with tokens made from the account
// (MakeUploadToken, MakeManagementToken).
//
// Texts (keys, prefixes, reply texts) are GB18030 byte strings; keys travel as
// UTF-8. Byte buffers (file contents, block bodies) are std::string bytes.
//
// Hosts carry no scheme and no slash and may end in ":port". Nothing here
// holds a built-in host: the caller gives them (configuration).
//
// Requests go through one shared HTTP transport (connection reuse); copies of
// a client share it. A client and its transport belong to one thread.
//
// Failures are never thrown. The protocol steps return the reply text (empty
// when no reply came) and, through the optional `status` out argument, the
// HTTP status (0 when no reply came), so callers can tell a service error
// (whose JSON text {"error":"..."} is the reply) from success. The
// ObjectStore operations (Put, PutFile, Remove, List) and Upload say how
// they went with a Result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/object_store.h"
#include "util/result.h"

namespace pelorin {

namespace platform {
class Clock;
class HttpTransport;
}  // namespace platform
namespace storage_detail {
struct Reply;
}

// The storage service's hosts other than the account's upload host.
struct StorageHosts {
  // Upload host stored by SetAccount when it is given none.
  std::string defaultUploadHost;
  // Host of the deletion request.
  std::string manageHost;
  // Host of the listing request.
  std::string listHost;
};

// Bounds on every request to the service's hosts. The service's replies are
// short JSON texts and it never redirects, so a reply that runs long, a host
// that trickles or a redirect comes from something that is not the service:
// each ends the request rather than holding the program. A redirect (any
// 3xx) is not followed; its reply reads as {"error":"..."} naming where it
// pointed.
struct StorageLimits {
  // A reply body longer than this ends the request (TransportError::kTooLarge).
  std::uint64_t maxReplyBytes = 4ull * 1024 * 1024;
  // Connecting, or no byte moving either way for this long, ends the request
  // (kTimeout).
  std::chrono::milliseconds stallTimeout{15000};
  // The whole of one listing or deletion request (kTimeout).
  std::chrono::milliseconds manageDeadline{60000};
  // The whole of one upload request: a block of kBlockSize bytes must go
  // out and be answered in this time (kTimeout).
  std::chrono::milliseconds uploadDeadline{300000};
};

// How the client sends what it uploads through StartUpload and
// PutFile(Transfer::kAny).
enum class UploadMode {
  kBlock,  // in blocks (make-block per block, then make-file): two requests at least
  kForm,   // one form upload of the whole content
  kAuto,   // one form upload when the content fits one block, blocks otherwise
};

class StorageClient : public ObjectStore {
 public:
  // Size of every block of a block upload but the last.
  static constexpr std::int64_t kBlockSize = 4194304;

  // A client with an empty account, no hosts and a transport of its own.
  // Token deadlines read the installed clock unless SetClock gives one.
  StorageClient();
  // Copies hold their own copies of the texts and share the transport.
  StorageClient(const StorageClient&) = default;
  StorageClient& operator=(const StorageClient&) = default;
  ~StorageClient() override;

  // Replaces the account. An empty uploadHost stores the default upload host
  // of SetHosts. Nothing is validated.
  void SetAccount(const std::string& accessKey, const std::string& secretKey,
                  const std::string& bucket, const std::string& uploadHost = "");
  // Replaces the default upload host and the two management hosts. Does not
  // change an upload host already stored by SetAccount.
  void SetHosts(const StorageHosts& hosts);
  // The host (optionally ":port") under which the bucket's objects are
  // public; empty (the default): PublicAddress gives the empty text.
  void SetPublicDomain(const std::string& domain) { publicDomain_ = domain; }

  // Dates upload tokens by clock (not owned; it must outlive the client and
  // its copies); null, the default: the installed clock (platform/clock.h).
  void SetClock(const platform::Clock* clock) { clock_ = clock; }

  // Bounds every later request (the defaults of StorageLimits until set).
  void SetLimits(const StorageLimits& limits) { limits_ = limits; }
  const StorageLimits& limits() const { return limits_; }

  // Uses `transport` for every later request (null: a new one of its own).
  void SetTransport(std::shared_ptr<platform::HttpTransport> transport);
  const std::shared_ptr<platform::HttpTransport>& transport() const { return transport_; }

  const std::string& accessKey() const { return accessKey_; }
  const std::string& secretKey() const { return secretKey_; }
  const std::string& bucket() const { return bucket_; }
  const std::string& uploadHost() const { return uploadHost_; }
  const StorageHosts& hosts() const { return hosts_; }

  // --- Signing -----------------------------------------------------------

  // accessKey ":" URL-safe signature ":" URL-safe Base64 of the put policy
  // {"scope":...,"deadline":...,"returnBody":"{\"name\":\"$(fname)\",\"hash\":\"$(etag)\"}"}
  // (compact, members in that order). The scope is the bucket, or bucket ":"
  // key when key is not empty; the deadline is one hour after now (Unix
  // seconds). The signature is HMAC-SHA1 of the encoded policy.
  std::string MakeUploadToken(const std::string& key = "") const;

  // Every "+" made "-" and every "/" made "_".
  std::string MakeUrlSafe(const std::string& text) const;

  // accessKey ":" URL-safe HMAC-SHA1 (Base64) of path "\n" body.
  std::string MakeManagementToken(const std::string& path, const std::string& body = "") const;

  // --- Block upload --------------------------------------------------------

  // POST /mkblk/<blockSize> with `bytes`, the whole block or (when blockSize
  // is larger) its first chunk, to be continued with PutChunk.
  // Content-Length is the length of `bytes`. Returns the reply body unchanged
  // (bytes, no conversion).
  std::string MakeBlock(std::int64_t blockSize, const std::string& token, const std::string& bytes,
                        int* status = nullptr);
  // POST /bput/<context>/<offset> with the chunk's bytes. Reply as MakeBlock.
  std::string PutChunk(const std::string& context, std::int64_t offset, const std::string& token,
                       const std::string& bytes, int* status = nullptr);
  // POST /mkfile/<fileSize>/fname/<k>/key/<k>, k the URL-safe Base64 of the
  // key's UTF-8 bytes, with the contexts joined by "," as body (each as given,
  // an empty one too). Returns the reply decoded from UTF-8.
  std::string MakeFile(const std::string& token, std::int64_t fileSize, const std::string& key,
                       const std::vector<std::string>& contexts, int* status = nullptr);

  // Stores the file at `path` (a file-system path, as the system spells it)
  // under `key`, reading one block of kBlockSize at a time.
  // Returns true only when the service stored the file: every make-block reply
  // was status 200 with a non-empty "ctx" and the make-file reply status 200
  // with a JSON body. An empty file goes as one form upload (the service
  // refuses empty blocks), with the same test of its reply.
  // `reply`, when given, receives the completing reply (the return body) on
  // success; on failure the reply of the request that failed (the service's
  // error text), or the empty text when the file could not be read (nothing
  // is sent then) or no reply came. `progress`, when given, hears the
  // percentage of the file sent after each block (rounded, halves up; 100
  // after the last, also for an empty file). The file is closed on every
  // path.
  bool UploadFile(const std::string& path, const std::string& key, std::string* reply = nullptr,
                  const std::function<void(int)>& progress = {});

  // UploadFile with the outcome as a Result: kLocalFile when the file cannot
  // be read, kTransport, the service's refusal (kKeyExists when the key holds
  // other content, ...), kBadReply for a 200 reply without what it must hold.
  Result Upload(const std::string& path, const std::string& key, std::string* reply = nullptr,
                const std::function<void(int)>& progress = {});

  // As Upload, for bytes held in memory: the same requests (blocks of
  // kBlockSize, one form upload when empty).
  Result UploadBytes(std::string_view bytes, const std::string& key, std::string* reply = nullptr,
                     const std::function<void(int)>& progress = {});

  // --- Form upload ---------------------------------------------------------

  // One multipart POST / of `data` under `key` (also its file name) with
  // `token`, a boundary of 10 random letters. Returns the reply decoded from
  // UTF-8; empty when no reply came.
  std::string FormUpload(const std::string& token, const std::string& key, const std::string& data,
                         int* status = nullptr);
  // As FormUpload with the given boundary (tests and callers that need a
  // reproducible body).
  std::string FormUploadWithBoundary(const std::string& token, const std::string& key,
                                     const std::string& data, const std::string& boundary,
                                     int* status = nullptr);
  // As FormUpload, but the key goes into the body exactly as given: text in
  // it that looks like a blank of the form ("<token>", "<boundary>", "<key>",
  // "<filename>") is not replaced. For callers that must store under exactly
  // `key`.
  std::string FormUploadKeyAsGiven(const std::string& token, const std::string& key,
                                   const std::string& data, int* status = nullptr);

  // --- Management ----------------------------------------------------------

  // POST /delete/<URL-safe Base64 of bucket ":" key> to the manage host.
  // Returns the reply decoded from UTF-8 (empty on success and when no reply
  // came: look at `status`, 200 when the key was removed).
  std::string DeleteKey(const std::string& key, int* status = nullptr);

  // POST /list?bucket=..&marker=..&limit=..&prefix=..&delimiter=.. to the list
  // host; every value percent-encoded (prefix and delimiter as UTF-8), the
  // encoded path signed. A limit of 0 or less asks for 1000. Returns the
  // reply decoded from UTF-8.
  std::string ListKeys(const std::string& marker = "", int limit = 0,
                       const std::string& prefix = "", const std::string& delimiter = "",
                       int* status = nullptr);

  // How StartUpload and PutFile(Transfer::kAny) send content (kBlock unless
  // set). Empty content always goes as one form upload: the service refuses
  // empty blocks.
  void SetUploadMode(UploadMode mode) { uploadMode_ = mode; }
  UploadMode uploadMode() const { return uploadMode_; }
  // Whether content of length bytes goes as one form upload in this mode.
  bool SendsAsForm(std::int64_t length) const;

  // --- ObjectStore ---------------------------------------------------------

  // Block upload (UploadBytes).
  Result Put(const std::string& key, std::string_view bytes) override;
  // Transfer::kAny: as the upload mode says (Upload in blocks, or one form
  // upload); kOneRequest: one form upload of the whole file, the key as
  // given.
  Result PutFile(const std::string& path, const std::string& key, Transfer transfer) override;
  // DeleteKey.
  Result Remove(const std::string& key) override;
  // ListKeys, its reply read into page (kBadReply when it is no listing).
  Result List(const ListRequest& request, ListPage& page) override;
  // "http://" + the public domain + "/" + the key's UTF-8 bytes
  // percent-encoded, "/" kept.
  std::string PublicAddress(const std::string& key) const override;
  // A BlockUpload (storage/block/block_upload.h) with a token made now.
  std::unique_ptr<UploadSteps> StartUpload(const std::string& key, std::int64_t length,
                                           UploadSteps::Reader read) override;
  using ObjectStore::StartUpload;
  // The steps, each only when the ones before it passed:
  //   1. a signed listing of one key on the list host: the keys are accepted
  //      and the bucket belongs to the account;
  //   2. a one-byte block on the upload host under an upload token: the
  //      upload host answers and takes the token (a block is no object:
  //      nothing is stored in the bucket);
  //   3. when the listing named a key, a HEAD of its public address: the
  //      domain serves this bucket. An empty bucket leaves the domain
  //      unchecked, which is said but is no failure.
  // A 401 is kKeysRefused, the service's 631 kUnknownBucket.
  AccountCheck CheckAccount() override;

 private:
  // Reads `count` bytes at `offset` of what is being uploaded into buffer;
  // false when they cannot be read.
  using BlockReader =
      std::function<bool(std::int64_t offset, std::size_t count, std::string& buffer)>;
  // The requests of MakeFile and FormUploadKeyAsGiven, their replies as
  // they came.
  storage_detail::Reply MakeFilePost(const std::string& token, std::int64_t fileSize,
                                     const std::string& key,
                                     const std::vector<std::string>& contexts);
  storage_detail::Reply FormPost(const std::string& token, const std::string& key,
                                 std::string_view data);
  storage_detail::Reply DeletePost(const std::string& key);
  storage_detail::Reply ListPost(const std::string& marker, int limit, const std::string& prefix,
                                 const std::string& delimiter);
  // The block upload of `length` bytes that read supplies.
  Result SendBlocks(std::int64_t length, const BlockReader& read, const std::string& key,
                    std::string* reply, const std::function<void(int)>& progress);

  std::string accessKey_;
  std::string secretKey_;
  std::string bucket_;
  std::string uploadHost_;
  StorageHosts hosts_;
  std::string publicDomain_;
  const platform::Clock* clock_ = nullptr;
  StorageLimits limits_;
  UploadMode uploadMode_ = UploadMode::kBlock;
  std::shared_ptr<platform::HttpTransport> transport_;
};

// The result of a reply of the service with an error status (or a success
// status whose body is to be refused), with the service's own statuses:
// 614 (the key holds other content) is kKeyExists, 612 (no such object) and
// 631 (no such bucket) kNotFound; every other status as Result::FromStatus
// has it (401 and 403 kAuthorization, 404 kNotFound, retryable for 408, 429
// and 5xx, the service's 599 included).
Result ServiceStatusResult(int status, std::string message);

// `count` random lower-case letters a-z.
std::string RandomLetters(int count);

// A random integer from low to high inclusive; a high of 0 stands for
// 2147483647. Not for anything secret.
int RandomInRange(int low, int high);

}  // namespace pelorin
