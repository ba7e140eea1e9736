// The S3 backend as the program makes it: its settings, which of them each
// use needs and which combinations cannot work, and its store, an
// ObjectStore over S3Client (requests) and S3Upload (upload steps).
//
// Keys are store-relative: the store puts the key prefix before every key
// it sends and takes it off every key it lists, so a key listed can be
// deleted or linked as it is. Uploads carry the Content-Type of the picture
// kind their first bytes show (application/octet-stream for anything else)
// and never write over a taken key: a single put refused for its condition
// (412) reads the object back, and the same bytes count as stored (the
// seam's "the same content again succeeds"); other bytes, or a multipart
// upload whose completion is refused, end it with kKeyExists. Where the
// endpoint is not known to honour the condition (If-None-Match: *; some
// S3-compatible stores take the header and write anyway), every upload asks
// first (HeadObject) whether its key is taken, with the same outcome when
// it is (S3ConditionalWrites). An upload
// whose sender gives up after its retries is aborted when it is destroyed,
// so no parts stay behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/http_transport.h"
#include "storage/object_store.h"

namespace pelorin {

// How far uploads trust the endpoint to refuse a write over a taken key.
enum class S3ConditionalWrites {
  // Ask first until the store has learnt: its first single put goes twice,
  // and the second must be refused (412). Refused: trusted from then on;
  // taken: every later upload asks first.
  kLearn,
  kTrusted,   // the condition alone guards the keys
  kAskFirst,  // every upload asks first; no condition is sent
};

// The settings of the S3 backend, as configured (texts; sizes in bytes).
struct S3StoreSettings {
  std::string endpoint;  // "http[s]://host[:port]"
  std::string region;    // empty: us-east-1
  std::string bucket;
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;  // temporary credentials; may be empty
  // "virtual", "path", or empty: path style for an IP address or localhost
  // endpoint (no bucket host names there), virtual-host style otherwise.
  std::string addressing;
  // The base address that serves the objects ("https://cdn.example.org",
  // optionally with a path); empty: the endpoint's own address of each object.
  std::string publicUrl;
  std::string keyPrefix;
  std::string cacheControl;
  std::string acl;
  std::int64_t multipartThreshold = 16 * 1024 * 1024;
  std::int64_t partSize = 8 * 1024 * 1024;
  // Further attempts of a request that failed for a passing reason, in the
  // store's own synchronous operations (Put, PutFile, Remove, List).
  int retries = 3;
  S3ConditionalWrites conditionalWrites = S3ConditionalWrites::kLearn;
};

// The labels of the settings use needs that are empty, in this order:
// "endpoint", "access key", "secret key", "bucket" (every use needs them).
std::vector<std::string> MissingS3Settings(const S3StoreSettings& settings, StoreUse use);

// What makes settings unusable, in English naming the settings at fault: an
// endpoint that is not http[s]://host[:port], a bucket name S3 does not
// allow, addressing other than virtual or path, virtual-host style on an IP
// address, a public URL that is not http[s], parts under 5 MiB; empty when
// they can work. Empty settings are not faults here (MissingS3Settings).
std::string S3SettingsFault(const S3StoreSettings& settings);

// The store of settings. waitHook, when given, is called while its requests
// wait and aborts them by returning false; clock, when given, gives the
// signing time and must outlive the store (null: the installed clock). Its
// requests go through proxy.
std::unique_ptr<ObjectStore> MakeS3Store(const S3StoreSettings& settings,
                                         platform::WaitHook waitHook = {},
                                         const platform::Clock* clock = nullptr,
                                         platform::ProxyChoice proxy = {});

// The MIME type of the picture kind bytes begin like; application/octet-stream
// when they look like no picture.
std::string PictureContentType(const std::string& bytes);

}  // namespace pelorin
