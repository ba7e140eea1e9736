#include "storage/s3/s3_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/xml_reader.h"
#include "run/picture_kind.h"
#include "storage/s3/s3_client.h"
#include "storage/s3/s3_upload.h"
#include "util/codepage.h"
#include "util/text.h"

namespace pelorin {
namespace {

using platform::HttpRequest;
using platform::HttpResponse;

// The clock installed when a request is signed, for a store given none.
class InstalledClock final : public platform::Clock {
 public:
  platform::LocalTime Now() const override { return platform::CurrentClock().Now(); }
  std::int64_t UnixTime() const override { return platform::CurrentClock().UnixTime(); }
  bool Uses24HourClock() const override { return platform::CurrentClock().Uses24HourClock(); }
};

// The host name of an http[s] address, without port or brackets; empty when
// address has no "://".
std::string HostName(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view host = address.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (!host.empty() && host.front() == '[') return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.find(':')));
}

bool IsIpAddress(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool VirtualHostStyle(const S3StoreSettings& settings) {
  if (settings.addressing == "virtual") return true;
  if (settings.addressing == "path") return false;
  // Bucket host names need DNS: an IP address or localhost has none.
  const std::string host = HostName(settings.endpoint);
  return !IsIpAddress(host) && !EqualsNoCase(host, "localhost");
}

s3::Settings WireSettings(const S3StoreSettings& settings) {
  s3::Settings wire;
  wire.endpoint = settings.endpoint;
  if (!settings.region.empty()) wire.region = settings.region;
  wire.bucket = settings.bucket;
  wire.credentials = {settings.accessKey, settings.secretKey, settings.sessionToken};
  wire.virtualHost = VirtualHostStyle(settings);
  wire.cacheControl = settings.cacheControl;
  wire.acl = settings.acl;
  wire.multipartThreshold = settings.multipartThreshold;
  wire.partSize = settings.partSize;
  wire.conditionalWrites = settings.conditionalWrites != S3ConditionalWrites::kAskFirst;
  return wire;
}

StepNext Seam(s3::StepNext next) {
  switch (next) {
    case s3::StepNext::kGoOn:
      return StepNext::kGoOn;
    case s3::StepNext::kSendAgain:
      return StepNext::kSendAgain;
    case s3::StepNext::kRetry:
      return StepNext::kRetry;
    case s3::StepNext::kGiveUp:
      break;
  }
  return StepNext::kGiveUp;
}

// Pause before the attempt after failures failed ones: doubling from 250 ms.
void Backoff(int failures) {
  const int shift = std::min(failures - 1, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(250) * (1 << std::max(shift, 0)));
}

// What a store knows of its endpoint's conditional writes, shared by its
// uploads (S3ConditionalWrites).
class WriteGuard {
 public:
  explicit WriteGuard(S3ConditionalWrites mode)
      : mode_(mode),
        known_(mode == S3ConditionalWrites::kTrusted    ? Known::kHonoured
               : mode == S3ConditionalWrites::kAskFirst ? Known::kIgnored
                                                        : Known::kUnknown) {}

  // Whether an upload must ask first whether its key is taken.
  bool AskFirst() const { return known_.load() != Known::kHonoured; }
  // Whether the caller is to learn: only while nothing is known and no other
  // upload learns; true claims it until Learned or Unclaim.
  bool ClaimLearning() {
    if (mode_ != S3ConditionalWrites::kLearn || known_.load() != Known::kUnknown) return false;
    bool expected = false;
    return learning_.compare_exchange_strong(expected, true);
  }
  void Learned(bool honoured) { known_ = honoured ? Known::kHonoured : Known::kIgnored; }
  void Unclaim() { learning_ = false; }

 private:
  enum class Known { kUnknown, kHonoured, kIgnored };
  S3ConditionalWrites mode_;
  std::atomic<Known> known_;
  std::atomic<bool> learning_{false};
};

// An upload as the seam's steps, with a look at a taken key: where the
// endpoint is not trusted with the condition, a HeadObject first; after it
// finds the key taken (with as many bytes), or after a 412 on a single put,
// the object is read back, and the same bytes count as stored. The upload
// that learns for the store sends its put a second time.
class S3Steps final : public UploadSteps {
 public:
  S3Steps(const s3::S3Client& client, platform::HttpTransport& aborter, WriteGuard& guard,
          std::string key, std::int64_t length, Reader read)
      : client_(client), aborter_(aborter), guard_(guard), length_(length), read_(std::move(read)) {
    std::string head;
    const auto sniffed = static_cast<std::size_t>(std::min<std::int64_t>(length, 4096));
    // Unreadable content ends the upload when its bytes are read.
    options_.contentType = read_(0, sniffed, head) ? PictureContentType(head) : "";
    key_ = key;
    keyUtf8_ = TextToUtf8(key);
    upload_ = std::make_unique<s3::S3Upload>(client_, std::move(key), length, read_, options_);
  }

  ~S3Steps() override {
    // A sender that gave up after its retries leaves the parts stored but
    // not billed as an object: abort them.
    if (upload_->Unfinished()) aborter_.Perform(upload_->AbortRequest());
    if (learning_) guard_.Unclaim();
  }

  const HttpRequest* Next() override {
    if (phase_ == Phase::kStart) {
      // Decided when the upload starts rather than when it was queued: what
      // the store learns meanwhile spares the uploads queued behind it.
      phase_ = guard_.AskFirst() ? Phase::kAsk : Phase::kUpload;
      learning_ = phase_ == Phase::kAsk && !upload_->multipart() && guard_.ClaimLearning();
    }
    switch (phase_) {
      case Phase::kAsk:
        if (!request_) request_ = s3::HeadObjectRequest(client_, key_);
        return &*request_;
      case Phase::kCompare:
        if (!request_) request_ = client_.Make("GET", keyUtf8_, {}, {}, {});
        return &*request_;
      case Phase::kUpload:
        return upload_->Next();
      case Phase::kAgain:
        return again_->Next();
      case Phase::kStart:
      case Phase::kOver:
        break;
    }
    return nullptr;
  }

  StepVerdict Take(HttpResponse response) override {
    switch (phase_) {
      case Phase::kAsk:
        return TakeAnswer(response);
      case Phase::kCompare:
        return TakeComparison(response);
      case Phase::kUpload:
        return TakeUpload(response);
      case Phase::kAgain:
        return TakeAgain(response);
      case Phase::kStart:
      case Phase::kOver:
        break;
    }
    return {StepNext::kGiveUp, result()};
  }

  bool done() const override { return same_ || (phase_ != Phase::kAgain && upload_->done()); }
  const Result& result() const override { return ended_ ? ending_ : upload_->result(); }
  std::int64_t sent() const override { return same_ ? length_ : upload_->sent(); }

 private:
  // Not started; asking first; reading the object of a taken key back; the
  // upload itself; its put once more to learn whether the endpoint refuses
  // it; no more steps.
  enum class Phase { kStart, kAsk, kCompare, kUpload, kAgain, kOver };

  StepVerdict End(Result failure) {
    phase_ = Phase::kOver;
    ended_ = true;
    ending_ = std::move(failure);
    return {StepNext::kGiveUp, ending_};
  }

  static Result Taken(int status) {
    return Result::Fail(ResultCode::kKeyExists, "the key is taken", status);
  }

  StepVerdict TakeAnswer(const HttpResponse& response) {
    request_.reset();
    s3::ObjectInfo info;
    Result r = s3::ReadHeadReply(response, info);
    if (r.code == ResultCode::kNotFound) {
      phase_ = Phase::kUpload;
      return {StepNext::kGoOn, Result::Ok(response.status)};
    }
    if (!r.ok()) return r.retryable ? StepVerdict{StepNext::kRetry, std::move(r)} : End(r);
    // Other sizes cannot be the same bytes: no need to read them.
    taken_ = Taken(response.status);
    if (info.size != length_) return End(taken_);
    phase_ = Phase::kCompare;
    return {StepNext::kSendAgain, taken_};
  }

  StepVerdict TakeUpload(const HttpResponse& response) {
    s3::StepVerdict verdict = upload_->Take(response);
    if (verdict.next == s3::StepNext::kGiveUp && verdict.result.code == ResultCode::kKeyExists &&
        !upload_->multipart()) {
      taken_ = verdict.result;
      phase_ = Phase::kCompare;
      return {StepNext::kSendAgain, std::move(verdict.result)};
    }
    if (verdict.next == s3::StepNext::kGoOn && upload_->done() && learning_) {
      // The object is stored: the same put again, with the condition, must be
      // refused by an endpoint that honours it (and writes the same bytes and
      // headers again by one that does not).
      s3::PutOptions again = options_;
      again.ifNoneMatch = true;
      again_ = std::make_unique<s3::S3Upload>(client_, key_, length_, read_, again);
      phase_ = Phase::kAgain;
    }
    return {Seam(verdict.next), std::move(verdict.result)};
  }

  StepVerdict TakeAgain(const HttpResponse& response) {
    const s3::StepVerdict verdict = again_->Take(response);
    if (verdict.next == s3::StepNext::kRetry) return {StepNext::kRetry, verdict.result};
    if (verdict.next == s3::StepNext::kGoOn) {
      guard_.Learned(false);
    } else if (verdict.result.code == ResultCode::kKeyExists) {
      guard_.Learned(true);
    } else {
      guard_.Unclaim();  // nothing learnt: a later upload tries
    }
    learning_ = false;
    phase_ = Phase::kUpload;  // the upload itself is done
    return {StepNext::kGoOn, Result::Ok(response.status)};
  }

  StepVerdict TakeComparison(const HttpResponse& response) {
    request_.reset();
    Result read = s3::JudgeReply(response);
    if (!read.ok() && read.retryable) return {StepNext::kRetry, std::move(read)};
    std::string bytes;
    if (read.ok() && static_cast<std::int64_t>(response.body.size()) == length_ &&
        read_(0, static_cast<std::size_t>(length_), bytes) && bytes == response.body) {
      phase_ = Phase::kOver;
      same_ = true;
      return {StepNext::kGoOn, Result::Ok(response.status)};
    }
    return End(taken_);
  }

  const s3::S3Client& client_;
  platform::HttpTransport& aborter_;
  WriteGuard& guard_;
  std::int64_t length_;
  Reader read_;
  s3::PutOptions options_;
  std::string key_;
  std::string keyUtf8_;
  std::unique_ptr<s3::S3Upload> upload_;
  std::unique_ptr<s3::S3Upload> again_;  // the learning put
  Phase phase_ = Phase::kStart;
  bool learning_ = false;               // this upload learns for the store
  std::optional<HttpRequest> request_;  // of kAsk and kCompare
  bool same_ = false;                   // the taken key holds the same bytes
  bool ended_ = false;                  // ended by ending_
  Result ending_;
  Result taken_;  // what found the key taken
};

class S3Store final : public ObjectStore {
 public:
  S3Store(const S3StoreSettings& settings, platform::WaitHook waitHook,
          const platform::Clock* clock)
      : client_(WireSettings(settings), clock ? *clock : installed_),
        guard_(settings.conditionalWrites),
        prefix_(settings.keyPrefix),
        publicBase_(settings.publicUrl),
        retries_(settings.retries) {
    while (!publicBase_.empty() && publicBase_.back() == '/') publicBase_.pop_back();
    if (waitHook) transport_.SetWaitHook(std::move(waitHook));
  }

  void SetProxy(platform::ProxyChoice proxy) { transport_.SetProxy(std::move(proxy)); }

  std::unique_ptr<UploadSteps> StartUpload(const std::string& key, std::int64_t length,
                                           UploadSteps::Reader read) override {
    return std::make_unique<S3Steps>(client_, transport_, guard_, prefix_ + key, length,
                                     std::move(read));
  }

  Result Put(const std::string& key, std::string_view bytes) override {
    return Finish(*ObjectStore::StartUpload(key, bytes));
  }

  Result PutFile(const std::string& path, const std::string& key, Transfer) override {
    // One request below the multipart threshold, parts above it: S3 has no
    // other way, so the transfer asked for changes nothing.
    std::error_code error;
    const std::filesystem::path file = PathFromUtf8(path);
    const auto size = std::filesystem::file_size(file, error);
    std::ifstream in(file, std::ios::binary);
    if (error || !in) return Result::Fail(ResultCode::kLocalFile, "cannot read " + path);
    // Each step reads its own bytes when it is sent: a large file is never
    // held whole.
    auto read = [&in](std::int64_t offset, std::size_t count, std::string& buffer) {
      buffer.resize(count);
      in.clear();
      in.seekg(offset);
      in.read(buffer.data(), static_cast<std::streamsize>(count));
      return static_cast<std::size_t>(in.gcount()) == count;
    };
    return Finish(*StartUpload(key, static_cast<std::int64_t>(size), read));
  }

  Result Remove(const std::string& key) override {
    // S3 deletes a missing key without complaint; the seam says kNotFound.
    const std::string full = prefix_ + key;
    HttpResponse response;
    Result known = Exchange([&] { return s3::HeadObjectRequest(client_, full); }, response);
    if (!known.ok()) return known;
    return Exchange([&] { return s3::DeleteObjectRequest(client_, full); }, response);
  }

  Result List(const ListRequest& request, ListPage& page) override {
    s3::ListQuery query;
    query.prefix = prefix_ + request.prefix;
    query.delimiter = request.delimiter;
    query.maxKeys = request.limit;
    query.continuationToken = request.marker;
    HttpResponse response;
    Result r = Exchange([&] { return s3::ListObjectsRequest(client_, query); }, response);
    s3::ListResult listed;
    if (r.ok()) r = s3::ReadListReply(response, listed);
    if (!r.ok()) return r;
    page = ListPage();
    for (const std::string& key : listed.keys) page.keys.push_back(Relative(key));
    for (const std::string& prefix : listed.commonPrefixes) {
      page.commonPrefixes.push_back(Relative(prefix));
    }
    page.nextMarker = listed.nextContinuationToken;
    return r;
  }

  std::string PublicAddress(const std::string& key) const override {
    const std::string full = prefix_ + key;
    if (publicBase_.empty()) return client_.ObjectUrl(full);
    return publicBase_ + s3::S3Path("/", TextToUtf8(full));
  }

  AccountCheck CheckAccount() override;

 private:
  std::string Relative(const std::string& key) const {
    return key.starts_with(prefix_) ? key.substr(prefix_.size()) : key;
  }

  // Sends the request make gives (signed anew for each attempt), again after
  // a passing failure up to retries_ times; the last response in response.
  Result Exchange(const std::function<HttpRequest()>& make, HttpResponse& response) {
    for (int failures = 0;;) {
      response = transport_.Perform(make());
      Result r = s3::JudgeReply(response);
      if (r.ok() || !r.retryable || failures >= retries_) return r;
      Backoff(++failures);
    }
  }

  // Sends every step of an upload as the transfer engine would.
  Result Finish(UploadSteps& steps) {
    int failures = 0;
    while (const HttpRequest* request = steps.Next()) {
      StepVerdict verdict = steps.Take(transport_.Perform(*request));
      if (verdict.next == StepNext::kGiveUp) return verdict.result;
      if (verdict.next == StepNext::kRetry) {
        if (failures >= retries_) return verdict.result;
        Backoff(++failures);
      } else if (verdict.next == StepNext::kGoOn) {
        failures = 0;
      }
    }
    return steps.done() ? Result::Ok() : steps.result();
  }

  InstalledClock installed_;
  s3::S3Client client_;
  WriteGuard guard_;
  platform::HttpTransport transport_;
  std::string prefix_;
  std::string publicBase_;
  int retries_;
};

// The account check's verdict on a failed request to where.
AccountCheck Failed(AccountCheck check, AccountHost where, std::string host, const Result& r) {
  check.where = where;
  check.host = std::move(host);
  check.status = r.status;
  check.serviceWords = TextToUtf8(ShowableText(r.message));
  std::string code, message;
  const bool skewed =
      s3::ReadError(TextToUtf8(r.reply), code, message) && code == "RequestTimeTooSkewed";
  if (r.status == 0) {
    check.problem = AccountProblem::kNoAnswer;
  } else if (r.code == ResultCode::kAuthorization && !skewed) {
    check.problem = AccountProblem::kKeysRefused;
  } else if (r.code == ResultCode::kNotFound) {
    check.problem = AccountProblem::kUnknownBucket;
  } else if (r.code == ResultCode::kBadReply) {
    check.problem = AccountProblem::kNotTheService;
  } else {
    check.problem = AccountProblem::kOther;
  }
  return check;
}

AccountCheck S3Store::CheckAccount() {
  AccountCheck check;
  const std::string& endpoint = client_.settings().endpoint;
  platform::HttpTransport& transport = transport_;

  s3::ListQuery one;
  one.prefix = prefix_;
  one.maxKeys = 1;
  s3::ListResult listed;
  Result r = s3::ReadListReply(transport.Perform(s3::ListObjectsRequest(client_, one)), listed);
  if (!r.ok()) return Failed(check, AccountHost::kList, endpoint, r);
  check.passed.push_back(AccountStep::kListed);

  // A multipart upload begun and aborted: a write that stores nothing.
  const std::string probe = TextToUtf8(prefix_) + ".pelorin-check";
  HttpResponse created = transport.Perform(client_.Make("POST", probe, {{"uploads", ""}}, {}, {}));
  r = s3::JudgeReply(created);
  platform::XmlElement root;
  std::string unread;
  if (r.ok() &&
      (!platform::ReadXml(created.body, root, unread) || root.ChildText("UploadId").empty())) {
    r = Result::Fail(ResultCode::kBadReply, "no upload id in the reply", created.status);
  }
  if (!r.ok()) return Failed(check, AccountHost::kUpload, endpoint, r);
  r = s3::JudgeReply(transport.Perform(
      client_.Make("DELETE", probe, {{"uploadId", root.ChildText("UploadId")}}, {}, {})));
  if (!r.ok()) return Failed(check, AccountHost::kUpload, endpoint, r);
  check.passed.push_back(AccountStep::kBlockTaken);

  // The same small object written twice under the probe's key, each time
  // asking that a taken key be refused: the second must be refused.
  const auto conditionalPut = [&] {
    return transport.Perform(
        client_.Make("PUT", probe, {}, {{"If-None-Match", "*"}}, "pelorin check\n"));
  };
  const Result first = s3::JudgeReply(conditionalPut());
  // Refused at once: a check that ended early left the object.
  const Result second = first.ok() ? s3::JudgeReply(conditionalPut()) : first;
  if (!second.ok() && second.code != ResultCode::kKeyExists) {
    return Failed(check, AccountHost::kUpload, endpoint, second);
  }
  check.passed.push_back(second.ok() ? AccountStep::kOverwriteTaken
                                     : AccountStep::kOverwriteRefused);
  if (!s3::JudgeReply(transport.Perform(s3::DeleteObjectRequest(client_, Utf8ToText(probe))))
           .ok()) {
    check.passed.push_back(AccountStep::kCheckObjectLeft);
    check.leftKey = probe;
  }

  const std::string publicPlace = publicBase_.empty() ? endpoint : publicBase_;
  if (listed.keys.empty()) {
    check.passed.push_back(AccountStep::kDomainUnchecked);
    return check;
  }
  HttpRequest head;
  head.method = "HEAD";
  head.url = PublicAddress(Relative(listed.keys.front()));
  const HttpResponse served = transport.Perform(head);
  if (!served.ok()) {
    return Failed(check, AccountHost::kDomain, publicPlace,
                  Result::NoResponse(served.error, served.errorText));
  }
  if (served.status != 200) {
    check.problem = AccountProblem::kDomainNotServing;
    check.where = AccountHost::kDomain;
    check.host = publicPlace;
    check.status = served.status;
    check.key = TextToUtf8(listed.keys.front());
    return check;
  }
  check.passed.push_back(AccountStep::kDomainServes);
  return check;
}

}  // namespace

