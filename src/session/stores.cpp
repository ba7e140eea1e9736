/*
 * Turns the one Config into the settings of whichever backend it names, then hands every request
 * (missing settings, faults, making a store, journal scope, public domain, account wording) to
 * that backend's own functions. IsS3 makes the choice anew on each call, so any backend value
 * other than "s3" falls to the block backend. StoreScope and PublicDomain build a store only to
 * ask it for the public address of the empty key, and derive their strings from that address.
 */
#include "session/stores.h"

#include "storage/block/block_backend.h"
#include "storage/s3/s3_store.h"

namespace pelorin {
namespace {

// The braces fill BlockSettings by position, so this order must follow its declared fields.
BlockSettings BlockSettingsOf(const Config& config) {
  return {config.accessKey,  config.secretKey,  config.bucket,   config.domain,
          config.uploadHost, config.manageHost, config.listHost, config.upload};
}

S3StoreSettings S3SettingsOf(const Config& config) {
  S3StoreSettings s;
  s.endpoint = config.endpoint;
  s.region = config.region;
  s.bucket = config.bucket;
  s.accessKey = config.accessKey;
  s.secretKey = config.secretKey;
  s.sessionToken = config.sessionToken;
  s.addressing = config.addressing;
  s.publicUrl = config.publicUrl;
  s.keyPrefix = config.keyPrefix;
  s.cacheControl = config.cacheControl;
  s.acl = config.acl;
  s.multipartThreshold = config.multipartThreshold;
  s.partSize = config.multipartPartSize;
  s.retries = config.retries;
  return s;
}

// Exact, case-sensitive match: "S3" or an empty value picks the block backend.
bool IsS3(const Config& config) {
  return config.backend == "s3";
}

}  // namespace

const std::vector<std::string>& BackendNames() {
  static const std::vector<std::string> names = {"block", "s3"};
  return names;
}

const std::vector<std::string>& UploadModeNames() {
  return BlockUploadModes();
}

std::vector<std::string> MissingSettings(const Config& config, StoreUse use) {
  if (IsS3(config)) return MissingS3Settings(S3SettingsOf(config), use);
  return MissingBlockSettings(BlockSettingsOf(config), use);
}

std::string SettingsFault(const Config& config) {
  // No combination check is made here for block settings, so only the s3 backend can report a
  // fault.
  return IsS3(config) ? S3SettingsFault(S3SettingsOf(config)) : "";
}

std::unique_ptr<ObjectStore> MakeObjectStore(const Config& config, const StoreContext& context) {
  if (IsS3(config)) return MakeS3Store(S3SettingsOf(config), context.waitHook, context.clock);
  return MakeBlockStore(BlockSettingsOf(config), context.waitHook, context.clock);
}

std::string StoreScope(const Config& config) {
  // The block scope is bucket and domain joined by a newline, e.g. "pics\ncdn.host".
  if (!IsS3(config)) return config.bucket + "\n" + config.domain;
  // The public address of the empty key is the public base with the prefix.
  return "s3\n" + config.endpoint + "\n" + config.bucket + "\n" +
         MakeObjectStore(config)->PublicAddress("");
}

std::string PublicDomain(const Config& config) {
  if (!IsS3(config)) return config.domain;
  // The bucket's own place, without the key prefix: host and path, so that
  // on an endpoint serving many buckets by path only this bucket's
  // addresses count as its own.
  Config bucket = config;
  // With the prefix cleared, the address is the bucket's own base rather than the prefix's folder.
  bucket.keyPrefix.clear();
  const std::string address = MakeObjectStore(bucket)->PublicAddress("");
  const std::size_t scheme = address.find("://");
  // An address without a scheme gives an empty domain, the same as a store that makes no public
  // addresses.
  if (scheme == std::string::npos) return "";
  std::string domain = address.substr(scheme + 3);
  domain = domain.substr(0, domain.find_first_of("?#"));
  while (!domain.empty() && domain.back() == '/') domain.pop_back();
  return domain;
}

AccountPlace AccountPlaceOf(const Config& config, AccountHost where) {
  if (IsS3(config)) {
    // For s3, both the list and upload places are the endpoint.
    if (where != AccountHost::kDomain) return {"endpoint", config.endpoint};
    return config.publicUrl.empty() ? AccountPlace{"endpoint", config.endpoint}
                                    : AccountPlace{"public URL", config.publicUrl};
  }
  switch (where) {
    case AccountHost::kList:
      return {"list host", config.listHost};
    case AccountHost::kUpload:
      return {"upload host", config.uploadHost};
    case AccountHost::kDomain:
      break;
  }
  return {"domain", config.domain};
}

}  // namespace pelorin
