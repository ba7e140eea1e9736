/*
 * PutAsUpload adapts any ObjectStore to UploadSteps by doing the whole upload as one Put inside
 * the first call to Next. A driver such as SendBlocks therefore gets nullptr at once and reads the
 * outcome from done, result and sent. No HTTP step is ever handed out, so Take only reports an
 * error.
 */
#include "storage/object_store.h"

#include <utility>

namespace pelorin {
namespace {

class PutUpload final : public UploadSteps {
 public:
  PutUpload(ObjectStore& store, std::string key, std::int64_t length, Reader read)
      : store_(store), key_(std::move(key)), length_(length), read_(std::move(read)) {}

  const platform::HttpRequest* Next() override {
    // Next does its work once; later calls return null without reading or putting again.
    if (over_) return nullptr;
    over_ = true;
    std::string bytes;
    // A negative length or a short read fails locally before the store is asked for anything.
    if (length_ < 0 || !read_(0, static_cast<std::size_t>(length_), bytes)) {
      result_ = Result::Fail(ResultCode::kLocalFile, "the content could not be read");
      return nullptr;
    }
    result_ = store_.Put(key_, bytes);
    // sent_ jumps from 0 to the full length only on success, so a progress report sees the upload
    // as a single step.
    if (result_.ok()) sent_ = length_;
    return nullptr;
  }

  StepVerdict Take(platform::HttpResponse) override {
    // No step is ever handed out.
    return {StepNext::kGiveUp, Result::Fail(ResultCode::kInvalidInput, "no step in progress")};
  }

  // done needs both that Next has run and that the Put succeeded.
  bool done() const override { return over_ && result_.ok(); }
  const Result& result() const override { return result_; }
  std::int64_t sent() const override { return sent_; }

 private:
  ObjectStore& store_;
  std::string key_;
  std::int64_t length_;
  Reader read_;
  bool over_ = false;
  Result result_;
  std::int64_t sent_ = 0;
};

}  // namespace

std::unique_ptr<UploadSteps> PutAsUpload(ObjectStore& store, std::string key, std::int64_t length,
                                         UploadSteps::Reader read) {
  return std::make_unique<PutUpload>(store, std::move(key), length, std::move(read));
}

}  // namespace pelorin
