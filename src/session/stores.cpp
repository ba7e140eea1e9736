#include "session/stores.h"

#include "storage/block/block_backend.h"

namespace pelorin {
namespace {

BlockSettings BlockSettingsOf(const Config& config) {
  return {config.accessKey,  config.secretKey, config.bucket,   config.domain,
          config.uploadHost, config.manageHost, config.listHost, config.upload};
}

}  // namespace

const std::vector<std::string>& BackendNames() {
  static const std::vector<std::string> names = {"block"};
  return names;
}

const std::vector<std::string>& UploadModeNames() {
  return BlockUploadModes();
}

std::vector<std::string> MissingSettings(const Config& config, StoreUse use) {
  // One backend for now: the block service, whatever config.backend names
  // (LoadConfig takes only the names of BackendNames).
  return MissingBlockSettings(BlockSettingsOf(config), use);
}

std::unique_ptr<ObjectStore> MakeObjectStore(const Config& config, const StoreContext& context) {
  return MakeBlockStore(BlockSettingsOf(config), context.waitHook, context.clock);
}

}  // namespace pelorin
