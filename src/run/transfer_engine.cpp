/*
 * Runs queued downloads, plain HTTP exchanges and store uploads as jobs, kept by id in jobs_, on
 * the platform runner within the limits. Run loops: StartReady launches what the limits allow
 * (front_ first, holding uploads, next upload steps and retries; then each host's oldest fresh
 * download; then tail_ in queue order when one job runs at a time), the runner's Wait hands back
 * finished transfers, and Finish retries, sends the next step or completes the job. Each
 * completion goes through Complete, which with one job at a time and a pace holds it back for the
 * pace so nothing starts meanwhile. A stopped Run drops what is left and returns false.
 */
#include "run/transfer_engine.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/strings.h"
#include "platform/downloader.h"

namespace pelorin {
namespace {

using std::chrono::milliseconds;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, so the leap day falls at the
  // end of a shifted year.
  y -= m <= 2;
  // An era is 400 years; subtracting 399 first makes the division round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the shifted year counted from March 1: March 1 gives (2)/5 + 0 = 0, January 1 (m + 9 =
  // 10) gives 1532/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days per era. For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 134685 + 92 - 3 +
  // 306 = 135080; 4 * 146097 + 135080 = 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The Unix time of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT");
// nullopt when value is not one.
std::optional<std::int64_t> ParseHttpDate(std::string_view value) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Www, DD Mmm YYYY HH:MM:SS GMT": 29 characters.
  if (value.size() != 29 || value.substr(3, 2) != ", " || value.substr(25) != " GMT") {
    return std::nullopt;
  }
  // Reads length digits at at into out; false at the first non-digit, leaving out partly built.
  const auto number = [&](size_t at, size_t length, int& out) {
    out = 0;
    for (size_t i = at; i < at + length; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(value[i]))) return false;
      out = out * 10 + (value[i] - '0');
    }
    return true;
  };
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!number(5, 2, day) || value[7] != ' ' || value[11] != ' ' || !number(12, 4, year) ||
      value[16] != ' ' || !number(17, 2, hour) || value[19] != ':' || !number(20, 2, minute) ||
      value[22] != ':' || !number(23, 2, second)) {
    return std::nullopt;
  }
  const std::string_view month = value.substr(8, 3);
  const auto found = std::find(std::begin(kMonths), std::end(kMonths), month);
  // Month names match case-sensitively; a second of 60 is let through as a leap second.
  if (found == std::end(kMonths) || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  const auto monthNumber = static_cast<unsigned>(found - std::begin(kMonths) + 1);
  return DaysFromCivil(year, monthNumber, static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

// Whether a failed exchange may go better when sent again.
bool Transient(const platform::HttpResponse& response) {
  // Uses Result's own retryable flag, so the engine retries exactly what Result calls retryable.
  if (response.error != platform::TransportError::kNone) {
    return Result::NoResponse(response.error, "").retryable;
  }
  return Result::FromStatus(response.status, "").retryable;
}

}  // namespace

// The ceiling is base * 2^(attempt-1) up to the cap; the delay is random * ceiling, lifted to
// retryAfter when that is longer. With base 500 ms, attempt 3 and random 0.5: ceiling 2000, delay
// 1000; a Retry-After of 3 s gives 3000.
milliseconds RetryDelay(int attempt, std::optional<milliseconds> retryAfter, double random,
                        const TransferLimits& limits) {
  // base * 2^(attempt-1), capped; the doubling stops once past the cap.
  milliseconds ceiling = limits.backoffBase;
  // Stopping the doubling at the cap keeps large attempt numbers from overflowing.
  for (int i = 1; i < attempt && ceiling < limits.backoffCap; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, limits.backoffCap);
  const double drawn = std::clamp(random, 0.0, 1.0) * static_cast<double>(ceiling.count());
  milliseconds delay(static_cast<milliseconds::rep>(drawn));
  // random = 1.0 would hit the ceiling; one millisecond less keeps the drawn delay below it.
  if (delay >= ceiling && ceiling.count() > 0) delay = ceiling - milliseconds(1);
  if (retryAfter && *retryAfter > delay) delay = *retryAfter;
  return delay;
}

std::optional<milliseconds> ParseRetryAfter(std::string_view value, std::int64_t unixNow) {
  value = TrimBytes(value, " \t");
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // Ten or more digits give max, which no retryAfterLimit allows; nine digits times 1000 still
    // fit the 64-bit count.
    if (value.size() > 9) return milliseconds::max();
    std::int64_t seconds = 0;
    for (char c : value) seconds = seconds * 10 + (c - '0');
    return milliseconds(seconds * 1000);
  }
  const std::optional<std::int64_t> at = ParseHttpDate(value);
  if (!at) return std::nullopt;
  // A date already past asks for no wait at all.
  return milliseconds(std::max<std::int64_t>(0, *at - unixNow) * 1000);
}

