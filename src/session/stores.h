// Where the program's stores are made: the one place that knows which
// ObjectStore stands behind the configuration.
#pragma once

#include <memory>

#include "platform/clock.h"
#include "platform/http_transport.h"
#include "session/config.h"
#include "storage/object_store.h"

namespace pelorin {

class StorageClient;

// The store of config's account: the storage service's block-upload client
// with the account, the hosts and the public domain of config. waitHook, when
// given, is called while its requests wait (see platform::HttpTransport) and
// aborts them by returning false. clock, when given, dates its upload
// tokens and must outlive the store; otherwise the installed clock does.
// The same store as the storage client itself, for callers that also send
// its requests themselves (BlockUpload).
std::unique_ptr<StorageClient> MakeStorageClient(const Config& config,
                                                 platform::WaitHook waitHook = {},
                                                 const platform::Clock* clock = nullptr);

std::unique_ptr<ObjectStore> MakeObjectStore(const Config& config, platform::WaitHook waitHook = {},
                                             const platform::Clock* clock = nullptr);

}  // namespace pelorin
