// ObjectStore: a bucket of objects as the rest of the program sees it; the
// seam between the program and its storage backends.
//
// Objects are named by keys (texts, GB18030) and hold bytes. A store puts,
// removes and lists objects, knows the public address under which each can
// be downloaded, hands out an upload as steps that its caller sends itself
// (UploadSteps: the transfer engine's way, so that uploads share one
// TransferRunner with the downloads), and checks its own account.
//
// Each backend is one folder under storage/ (storage/block: the block-upload
// service) holding its wire format, its own status codes and its token
// rules; nothing above storage/ includes a backend but the one place where
// stores are made, MakeObjectStore (session/stores.h). Tests add others (an
// in-memory store).
//
// Every operation returns a Result (util/result.h): callers branch on its
// code, never on the wording of a message. A backend maps its own statuses
// to the codes (a key that exists: kKeyExists; no such object or bucket:
// kNotFound; bad keys or signature: kAuthorization) and says whether trying
// again may help (retryable). Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_transport.h"
#include "util/result.h"

namespace pelorin {

// How a store should send a file when it has more than one way.
enum class Transfer {
  kAny,         // the store's usual way (in blocks for the block-upload client)
  kOneRequest,  // the whole file in one request
};

// One page of a listing.
struct ListRequest {
  std::string prefix;     // only keys that begin with it
  std::string delimiter;  // keys holding it after the prefix fold into commonPrefixes
  std::string marker;     // where an earlier page ended; empty: from the start
  int limit = 0;          // at most this many keys; 0: the store's largest page
};

struct ListPage {
  std::vector<std::string> keys;            // in ascending byte order
  std::vector<std::string> commonPrefixes;  // with a delimiter
  std::string nextMarker;                   // empty when the listing is complete
};

// What the sender of an upload step is to do next, after UploadSteps::Take
// judged the step's response.
enum class StepNext {
  kGoOn,       // the step succeeded: ask Next() for the next step (none once done())
  kSendAgain,  // the store mended what failed (a new token, say): send the
               // same step again at once, asking Next() for its request
  kRetry,      // a passing failure (no connection, 408, 429, 5xx): the same
               // step may go again after a pause (the sender's backoff)
  kGiveUp,     // a final failure (a taken key, refused keys, ...): the upload ends
};

// How one step went: the sender's next move and the result (ok for kGoOn;
// otherwise the failure, its reply kept, as the store reports it).
struct StepVerdict {
  StepNext next = StepNext::kGoOn;
  Result result;
};

// One upload as steps that the caller sends itself, one request at a time;
// a step that failed can be sent again on its own. Next() gives the request
// of the current step; Take() judges its response and says what to do next.
// The backend's rules (its statuses, its tokens and when they need renewing)
// stay behind this interface: the sender only follows the verdict.
//
// A store that needs no exchange (one that keeps its objects itself) does
// its work in Next() and returns null there with done() or result() telling
// how it went.
class UploadSteps {
 public:
  // Reads count bytes at offset of the content into buffer; false when they
  // cannot be read.
  using Reader = std::function<bool(std::int64_t offset, std::size_t count, std::string& buffer)>;

  virtual ~UploadSteps() = default;

  // The request of the current step, valid until the next call of Take or
  // of Next after Take; the same request again until Take is called. Null
  // when the upload is over: done(), or result() says why not (kLocalFile:
  // the content could not be read).
  virtual const platform::HttpRequest* Next() = 0;

  // Judges response, the response to Next()'s request. kGoOn moves the
  // upload on; every other verdict leaves it at this step.
  virtual StepVerdict Take(platform::HttpResponse response) = 0;