std::string HostOf(std::string_view url) {
  std::string port = "80";
  if (StartsWithNoCase(url, "http://")) {
    url.remove_prefix(7);
  } else if (StartsWithNoCase(url, "https://")) {
    url.remove_prefix(8);
    port = "443";
  } else {
    return std::string(url);
  }
  // The authority ends at the first "/", "?" or "#".
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host;
  for (char c : authority) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A port is what follows the last colon, unless that colon sits inside
  // the brackets of an IPv6 address.
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  // "[::1]" has its last colon before the bracket, so it gets ":80".
  const bool hasPort =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  return hasPort ? host : host + ":" + port;
}

// Any status that came with a body counts as a response here, 2xx or not; the caller judges the
// status. An over-cap body is no response but keeps its status.
FetchResult FetchResultOf(platform::HttpResponse response) {
  platform::DownloadResult d = platform::DownloadResultOf(std::move(response));
  FetchResult f;
  if (d.error == platform::TransportError::kTooLarge) {
    f.result = Result::NoResponse(d.error, "larger than the size cap");
    f.result.status = d.status;
    return f;
  }
  if (d.responded()) {
    f.result = Result::Ok(d.status);
    f.body = std::move(d.body);
  } else {
    f.result = Result::NoResponse(
        d.error, d.errorText.empty() ? platform::TransportErrorName(d.error) : d.errorText);
  }
  return f;
}

// The kind follows the callback that is set: downloaded, exchanged or uploaded. A request marks a
// job that counts against its host's limits.
struct TransferEngine::Job {
  std::uint64_t id = 0;
  // The source host of a download; empty for an upload.
  std::string host;
  // A download's request.
  std::optional<platform::HttpRequest> request;
  // An upload: its key, where its content comes from, the content once
  // read (viewed by upload) and its steps.
  std::string key;
  ContentSource source;
  std::string bytes;
  std::unique_ptr<UploadSteps> upload;
  DownloadDone downloaded;
  ExchangeDone exchanged;
  std::function<void()> starting;
  UploadDone uploaded;
  // 1 + the requests sent again, and the sends of the current request.
  int attempts = 1;
  int stepAttempts = 0;
  // Not to start before this (a pause before a retry).
  TimePoint notBefore{};
};

TransferEngine::TransferEngine(platform::TransferRunner& runner, ObjectStore* store,
                               TransferLimits limits, Now now, Random random,
                               const platform::Clock& wallClock)
    : runner_(runner),
      store_(store),
      limits_(limits),
      now_(std::move(now)),
      random_(std::move(random)),
      wallClock_(wallClock) {
  // At least one job in flight and one per host; negative retries mean none.
  limits_.jobs = std::max(1, limits_.jobs);
  limits_.perHost = std::max(1, limits_.perHost);
  limits_.retries = std::max(0, limits_.retries);
}

TransferEngine::~TransferEngine() {
  Drop();
}

void TransferEngine::Download(const std::string& url, DownloadDone done,
                              std::function<void()> starting,
                              const platform::DownloadOptions& options) {
  auto job = std::make_unique<Job>();
  job->starting = std::move(starting);
  job->id = nextId_++;
  job->host = HostOf(url);
  job->request = platform::DownloadRequest(url, options);
  job->downloaded = std::move(done);
  // The queue holds the raw pointer; the Job stays put on the heap when its unique_ptr moves into
  // jobs_.
  QueueFresh(job.get());
  jobs_.emplace(job->id, std::move(job));
}

