/*
 * Builds the block backend from its configured settings. MissingBlockSettings tells which of the
 * needed settings are empty for a given use. MakeBlockStore wires the settings into a
 * StorageClient with its hosts, public domain, account, clock, upload mode and transport.
 */
#include "storage/block/block_backend.h"

#include <utility>

namespace pelorin {

std::vector<std::string> MissingBlockSettings(const BlockSettings& settings, StoreUse use) {
  // A check needs every setting a relink needs, so both share this flag.
  const bool relink = use == StoreUse::kRelink || use == StoreUse::kCheck;
  // The rows refer to the settings' strings instead of copying them, which holds because the table
  // lives only within this call. Example: an upload with an empty bucket and an empty upload host
  // reports "bucket", "upload host".
  const struct {
    const char* label;
    const std::string& value;
    bool needed;
  } rows[] = {
      {"access key", settings.accessKey, true},
      {"secret key", settings.secretKey, true},
      {"bucket", settings.bucket, true},
      {"domain", settings.domain, relink},
      {"upload host", settings.uploadHost, relink || use == StoreUse::kUpload},
      {"manage host", settings.manageHost, use == StoreUse::kRemove},
      {"list host", settings.listHost, use == StoreUse::kList || use == StoreUse::kCheck},
  };
  std::vector<std::string> missing;
  for (const auto& row : rows) {
    if (row.needed && row.value.empty()) missing.push_back(row.label);
  }
  return missing;
}

const std::vector<std::string>& BlockUploadModes() {
  static const std::vector<std::string> modes = {"block", "form", "auto"};
  return modes;
}

std::unique_ptr<StorageClient> MakeBlockStore(const BlockSettings& settings,
                                              platform::WaitHook waitHook,
                                              const platform::Clock* clock,
                                              platform::ProxyChoice proxy) {
  auto client = std::make_unique<StorageClient>();
  client->SetHosts(StorageHosts{settings.uploadHost, settings.manageHost, settings.listHost});
  client->SetPublicDomain(settings.domain);
  client->SetAccount(settings.accessKey, settings.secretKey, settings.bucket);
  client->SetClock(clock);
  // Any text other than form or auto, the empty one included, gives block uploads.
  client->SetUploadMode(settings.upload == "form"   ? UploadMode::kForm
                        : settings.upload == "auto" ? UploadMode::kAuto
                                                    : UploadMode::kBlock);
  // An empty hook is not installed; the proxy is always set.
  if (waitHook) client->transport()->SetWaitHook(std::move(waitHook));
  client->transport()->SetProxy(std::move(proxy));
  return client;
}

}  // namespace pelorin
