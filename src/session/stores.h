// Where the program's stores are made: the one place that knows which
// ObjectStore (storage/object_store.h) stands behind the configuration's
// `backend` setting, and which of its settings each use needs.
//
// Backends, by the name the setting takes:
//   block  the block-upload storage service (storage/block): the account
//          (access key, secret key, bucket), the public domain and the
//          upload, manage and list hosts. The default.
//   s3     any S3-compatible bucket (storage/s3): the endpoint, the bucket
//          and its keys, and how keys and public addresses are made.
// Adding a backend: its folder under storage/ (its store, its settings and
// which of them each use needs) and a line for it in src/layers; here its
// name and the two calls that make its store and ask its checks; its
// settings in the table of session/config.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/http_transport.h"
#include "session/config.h"
#include "storage/object_store.h"

namespace pelorin {

// The names the `backend` setting takes, the default first.
const std::vector<std::string>& BackendNames();

// The names the block backend's `upload` setting takes, the default first.
const std::vector<std::string>& UploadModeNames();

// The settings config's backend needs for use and does not have, by their
// labels (as the table of session/config.cpp names them, in its order);
// empty when nothing is missing.
std::vector<std::string> MissingSettings(const Config& config, StoreUse use);

// Why config's backend settings cannot work together (English, naming the
// settings); empty when they can or when they are merely missing.
std::string SettingsFault(const Config& config);

// What tells config's store apart from every other in a journal: for the
// block backend its bucket and public domain (as journals have always been
// scoped), for the others the backend, endpoint, bucket and public base, so
// that two stores never share entries.
std::string StoreScope(const Config& config);

// Where the public addresses of config's store are: their host (with
// ":port" when it has one), and for a bucket addressed by path (or a public
// URL with a path) that path too ("127.0.0.1:9000/bucket"), as IsOnDomain
// takes it. Links there are already on the bucket. Empty when the store
// makes none.
std::string PublicDomain(const Config& config);

// The setting (its label, as the table of session/config.cpp names it) and
// its value that names where of config's store, for the words of an account
// check: the list host, upload host and domain of the block backend; the
// endpoint and the public URL (the endpoint when not set) of the s3 one.
struct AccountPlace {
  std::string label;
  std::string value;
};
AccountPlace AccountPlaceOf(const Config& config, AccountHost where);

// What a store needs from the program around it. waitHook, when given, is
// called while its requests wait (see platform::HttpTransport) and aborts
// them by returning false. clock, when given, dates what the backend dates
// (upload tokens) and must outlive the store; otherwise the installed clock
// does.
struct StoreContext {
  platform::WaitHook waitHook;
  const platform::Clock* clock = nullptr;
};

// The store of config's backend, with config's settings. Nothing is checked
// here: ask MissingSettings first.
std::unique_ptr<ObjectStore> MakeObjectStore(const Config& config,
                                             const StoreContext& context = {});

// How a front end gets its stores: MakeObjectStore in the program; tests give
// another (an in-memory store) to drive the real command line through the
// seam.
using StoreMaker =
    std::function<std::unique_ptr<ObjectStore>(const Config& config, const StoreContext& context)>;

}  // namespace pelorin
