#include "session/stores.h"

#include <utility>

#include "storage/storage_client.h"

namespace pelorin {

std::unique_ptr<ObjectStore> MakeObjectStore(const Config& config, platform::WaitHook waitHook,
                                             const platform::Clock* clock) {
  return MakeStorageClient(config, std::move(waitHook), clock);
}

std::unique_ptr<StorageClient> MakeStorageClient(const Config& config, platform::WaitHook waitHook,
                                                 const platform::Clock* clock) {
  auto client = std::make_unique<StorageClient>();
  client->SetHosts(StorageHosts{config.uploadHost, config.manageHost, config.listHost});
  client->SetPublicDomain(config.domain);
  client->SetAccount(config.accessKey, config.secretKey, config.bucket);
  client->SetClock(clock);
  if (waitHook) client->transport()->SetWaitHook(std::move(waitHook));
  return client;
}

}  // namespace pelorin
