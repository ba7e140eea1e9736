/*
 * Runs one upload as a state machine. The constructor chooses a single PutObject or the multipart
 * path from the length. Next() builds the request for the current state and caches it, and Take()
 * judges the response and then moves the state on or passes the failure to Fail(). The multipart
 * path goes create, then each part read only when its step comes, keeping ETags in order, then a
 * completion listing them. A final failure once an upload id exists detours through the abort
 * state, and ending_ keeps the failure to report afterwards.
 */
#include "storage/s3/s3_upload.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/xml_reader.h"
#include "util/codepage.h"

namespace pelorin::s3 {
namespace {

// Escapes markup characters so an ETag can sit inside the completion XML body.
std::string XmlEscape(std::string_view text) {
  std::string out;
  AppendMarkupEscaped(out, text);
  return out;
}

}  // namespace

S3Upload::S3Upload(const S3Client& client, std::string key, std::int64_t length, Reader read,
                   PutOptions options)
    : client_(client),
      key_(std::move(key)),
      keyUtf8_(TextToUtf8(key_)),
      length_(length),
      read_(std::move(read)),
      options_(std::move(options)) {
  const Settings& settings = client_.settings();
  // Zero-length content stays a single put even when the threshold is zero, so partCount_ is never
  // zero on the multipart path.
  multipart_ = length_ >= settings.multipartThreshold && length_ > 0;
  state_ = multipart_ ? State::kCreate : State::kPut;
  if (multipart_) {
    // Ceiling division, capped at kMaxParts + 1 so a huge count fits in an int and the create step
    // can refuse it; for example 20 MiB in 8 MiB parts gives (20 + 8 - 1) / 8 = 3 parts.
    partCount_ = static_cast<int>(std::min<std::int64_t>(
        (length_ + settings.partSize - 1) / settings.partSize, kMaxParts + 1));
  }
}

bool S3Upload::ReadContent(std::int64_t offset, std::int64_t count) {
  buffer_.clear();
  // An empty range gives an empty body without calling the reader.
  if (count == 0) return true;
  // A short read fails the same way as a false return, so a file that shrank is never sent
  // truncated.
  if (!read_(offset, static_cast<std::size_t>(count), buffer_) ||
      static_cast<std::int64_t>(buffer_.size()) != count) {
    result_ = Result::Fail(ResultCode::kLocalFile, "the content could not be read");
    state_ = State::kFailed;
    return false;
  }
  return true;
}

const platform::HttpRequest* S3Upload::Next() {
  // Until Take resets it, the cached request is handed out again unchanged.
  if (request_) return request_.get();
  const Settings& settings = client_.settings();
  platform::HttpRequest request;
  switch (state_) {
    case State::kPut:
      if (!ReadContent(0, length_)) return nullptr;
      request = PutObjectRequest(client_, key_, buffer_, options_);
      break;
    case State::kCreate: {
      if (partCount_ > kMaxParts) {
        result_ = Result::Fail(ResultCode::kInvalidInput,
                               "the file needs more than 10000 parts: make the parts larger");
        state_ = State::kFailed;
        return nullptr;
      }
      // The object's own headers go with the create; the condition with the
      // completion, which is when the key is taken.
      PutOptions createOptions = options_;
      createOptions.ifNoneMatch = false;
      request = client_.Make("POST", keyUtf8_, {{"uploads", ""}},
                             client_.UploadHeaders(createOptions), {});
      break;
    }
    case State::kPart: {
      // Part 3 of 8 MiB parts starts at 16 MiB; the last part takes only what is left, 4 MiB of a
      // 20 MiB file.
      std::int64_t offset = static_cast<std::int64_t>(part_ - 1) * settings.partSize;
      std::int64_t count = std::min(settings.partSize, length_ - offset);
      if (!ReadContent(offset, count)) {
        // Parts already taken would stay behind: abort before ending.
        ending_ = result_;
        result_ = Result();
        state_ = State::kAbort;
        // Recurses once into the abort case, which reads nothing, so it cannot loop.
        return Next();
      }
      request = client_.Make("PUT", keyUtf8_,
                             {{"partNumber", std::to_string(part_)}, {"uploadId", uploadId_}}, {},
                             buffer_, settings.unsignedParts);
      break;
    }
    case State::kComplete: {
      buffer_ = "<CompleteMultipartUpload>";
      // Part numbers are positions in etags_, which gains one ETag per accepted part in order, so
      // they match the numbers the parts were sent with.
      for (std::size_t i = 0; i < etags_.size(); ++i) {
        buffer_ += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
                   XmlEscape(etags_[i]) + "</ETag></Part>";
      }
      buffer_ += "</CompleteMultipartUpload>";
      std::vector<platform::HeaderLine> headers{{"Content-Type", "application/xml"}};
      // The condition is sent only when the options ask for it and the settings allow it.
      if (options_.ifNoneMatch && settings.conditionalWrites) {
        headers.emplace_back("If-None-Match", "*");
      }
      request =
          client_.Make("POST", keyUtf8_, {{"uploadId", uploadId_}}, std::move(headers), buffer_);
      break;
    }
    case State::kAbort:
      buffer_.clear();
      request = AbortRequest();
      break;
    case State::kDone:
    case State::kFailed:
      return nullptr;
  }
  request_ = std::make_unique<platform::HttpRequest>(std::move(request));
  return request_.get();
}

platform::HttpRequest S3Upload::AbortRequest() const {
  return client_.Make("DELETE", keyUtf8_, {{"uploadId", uploadId_}}, {}, {});
}

StepVerdict S3Upload::Fail(Result failure) {
  // During the abort every outcome ends the upload, retryable or not, so the abort is tried once;
  // elsewhere a retryable failure leaves the state as is, so the same step is sent again.
  if (!failure.retryable || state_ == State::kAbort) {
    if (state_ == State::kAbort) {
      // Whatever the abort got, the upload ends with what ended it.
      result_ = ending_;
      state_ = State::kFailed;
      return {StepNext::kGiveUp, result_};
    }
    // With an upload id, parts may exist: the failure waits in ending_ while the caller sends the
    // abort at once.
    if (!uploadId_.empty()) {
      ending_ = failure;
      state_ = State::kAbort;
      return {StepNext::kSendAgain, std::move(failure)};
    }
    result_ = failure;
    state_ = State::kFailed;
    return {StepNext::kGiveUp, std::move(failure)};
  }
  return {StepNext::kRetry, std::move(failure)};
}

StepVerdict S3Upload::Take(const platform::HttpResponse& response) {
  // Dropping the cached request makes the next Next() sign a fresh one.
  request_.reset();
  Result judged = JudgeReply(response);
  if (!judged.ok()) return Fail(std::move(judged));
  switch (state_) {
    case State::kPut:
      sent_ = length_;
      state_ = State::kDone;
      break;
    case State::kCreate: {
      platform::XmlElement root;
      std::string error;
      if (!platform::ReadXml(response.body, root, error) ||
          root.name != "InitiateMultipartUploadResult" || root.ChildText("UploadId").empty()) {
        Result bad =
            Result::Fail(ResultCode::kBadReply, "no upload id in the reply", response.status);
        bad.reply = Utf8ToText(response.body);
        return Fail(std::move(bad));
      }
      uploadId_ = root.ChildText("UploadId");
      part_ = 1;
      state_ = State::kPart;
      break;
    }
    case State::kPart: {
      std::string etag = response.Header("ETag");
      if (etag.empty()) {
        return Fail(Result::Fail(ResultCode::kBadReply, "a part was taken without an ETag",
                                 response.status));
      }
      etags_.push_back(std::move(etag));
      // Counted from the buffer, which still holds this part's bytes until it is cleared below.
      sent_ += static_cast<std::int64_t>(buffer_.size());
      if (++part_ > partCount_) state_ = State::kComplete;
      break;
    }
    case State::kComplete:
      state_ = State::kDone;
      break;
    case State::kAbort:
      // A successful abort also goes through Fail, which ends the upload with ending_.
      return Fail(Result::Ok());
    case State::kDone:
    case State::kFailed:
      break;
  }
  buffer_.clear();
  return {StepNext::kGoOn, Result::Ok(response.status)};
}

}  // namespace pelorin::s3