void TransferEngine::QueueFresh(Job* job) {
  if (OneAtATime()) {
    // In the order queued; nothing passes over anything.
    tail_.push_back(job);
    return;
  }
  std::deque<Job*>& queue = freshByHost_[job->host];
  // Only each host's first waiting download sits in freshHeads_, ordered by id, so hosts are
  // visited oldest first.
  if (queue.empty()) freshHeads_.emplace(job->id, job);
  queue.push_back(job);
}

// Queued like a download, but its callback gets the raw response instead of a FetchResult.
void TransferEngine::Exchange(platform::HttpRequest request, ExchangeDone done) {
  auto job = std::make_unique<Job>();
  job->id = nextId_++;
  job->host = HostOf(request.url);
  job->request = std::move(request);
  job->exchanged = std::move(done);
  QueueFresh(job.get());
  jobs_.emplace(job->id, std::move(job));
}

void TransferEngine::Upload(const std::string& key, std::string bytes, UploadDone done) {
  Upload(
      key,
      [held = std::move(bytes)](std::string& out) mutable {
        out = std::move(held);
        return Result::Ok();
      },
      std::move(done));
}

void TransferEngine::Upload(const std::string& key, ContentSource source, UploadDone done) {
  auto job = std::make_unique<Job>();
  job->id = nextId_++;
  job->key = key;
  job->source = std::move(source);
  job->uploaded = std::move(done);
  (OneAtATime() ? tail_ : front_).push_back(job.get());
  jobs_.emplace(job->id, std::move(job));
}

// hostLastStart_ is kept, so a host's pace still counts from its last start.
void TransferEngine::Drop() {
  runner_.CancelAll();
  front_.clear();
  freshByHost_.clear();
  freshHeads_.clear();
  tail_.clear();
  jobs_.clear();
  hostInFlight_.clear();
  inFlight_ = 0;
}

void TransferEngine::Complete(std::function<void()> routine) {
  if (!OneAtATime() || limits_.pace <= milliseconds(0)) {
    routine();
    return;
  }
  // With one job at a time only one completion can be pending, so one slot is enough.
  held_ = std::move(routine);
  heldUntil_ = now_() + limits_.pace;
}

void TransferEngine::ReleaseHeld() {
  if (!held_) return;
  // Cleared before the call, so the routine may queue jobs and complete again.
  std::function<void()> routine = std::move(held_);
  held_ = nullptr;
  routine();
}

bool TransferEngine::Run() {
  stopped_ = false;
  while ((!jobs_.empty() || held_) && !stopped_) {
    if (held_ && now_() >= heldUntil_) {
      ReleaseHeld();
      continue;
    }
    // Nothing starts while a completion waits out its pause.
    TimePoint wake = held_ ? heldUntil_ : StartReady();
    if (stopped_) break;
    if (jobs_.empty() && !held_) break;
    // Nothing in flight and nothing waiting for a time: the loop ends, and any jobs left are
    // dropped.
    if (inFlight_ == 0 && wake == TimePoint::max()) break;  // nothing can ever start
    for (platform::FinishedTransfer& finished : runner_.Wait(wake)) {
      // An aborted transfer stops the run; the other finished transfers of this wait are ignored.
      if (finished.response.error == platform::TransportError::kAborted) stopped_ = true;
      if (!stopped_) Finish(std::move(finished));
    }
    // A quit heard while nothing was in flight (waiting out a pace or a
    // backoff) ends the run too.
    if (runner_.StopAsked()) stopped_ = true;
  }
  // A completion still held runs even when the run was stopped.
  ReleaseHeld();
  const bool complete = jobs_.empty();
  if (!complete) Drop();
  return complete;
}

bool TransferEngine::HostFull(const Job& job) const {
  // Uploads have no host and are never held back by it.
  if (job.host.empty()) return false;
  const auto found = hostInFlight_.find(job.host);
  return found != hostInFlight_.end() && found->second >= limits_.perHost;
}

