/*
 * Sends one object to the block service as a series of HTTP steps that the caller drives. Next
 * gives the request of the current step, and Take judges its reply and says whether to go on,
 * retry, send again or give up. An empty object, or any object in form mode, goes as one form
 * post. Otherwise the content is read block by block, each block's ctx reply is kept, and a final
 * make-file step joins the blocks under the key. post_ holds the step in flight, so Next returns
 * the same request until Take accepts it or the token is renewed.
 */
#include "storage/block/block_upload.h"

#include <algorithm>
#include <utility>

#include "storage/block/storage_client.h"
#include "storage/block/storage_request.h"
#include "util/codepage.h"
#include "util/json_value.h"

namespace pelorin {

BlockUpload::BlockUpload(const StorageClient& client, std::string key, std::int64_t length,
                         Reader read)
    : client_(client),
      key_(std::move(key)),
      length_(length),
      read_(std::move(read)),
      token_(client.MakeUploadToken()),
      state_(client.SendsAsForm(length) ? State::kForm : State::kBlocks) {}

BlockUpload::BlockUpload(const StorageClient& client, std::string key, std::string_view bytes)
    : BlockUpload(client, std::move(key), static_cast<std::int64_t>(bytes.size()),
                  [bytes](std::int64_t offset, std::size_t count, std::string& buffer) {
                    // Only the view is captured, so the bytes must outlive the upload. A read
                    // counts as good only when all count bytes were there.
                    buffer.assign(bytes.substr(static_cast<std::size_t>(offset), count));
                    return buffer.size() == count;
                  }) {}

std::unique_ptr<UploadSteps> StorageClient::StartUpload(const std::string& key, std::int64_t length,
                                                        UploadSteps::Reader read) {
  return std::make_unique<BlockUpload>(*this, key, length, std::move(read));
}

BlockUpload::~BlockUpload() = default;

bool StorageClient::SendsAsForm(std::int64_t length) const {
  // The service refuses empty blocks.
  if (length == 0) return true;
  switch (uploadMode_) {
    case UploadMode::kForm:
      return true;
    case UploadMode::kAuto:
      // Auto sends as a single form only what fits in one block.
      return length <= kBlockSize;
    case UploadMode::kBlock:
      break;
  }
  return false;
}

const platform::HttpRequest* BlockUpload::Next() {
  if (state_ == State::kDone || state_ == State::kFailed) return nullptr;
  if (post_) return &post_->exchange;
  const std::string& host = client_.uploadHost();
  storage_detail::PostParts parts;
  switch (state_) {
    case State::kForm: {
      std::string content;
      // A zero-length object skips the read and posts an empty form.
      if (length_ > 0 && !read_(0, static_cast<std::size_t>(length_), content)) {
        result_ = Result::Fail(ResultCode::kLocalFile, "the file changed while it was read");
        state_ = State::kFailed;
        return nullptr;
      }
      parts = storage_detail::FormParts(host, token_, key_, content);
      break;
    }
    case State::kBlocks: {
      // Example: a length of two and a half blocks is read as two full blocks and then the
      // remaining half. The size is kept in blockSize_ so that Take can advance consumed_ by it.
      blockSize_ = std::min(StorageClient::kBlockSize, length_ - consumed_);
      std::string block;
      // A short read means the file shrank under us: stop before sending it.
      if (!read_(consumed_, static_cast<std::size_t>(blockSize_), block)) {
        result_ = Result::Fail(ResultCode::kLocalFile, "the file changed while it was read");
        state_ = State::kFailed;
        return nullptr;
      }
      parts = storage_detail::MakeBlockParts(host, token_, std::move(block));
      break;
    }
    case State::kMakeFile:
      // By now consumed_ equals the whole length, and contexts_ lists the block replies in order.
      parts = storage_detail::MakeFileParts(host, token_, consumed_, key_, contexts_);
      break;
    case State::kDone:
    case State::kFailed:
      return nullptr;
  }
  post_ = storage_detail::PreparePost(std::move(parts), client_.limits(),
                                      storage_detail::HostKind::kUpload);
  return &post_->exchange;
}

StepVerdict BlockUpload::Take(platform::HttpResponse response) {
  if (!post_) {
    return {StepNext::kGiveUp, Result::Fail(ResultCode::kInvalidInput, "no step in progress")};
  }
  const storage_detail::Reply answer = storage_detail::ReplyOf(*post_, std::move(response));
  // Every step's reply is 200 with a JSON value other than null.
  Result result = storage_detail::Judge(answer, client_.uploadHost());
  JsonValue json;
  if (result.ok() && (!ParseJson(answer.body, &json) || json.type() == JsonValue::Type::kNull)) {
    result = storage_detail::BadReply(answer);
  }
  if (!result.ok()) {
    // The service's token rule: a deadline that has passed is mended here,
    // with a token made now, and the step goes again at once.
    if (result.code == ResultCode::kTokenExpired) {
      RenewToken();
      return {StepNext::kSendAgain, std::move(result)};
    }
    // A retry keeps post_, so the next Next resends the very same request.
    const StepNext next = result.retryable ? StepNext::kRetry : StepNext::kGiveUp;
    return {next, std::move(result)};
  }
  if (state_ == State::kBlocks) {
    const std::optional<std::string> context = json.FindText("ctx");
    if (!context || context->empty()) return {StepNext::kGiveUp, storage_detail::BadReply(answer)};
    contexts_.push_back(Utf8ToText(*context));
    consumed_ += blockSize_;
    // After the last block, the next step is the make-file request.
    if (consumed_ >= length_) state_ = State::kMakeFile;
  } else {
    // A form or make-file reply ends the upload, and its body is kept as the reply.
    reply_ = Utf8ToText(answer.body);
    consumed_ = length_;
    result_ = result;
    state_ = State::kDone;
  }
  post_.reset();
  return {StepNext::kGoOn, std::move(result)};
}

void BlockUpload::RenewToken() {
  token_ = client_.MakeUploadToken();
  // The current step is made afresh, with the new token, by the next Next().
  post_.reset();
}

}  // namespace pelorin
