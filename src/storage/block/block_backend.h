// The block backend as the program makes it: its settings, which of them
// each use needs, and its store (a StorageClient).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/http_transport.h"
#include "storage/block/storage_client.h"
#include "storage/object_store.h"

namespace pelorin {

// The settings of the block backend (texts as configured).
struct BlockSettings {
  std::string accessKey;
  std::string secretKey;
  std::string bucket;
  // Host (optionally ":port") under which the bucket's objects are public.
  std::string domain;
  std::string uploadHost;
  std::string manageHost;
  std::string listHost;
  // How pictures are sent: "block" (in blocks; also any other text), "form"
  // (one form upload each) or "auto" (one form upload when the picture fits
  // one block). See UploadMode.
  std::string upload;
};

// The names the upload setting takes, the default first.
const std::vector<std::string>& BlockUploadModes();

// The labels of the settings use needs that are empty, in this order:
// "access key", "secret key", "bucket" (every use), "domain" (a relink and
// the check), "upload host" (a relink, an upload and the check), "manage
// host" (a deletion), "list host" (a listing and the check).
std::vector<std::string> MissingBlockSettings(const BlockSettings& settings, StoreUse use);

// The client of settings' account and hosts. waitHook, when given, is
// called while its requests wait and aborts them by returning false; clock,
// when given, dates its upload tokens and must outlive the store (null: the
// installed clock). Its requests go through proxy.
std::unique_ptr<StorageClient> MakeBlockStore(const BlockSettings& settings,
                                              platform::WaitHook waitHook = {},
                                              const platform::Clock* clock = nullptr,
                                              platform::ProxyChoice proxy = {});

}  // namespace pelorin