TransferEngine::TimePoint TransferEngine::HostReady(const Job& job, TimePoint ready) const {
  // With one job at a time the pace is kept by Complete instead.
  if (job.host.empty() || OneAtATime()) return ready;
  const auto last = hostLastStart_.find(job.host);
  return last == hostLastStart_.end() ? ready : std::max(ready, last->second + limits_.pace);
}

// Returns the earliest time something waits for (max when nothing does), or now after a job that
// completed without sending, so Run's wait does not block on it.
TransferEngine::TimePoint TransferEngine::StartReady() {
  TimePoint wake = TimePoint::max();
  const TimePoint now = now_();
  // Uploads, next steps and retries first, in their order.
  for (auto it = front_.begin(); it != front_.end() && inFlight_ < limits_.jobs;) {
    Job& job = **it;
    const bool download = job.request.has_value();
    if (download && HostFull(job)) {
      ++it;
      continue;
    }
    const TimePoint ready = download ? HostReady(job, job.notBefore) : job.notBefore;
    if (ready > now) {
      wake = std::min(wake, ready);
      // One at a time keeps the order: nothing overtakes the first.
      if (OneAtATime()) return wake;
      ++it;
      continue;
    }
    it = front_.erase(it);
    // A false Launch has erased the job and may have queued new ones, so the pass ends here.
    if (!Launch(job, now)) return now;
  }
  // Then the downloads not sent yet, oldest first, passing over each host
  // that must wait.
  for (auto it = freshHeads_.begin(); it != freshHeads_.end() && inFlight_ < limits_.jobs;) {
    Job& job = *it->second;
    if (HostFull(job)) {
      ++it;
      continue;
    }
    const TimePoint ready = HostReady(job, job.notBefore);
    if (ready > now) {
      wake = std::min(wake, ready);
      if (OneAtATime()) return wake;
      ++it;
      continue;
    }
    it = freshHeads_.erase(it);
    auto queue = freshByHost_.find(job.host);
    queue->second.pop_front();
    if (queue->second.empty()) {
      freshByHost_.erase(queue);
    } else {
      // Queued later than this one, so met later in this same pass.
      freshHeads_.emplace(queue->second.front()->id, queue->second.front());
    }
    if (!Launch(job, now)) return now;
  }
  // With one job at a time, the transfers in the order queued (so every
  // download before the uploads of what it brought).
  while (!tail_.empty() && inFlight_ < limits_.jobs) {
    Job& job = *tail_.front();
    // In order mode the first waiting job holds back every later one.
    if (job.notBefore > now) return std::min(wake, job.notBefore);
    tail_.pop_front();
    if (!Launch(job, now)) return now;
  }
  return wake;
}

bool TransferEngine::Launch(Job& job, TimePoint now) {
  const bool download = job.request.has_value();
  if (job.starting) {
    std::function<void()> starting = std::move(job.starting);
    job.starting = nullptr;
    starting();
  }
  const platform::HttpRequest* request = nullptr;
  Result unread = Result::Fail(ResultCode::kInvalidInput, "no store to upload to");
  // Reading the content only at start keeps queued uploads from holding their bytes.
  if (job.source && store_ != nullptr) {
    // The content is read when its upload starts.
    unread = job.source(job.bytes);
    job.source = nullptr;
    if (unread.ok()) job.upload = store_->StartUpload(job.key, job.bytes);
  }
  if (job.request) {
    request = &*job.request;
  } else if (job.upload) {
    request = job.upload->Next();
  }
  if (request == nullptr) {
    // Nothing to send: an address that cannot be downloaded, content that
    // cannot be read, no store, or an upload the store finished (or
    // refused) without an exchange.
    const int attempts = job.attempts;
    const std::uint64_t id = job.id;
    if (job.downloaded) {
      FetchResult refused;
      refused.result = Result::NoResponse(platform::TransportError::kBadRequest,
                                          platform::RefusedAddress().errorText);
      Complete([done = std::move(job.downloaded), refused = std::move(refused),
                attempts]() mutable { done(std::move(refused), attempts); });
    } else {
      Result why = job.upload ? job.upload->result() : unread;
      Complete([done = std::move(job.uploaded), why = std::move(why), attempts]() mutable {
        done(std::move(why), attempts);
      });
    }
    jobs_.erase(id);
    return false;
  }
  // The first send of a step is not counted again: a download sent three times reports 3.
  if (job.stepAttempts > 0) ++job.attempts;
  ++job.stepAttempts;
  ++inFlight_;
  if (download) {
    ++hostInFlight_[job.host];
    hostLastStart_[job.host] = now;
  }
  runner_.Start(job.id, *request);
  return true;
}