std::vector<std::string> MissingS3Settings(const S3StoreSettings& settings, StoreUse) {
  const struct {
    const char* label;
    const std::string& value;
  } rows[] = {
      {"endpoint", settings.endpoint},
      {"access key", settings.accessKey},
      {"secret key", settings.secretKey},
      {"bucket", settings.bucket},
  };
  std::vector<std::string> missing;
  for (const auto& row : rows) {
    if (row.value.empty()) missing.push_back(row.label);
  }
  return missing;
}

std::string S3SettingsFault(const S3StoreSettings& settings) {
  if (!settings.addressing.empty() && settings.addressing != "virtual" &&
      settings.addressing != "path") {
    return "addressing must be virtual or path";
  }
  if (!settings.endpoint.empty()) {
    if (settings.addressing == "virtual" && IsIpAddress(HostName(settings.endpoint))) {
      return "addressing = virtual needs a host name in the endpoint, not an IP address; use "
             "addressing = path";
    }
    s3::Settings wire = WireSettings(settings);
    if (wire.bucket.empty()) wire.bucket = "bucket";  // missing, not wrong
    const Result checked = s3::CheckSettings(wire, false);
    if (!checked.ok()) return checked.message;
  } else if (settings.partSize < s3::kMinPartSize) {
    return "parts must be at least 5 MiB";
  }
  if (!settings.publicUrl.empty() && !settings.publicUrl.starts_with("http://") &&
      !settings.publicUrl.starts_with("https://")) {
    return "public_url must begin with http:// or https://";
  }
  return "";
}

std::unique_ptr<ObjectStore> MakeS3Store(const S3StoreSettings& settings,
                                         platform::WaitHook waitHook, const platform::Clock* clock,
                                         platform::ProxyChoice proxy) {
  auto store = std::make_unique<S3Store>(settings, std::move(waitHook), clock);
  store->SetProxy(std::move(proxy));
  return store;
}

std::string PictureContentType(const std::string& bytes) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},     {".jpg", "image/jpeg"},  {".gif", "image/gif"},
      {".webp", "image/webp"},   {".bmp", "image/bmp"},   {".ico", "image/x-icon"},
      {".tif", "image/tiff"},    {".avif", "image/avif"}, {".heic", "image/heic"},
      {".svg", "image/svg+xml"},
  };
  const std::string extension = PictureExtension(bytes);
  for (const auto& [ext, type] : kTypes) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace pelorin