  // Every step succeeded.
  virtual bool done() const = 0;
  // ok once done(); the failure that ended the upload in Next(); otherwise ok.
  virtual const Result& result() const = 0;
  // Bytes of content the store has taken so far.
  virtual std::int64_t sent() const = 0;
};

// What a store is for: a backend's check of its settings names those a use
// needs.
enum class StoreUse {
  kRelink,  // a relink run: uploads and public addresses
  kUpload,  // `pelorin upload`
  kRemove,  // `pelorin delete`
  kList,    // `pelorin list`
  kCheck,   // the account check: a listing, an upload and public addresses
};

// The hosts (or other places) that an account check asks, by their role.
enum class AccountHost {
  kList,    // where the store lists keys
  kUpload,  // where the store takes uploads
  kDomain,  // where the public addresses point
};

enum class AccountProblem {
  kNone,
  kMissingSettings,   // a setting is empty
  kNoAnswer,          // a host did not answer (refused, unreachable, timed out)
  kKeysRefused,       // the access key or the secret key was refused
  kUnknownBucket,     // no such bucket, or another account's
  kDomainNotServing,  // the domain answers but does not serve the bucket
  kNotTheService,     // a host answered, but not as the storage service does
  kOther,             // any other refusal
};

// Steps of an account check that passed.
enum class AccountStep {
  kListed,           // the list host took the keys and knows the bucket
  kBlockTaken,       // the upload host took a write that stores nothing
  kDomainServes,     // the domain served an object of the bucket
  kDomainUnchecked,  // the bucket is empty, so the domain could not be tried
  // A write over a key the check had just written, asked to be refused
  // if the key is taken, was refused as asked ...
  kOverwriteRefused,
  // ... or went through: the store asks before each upload whether its key
  // is taken (a note, not a failure).
  kOverwriteTaken,
  // The object the check wrote could not be removed (leftKey names it).
  kCheckObjectLeft,
};

// What an account check found, as facts; front ends word them
// (cli/config_check.h for the command line, the windows their own Chinese).
struct AccountCheck {
  AccountProblem problem = AccountProblem::kNone;
  // The steps that passed, in order.
  std::vector<AccountStep> passed;
  // kMissingSettings: the names of the missing settings (as the backend's
  // settings check gives them, session/config.h).
  std::vector<std::string> missing;
  // Every other problem: the host that failed, as its setting holds it.
  AccountHost where = AccountHost::kList;
  std::string host;
  // The status of its answer (0: none) and the service's own words from it
  // (UTF-8; kKeysRefused and kOther).
  int status = 0;
  std::string serviceWords;
  // kDomainNotServing: the key whose public address was asked for (UTF-8).
  std::string key;
  // kCheckObjectLeft: the key of the object that stayed (UTF-8).
  std::string leftKey;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // An upload of the length bytes that read supplies under key, as steps the
  // caller sends (UploadSteps). A key held by other content ends it with
  // kKeyExists, as Put. The store must outlive the upload.
  virtual std::unique_ptr<UploadSteps> StartUpload(const std::string& key, std::int64_t length,
                                                   UploadSteps::Reader read) = 0;
  // The same for bytes held in memory, which must outlive the upload.
  std::unique_ptr<UploadSteps> StartUpload(const std::string& key, std::string_view bytes) {
    return StartUpload(key, static_cast<std::int64_t>(bytes.size()),
                       [bytes](std::int64_t offset, std::size_t count, std::string& buffer) {
                         buffer.assign(bytes.substr(static_cast<std::size_t>(offset), count));
                         return buffer.size() == count;
                       });
  }

  // Stores bytes under key. A key held by an object with other content is
  // refused with ResultCode::kKeyExists (nothing changes); the same content
  // again succeeds.
  virtual Result Put(const std::string& key, std::string_view bytes) = 0;

  // Stores the file at path (a file-system path) under key, as Put. An
  // unreadable file gives ResultCode::kLocalFile before anything is sent.
  virtual Result PutFile(const std::string& path, const std::string& key, Transfer transfer) = 0;

  // Removes key. ResultCode::kNotFound when there was no such object.
  virtual Result Remove(const std::string& key) = 0;

  // One page of the keys that match request; page is filled on success.
  virtual Result List(const ListRequest& request, ListPage& page) = 0;

  // The address under which key can be downloaded (http or https, the key's
  // UTF-8 bytes percent-encoded where needed, "/" kept), as the backend and
  // its settings make it; the empty text when the store has none.
  virtual std::string PublicAddress(const std::string& key) const = 0;

  // Asks the backend whether its account would let an upload through: that
  // it lists the bucket, takes a write (leaving nothing stored), whether it
  // refuses a write over a taken key when asked to (backends that can be
  // asked; kOverwriteRefused or kOverwriteTaken) and that the public
  // addresses serve the bucket's objects; the facts of the first
  // step that failed, or of every step that passed. Blocks for at most the
  // transport's timeouts of each step. The secret never appears in it.
  virtual AccountCheck CheckAccount() = 0;
};

// The UploadSteps of a store that needs no exchange to store an object (one
// that keeps its objects itself): the first Next() reads the length bytes
// that read supplies (kLocalFile when they cannot be read) and stores them
// with store.Put, then returns null, done() or result() telling how it
// went. store must outlive the upload.
std::unique_ptr<UploadSteps> PutAsUpload(ObjectStore& store, std::string key, std::int64_t length,
                                         UploadSteps::Reader read);

}  // namespace pelorin
