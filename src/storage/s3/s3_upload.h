// S3Upload: one upload to an S3-compatible bucket as steps that the caller
// sends itself, in the manner of the block client's uploads: Next() gives
// the request of the current step, Take() judges its response and says what
// to do next, so the caller's loop (the transfer engine) owns retries and
// pauses and a part that failed goes again on its own.
//
// Below the settings' multipart threshold the upload is one PutObject.
// From it on: CreateMultipartUpload, UploadPart for each part (read from
// the content only when its step is sent, so a large file is never held
// whole), CompleteMultipartUpload. A final failure after the create sends
// AbortMultipartUpload first (verdict kSendAgain: the caller asks Next()
// for the abort at once), then gives up with the failure that ended it.
//
// A taken key is never written over: the put and the completion carry
// If-None-Match: * (unless the settings turn it off), and 412 ends the
// upload with kKeyExists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http_transport.h"
#include "storage/s3/s3_client.h"
#include "util/result.h"

namespace pelorin::s3 {

// What the sender is to do after Take (the verdicts of the storage seam).
enum class StepNext {
  kGoOn,       // the step succeeded: ask Next() for the next (none once done())
  kSendAgain,  // send Next()'s request at once, without a pause
  kRetry,      // a passing failure: the same step may go again after a pause
  kGiveUp,     // a final failure: the upload is over, result() says why
};

struct StepVerdict {
  StepNext next = StepNext::kGoOn;
  Result result;  // ok for kGoOn; the failure otherwise
};

class S3Upload {
 public:
  // Reads count bytes at offset of the content into buffer; false when they
  // cannot be read.
  using Reader = std::function<bool(std::int64_t offset, std::size_t count, std::string& buffer)>;

  // An upload of the length bytes that read supplies under key (a text) with
  // options. client must outlive the upload.
  S3Upload(const S3Client& client, std::string key, std::int64_t length, Reader read,
           PutOptions options);

  // The request of the current step, valid until the next call of Take or of
  // Next after Take; the same request again until Take is called (signed
  // anew after a Take, so a retry carries a fresh time). Null when the
  // upload is over: done(), or result() says why not (kLocalFile: the
  // content could not be read; kInvalidInput: more parts than S3 takes).
  const platform::HttpRequest* Next();

  // Judges response, the response to Next()'s request.
  StepVerdict Take(const platform::HttpResponse& response);

  bool done() const { return state_ == State::kDone; }
  // ok once done(); the failure that ended the upload; otherwise ok.
  const Result& result() const { return result_; }
  // Bytes of content the endpoint has taken.
  std::int64_t sent() const { return sent_; }
  // Whether the upload goes in parts.
  bool multipart() const { return multipart_; }
  // The multipart upload's id once created; empty otherwise.
  const std::string& uploadId() const { return uploadId_; }
  // A multipart upload was created and neither completed nor aborted: its
  // parts stay behind unless AbortRequest() is sent.
  bool Unfinished() const {
    return !uploadId_.empty() && state_ != State::kDone && state_ != State::kFailed;
  }
  // The request that aborts the multipart upload (for a sender that gives up
  // on its own, after its retries); only when Unfinished().
  platform::HttpRequest AbortRequest() const;

 private:
  enum class State { kPut, kCreate, kPart, kComplete, kAbort, kDone, kFailed };

  bool ReadContent(std::int64_t offset, std::int64_t count);
  StepVerdict Fail(Result failure);

  const S3Client& client_;
  std::string key_;
  std::string keyUtf8_;
  std::int64_t length_;
  Reader read_;
  PutOptions options_;
  bool multipart_ = false;
  State state_;
  std::string uploadId_;
  int part_ = 0;  // the current part, from 1
  int partCount_ = 0;
  std::vector<std::string> etags_;  // of the parts taken, in order
  std::string buffer_;              // the current step's body
  std::unique_ptr<platform::HttpRequest> request_;
  std::int64_t sent_ = 0;
  Result result_;
  Result ending_;  // the failure an abort is sent for
};

}  // namespace pelorin::s3
