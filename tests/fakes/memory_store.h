// A bucket in memory, written against the ObjectStore interface alone:
// insert-only (a key with other content is refused as taken), listed in key
// order, public under http://DOMAIN/KEY. BlockServiceAnswer lets the same
// bucket take the block uploads a transfer engine sends through a
// SimulatedRunner, so a run's uploads and its listings meet one bucket.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/simulated_runner.h"
#include "storage/object_store.h"
#include "util/result.h"

namespace pelorin::fakes {

class MemoryStore final : public ObjectStore {
 public:
  explicit MemoryStore(std::string domain) : domain_(std::move(domain)) {}

  std::map<std::string, std::string> objects;  // key -> bytes
  std::vector<std::string> puts;               // every key asked for, in order
  std::set<int> failPuts;                      // 1-based put numbers that fail

  Result Put(const std::string& key, std::string_view bytes) override {
    puts.push_back(key);
    // A failure that tells no status, only its words.
    if (failPuts.count(static_cast<int>(puts.size()))) {
      return Result::NoResponse(platform::TransportError::kOther, "{\"error\":\"injected\"}");
    }
    auto it = objects.find(key);
    if (it != objects.end() && it->second != bytes) {
      Result r = Result::Fail(ResultCode::kKeyExists, "file exists", 614);
      r.reply = "{\"error\":\"file exists\"}";
      return r;
    }
    objects[key] = std::string(bytes);
    return Result::Ok(200);
  }
  Result PutFile(const std::string&, const std::string&, Transfer) override {
    return Result::Fail(ResultCode::kLocalFile, "a memory store reads no files");
  }
  Result Remove(const std::string& key) override {
    return objects.erase(key) ? Result::Ok(200)
                              : Result::Fail(ResultCode::kNotFound, "no such key", 612);
  }
  Result List(const ListRequest& request, ListPage& page) override {
    page = ListPage();
    for (auto it = objects.upper_bound(request.marker); it != objects.end(); ++it) {
      if (it->first.rfind(request.prefix, 0) == 0) page.keys.push_back(it->first);
    }
    return Result::Ok(200);
  }
  std::string PublicAddress(const std::string& key) const override {
    return "http://" + domain_ + "/" + key;
  }
  // Uploads given to the store itself need no exchange (Put).
  std::unique_ptr<UploadSteps> StartUpload(const std::string& key, std::int64_t length,
                                           UploadSteps::Reader read) override {
    return PutAsUpload(*this, key, length, std::move(read));
  }
  AccountCheck CheckAccount() override { return {}; }

  // The answer of the block-upload service to one step sent through a
  // SimulatedRunner: a make-block keeps its bytes, a make-file stores the
  // blocks it names under its key as Put does (counted in puts, failing as
  // failPuts says, with the service's status 400 and the words "injected").
  platform::HttpResponse BlockServiceAnswer(const SimulatedRunner::Sent& s) {
    const std::string& url = s.request.url;
    if (url.find("/mkblk/") != std::string::npos) {
      const std::string ctx = "ctx" + std::to_string(blocks_.size());
      blocks_[ctx] = s.body;
      return Status(200, "{\"ctx\":\"" + ctx + "\"}");
    }
    const size_t at = url.find("/key/");
    if (url.find("/mkfile/") == std::string::npos || at == std::string::npos) return Status(400);
    std::string bytes;
    for (size_t from = 0; from <= s.body.size();) {
      size_t comma = s.body.find(',', from);
      if (comma == std::string::npos) comma = s.body.size();
      bytes += blocks_[s.body.substr(from, comma - from)];
      from = comma + 1;
    }
    const std::string key = UrlSafeBase64Decode(url.substr(at + 5));
    if (failPuts.count(static_cast<int>(puts.size()) + 1)) {
      puts.push_back(key);
      return Status(400, "{\"error\":\"injected\"}");
    }
    const Result stored = Put(key, bytes);
    if (stored.code == ResultCode::kKeyExists) return Status(614, "{\"error\":\"file exists\"}");
    return Status(200, "{\"key\":\"k\",\"hash\":\"h\"}");
  }

 private:
  static std::string UrlSafeBase64Decode(const std::string& text) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
      const size_t v = kAlphabet.find(c);
      if (v == std::string::npos) break;  // padding or the end
      bits = (bits << 6) | static_cast<unsigned>(v);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out += static_cast<char>((bits >> count) & 0xFF);
      }
    }
    return out;
  }

  std::string domain_;
  std::map<std::string, std::string> blocks_;
};

}  // namespace pelorin::fakes