void TransferEngine::Retry(Job& job, const platform::HttpResponse& response) {
  std::optional<milliseconds> retryAfter;
  if (response.error == platform::TransportError::kNone) {
    const std::string header = response.Header("Retry-After");
    if (!header.empty()) retryAfter = ParseRetryAfter(header, wallClock_.UnixTime());
  }
  // Backoff grows with the sends of this step only: after its second failed send the ceiling is
  // twice the base.
  const milliseconds delay = RetryDelay(job.stepAttempts, retryAfter, random_(), limits_);
  job.notBefore = now_() + delay;
  // Before the transfers queued after it.
  front_.push_front(&job);
}

void TransferEngine::Finish(platform::FinishedTransfer finished) {
  auto found = jobs_.find(finished.id);
  // A dropped job's late result finds nothing and is ignored.
  if (found == jobs_.end()) return;
  Job& job = *found->second;
  --inFlight_;
  const bool download = job.request.has_value();
  if (download) --hostInFlight_[job.host];
  const platform::HttpResponse& response = finished.response;

  const auto retryAllowed = [&] {
    // With retries = 2 a step may go out three times. An unreadable Retry-After allows a retry;
    // one longer than retryAfterLimit does not.
    if (job.stepAttempts > limits_.retries) return false;
    if (response.error != platform::TransportError::kNone) return true;
    const std::string header = response.Header("Retry-After");
    if (header.empty()) return true;
    const auto asked = ParseRetryAfter(header, wallClock_.UnixTime());
    return !asked || *asked <= limits_.retryAfterLimit;
  };

  if (download) {
    // A non-2xx status that is not transient goes to the callback as it is.
    const bool failed = response.error != platform::TransportError::kNone ||
                        response.status < 200 || response.status > 299;
    if (failed && Transient(response) && retryAllowed()) {
      Retry(job, response);
      return;
    }
    const int attempts = job.attempts;
    if (job.exchanged) {
      ExchangeDone done = std::move(job.exchanged);
      jobs_.erase(found);
      Complete([done = std::move(done), response = std::move(finished.response),
                attempts]() mutable { done(std::move(response), attempts); });
      return;
    }
    DownloadDone done = std::move(job.downloaded);
    FetchResult fetched = FetchResultOf(std::move(finished.response));
    jobs_.erase(found);
    Complete([done = std::move(done), fetched = std::move(fetched), attempts]() mutable {
      done(std::move(fetched), attempts);
    });
    return;
  }

  // response refers into finished.response, which Take consumes.
  const platform::HttpResponse kept = response;  // for Retry-After, after Take has it
  StepVerdict step = job.upload->Take(std::move(finished.response));
  switch (step.next) {
    case StepNext::kGoOn:
      if (job.upload->done()) break;
      // The next step goes out at once, ahead of the transfers queued later.
      job.stepAttempts = 0;
      job.notBefore = TimePoint{};
      front_.push_front(&job);
      return;
    case StepNext::kSendAgain:
      // Sent again at once without backoff, counted against the same retries.
      if (job.stepAttempts > limits_.retries) break;
      job.notBefore = TimePoint{};
      front_.push_front(&job);
      return;
    case StepNext::kRetry:
      if (!retryAllowed()) break;
      Retry(job, kept);
      return;
    case StepNext::kGiveUp:
      break;
  }
  // Any verdict that did not continue ends the upload with the step's result.
  UploadDone done = std::move(job.uploaded);
  const int attempts = job.attempts;
  jobs_.erase(found);
  Complete([done = std::move(done), result = std::move(step.result), attempts]() mutable {
    done(std::move(result), attempts);
  });
}

}  // namespace pelorin
