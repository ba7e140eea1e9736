// ObjectStore: a bucket of objects as the rest of the program sees it.
//
// Objects are named by keys (texts, GB18030) and hold bytes. A store puts,
// removes and lists objects and knows the public address under which each
// can be downloaded. The block-upload client of the storage service
// (storage/storage_client.h) is one; tests add others (an in-memory store).
// The program makes its store in one place, MakeObjectStore (session/stores.h).
//
// Every operation returns a Result (util/result.h): callers branch on its
// code, never on the wording of a message. Nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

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

  // The address under which key can be downloaded: "http://" + the public
  // domain + "/" + the key's UTF-8 bytes percent-encoded ("/" kept). The
  // empty text when the store has no public domain.
  virtual std::string PublicAddress(const std::string& key) const = 0;
};

}  // namespace pelorin
