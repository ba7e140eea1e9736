// A second storage backend, in memory, written against the ObjectStore seam
// (storage/object_store.h) alone: it includes no backend and knows no wire.
// Its buckets outlive the stores made of them, so that several commands of
// one test (upload, then list, then delete) see the same objects.
//
//   MemoryBucket bucket("mem.test");
//   RunCommandLine(args, in, out, err, false, {}, bucket.Maker());
//
// Rules, as a real bucket's: insert-only (a key held by other content is
// refused with kKeyExists, the same content again succeeds), keys listed in
// ascending byte order with prefix, delimiter, marker and limit, public
// under http://DOMAIN/KEY (the key's UTF-8 bytes percent-encoded, "/"
// kept). Uploads need no exchange: the engine gets steps that end at once
// (PutAsUpload).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/stores.h"
#include "storage/object_store.h"
#include "util/codepage.h"

namespace pelorin::fakes {

class MemoryBucket {
 public:
  explicit MemoryBucket(std::string domain) : domain_(std::move(domain)) {}

  std::map<std::string, std::string> objects;  // key (a text) -> bytes
  int puts = 0;                                // objects stored (not the same again)
  int stores = 0;                              // stores made of the bucket

  // Makes stores of this bucket, whatever the configuration says; the
  // bucket must outlive them.
  StoreMaker Maker() {
    return [this](const Config&, const StoreContext&) -> std::unique_ptr<ObjectStore> {
      ++stores;
      return std::make_unique<Store>(*this);
    };
  }

 private:
  class Store final : public ObjectStore {
   public:
    explicit Store(MemoryBucket& bucket) : bucket_(bucket) {}

    Result Put(const std::string& key, std::string_view bytes) override {
      auto it = bucket_.objects.find(key);
      if (it != bucket_.objects.end()) {
        if (it->second == bytes) return Result::Ok(200);
        return Result::Fail(ResultCode::kKeyExists, "key exists");
      }
      bucket_.objects.emplace(key, std::string(bytes));
      ++bucket_.puts;
      return Result::Ok(200);
    }

    Result PutFile(const std::string& path, const std::string& key, Transfer) override {
      std::ifstream file(path, std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      if (!file.is_open() || file.bad()) {
        return Result::Fail(ResultCode::kLocalFile, "cannot read " + path);
      }
      return Put(key, bytes);
    }

    Result Remove(const std::string& key) override {
      if (bucket_.objects.erase(key) == 0)
        return Result::Fail(ResultCode::kNotFound, "no such key");
      return Result::Ok(200);
    }

    Result List(const ListRequest& request, ListPage& page) override {
      page = ListPage();
      const std::size_t limit = request.limit > 0 ? static_cast<std::size_t>(request.limit) : 1000;
      std::set<std::string> prefixes;
      auto it = request.marker.empty() ? bucket_.objects.begin()
                                       : bucket_.objects.upper_bound(request.marker);
      for (; it != bucket_.objects.end(); ++it) {
        const std::string& key = it->first;
        if (key.compare(0, request.prefix.size(), request.prefix) != 0) continue;
        if (page.keys.size() + prefixes.size() == limit) {
          page.nextMarker = std::prev(it)->first;
          break;
        }
        const std::size_t cut = request.delimiter.empty()
                                    ? std::string::npos
                                    : key.find(request.delimiter, request.prefix.size());
        if (cut == std::string::npos) {
          page.keys.push_back(key);
        } else {
          prefixes.insert(key.substr(0, cut + request.delimiter.size()));
        }
      }
      page.commonPrefixes.assign(prefixes.begin(), prefixes.end());
      return Result::Ok(200);
    }

    std::string PublicAddress(const std::string& key) const override {
      return "http://" + bucket_.domain_ + "/" + PercentEncode(TextToUtf8(key), "/");
    }

    std::unique_ptr<UploadSteps> StartUpload(const std::string& key, std::int64_t length,
                                             UploadSteps::Reader read) override {
      return PutAsUpload(*this, key, length, std::move(read));
    }

    AccountCheck CheckAccount() override {
      AccountCheck check;
      check.passed = {AccountStep::kListed, AccountStep::kBlockTaken};
      check.passed.push_back(bucket_.objects.empty() ? AccountStep::kDomainUnchecked
                                                     : AccountStep::kDomainServes);
      return check;
    }

   private:
    MemoryBucket& bucket_;
  };

  std::string domain_;
};

}  // namespace pelorin::fakes
