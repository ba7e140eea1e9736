// BlockUpload: the block-upload service's UploadSteps (storage/object_store.h):
// one block upload as steps that the caller sends itself, so that several
// uploads (and downloads) can share one TransferRunner and a step that
// failed can be sent again on its own.
//
// The steps are those of StorageClient::Upload: one make-block per block of
// kBlockSize bytes, then make-file; or one form upload, for empty content
// and where the client's upload mode says so (StorageClient::SendsAsForm).
// Next() gives the request of the current step; Take() judges its response.
// A success moves the upload on; a failure leaves it at the step, so the
// caller either asks Next() for the same step again (a retry: a make-block
// that failed is sent again, the blocks before it are not) or gives up. A
// step the service refused for a token out of date is signed afresh by Take
// itself (the service's token rule), which then says to send it again at
// once. This is a plain state machine rather than a coroutine: the caller's
// loop owns every decision between two steps (retry, pause) and the upload
// has nothing to keep but its position and its token.
//
// Texts (the key, replies) are GB18030; content is bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_transport.h"
#include "storage/object_store.h"
#include "util/result.h"

namespace pelorin {

class StorageClient;
namespace storage_detail {
struct PreparedPost;
}

class BlockUpload final : public UploadSteps {
 public:
  // An upload of the length bytes that read supplies under key, signed with
  // a token client makes now. client must outlive the upload.
  BlockUpload(const StorageClient& client, std::string key, std::int64_t length, Reader read);
  // The same for bytes held in memory, which must outlive the upload.
  BlockUpload(const StorageClient& client, std::string key, std::string_view bytes);
  ~BlockUpload() override;
  BlockUpload(const BlockUpload&) = delete;
  BlockUpload& operator=(const BlockUpload&) = delete;

  // The request of the current step, valid until the next call of Take,
  // RenewToken or Next after Take; null when the upload is over: done(), or
  // result() says why not (kLocalFile: the content could not be read).
  const platform::HttpRequest* Next() override;

  // Judges response, the response to Next()'s request: ok (kGoOn) moves on
  // to the next step; a failure (as StorageClient::Upload reports it, the
  // reply kept) leaves the upload at this step: kSendAgain after a token out
  // of date (the step is signed afresh), kRetry when the failure may pass
  // (Result::retryable), kGiveUp otherwise.
  StepVerdict Take(platform::HttpResponse response) override;

  // Signs the current and every later step with a token made now (after the
  // service found the token out of date).
  void RenewToken();

  // Every step succeeded.
  bool done() const override { return state_ == State::kDone; }
  // ok once done(); the failure that ended the upload in Next(); otherwise
  // ok.
  const Result& result() const override { return result_; }
  // The completing reply (the return body, a text) once done().
  const std::string& reply() const { return reply_; }
  // Bytes of content the service has taken (in blocks, or all at once by
  // the form upload).
  std::int64_t sent() const override { return consumed_; }

 private:
  enum class State { kForm, kBlocks, kMakeFile, kDone, kFailed };

  const StorageClient& client_;
  std::string key_;
  std::int64_t length_;
  Reader read_;
  std::string token_;
  State state_;
  std::vector<std::string> contexts_;
  std::int64_t consumed_ = 0;
  // Size of the block the current make-block sends.
  std::int64_t blockSize_ = 0;
  // The current step's request, once made.
  std::unique_ptr<storage_detail::PreparedPost> post_;
  Result result_;
  std::string reply_;
};

}  // namespace pelorin
