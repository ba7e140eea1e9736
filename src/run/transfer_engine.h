// TransferEngine: the downloads and uploads of a run in flight together, on
// the thread that runs the workflow.
//
// Callers queue transfers (Download, Upload) with what to do when each is
// over, then Run: it starts what the limits allow, waits through the
// TransferRunner for whichever exchange ends, and decides the next step from
// its result, until nothing is left. The runner moves the bytes; the policy
// is here:
//   - at most `jobs` exchanges at once, and at most `perHost` downloads at
//     once from one source host (its host and port, as written);
//   - two downloads from the same source host start at least `pace` apart;
//     different hosts do not wait for each other, and uploads to the
//     bucket are not paced;
//   - with one job (`jobs` 1) transfers go one after another in queue
//     order, and every transfer is followed by a pause of `pace`, whatever
//     it was, before its completion routine runs: what the routine shows
//     appears after the pause, and the next transfer starts right after it
//     (the one-after-another run, whose statuses come after each pause);
//   - a transient failure (cannot connect, timeout, connection dropped;
//     HTTP 408, 429 and 5xx, the service's 599 included) is tried again
//     after a pause drawn uniformly from zero to base * 2^(n-1) (at most
//     `backoffCap`), and never sooner than the reply's Retry-After asks,
//     up to `retries` further attempts of the same request. An upload is
//     the store's steps (UploadSteps, storage/object_store.h), which the
//     engine sends itself and which the store judges: a step the store
//     calls passing is tried again as above, not the whole upload; a step
//     the store has mended (a backend's token renewed) goes again at once,
//     within the same count of attempts. Final failures (404, a bad token,
//     a key that exists, ...) end the transfer at once. The engine knows no
//     backend: the rules of each stay behind the store's interface.
// Queue order is kept among transfers that may start, but for uploads,
// which go ahead of downloads not yet started (unless one job runs at a
// time: then the first queued goes first); a transfer tried again goes
// before the transfers queued after it.
//
// Completion routines run on Run's thread, from inside Run; they may queue
// further transfers and may Stop the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/downloader.h"
#include "platform/transfer_runner.h"
#include "storage/object_store.h"
#include "util/result.h"

namespace pelorin {

// What one download gave: result.code is kOk when a response came whole
// (whatever its status, which result.status holds), kTransport when none
// came (result.transportError kTooLarge: the body was over the size cap).
struct FetchResult {
  Result result;
  // Response body, bytes.
  std::string body;
};

struct TransferLimits {
  int jobs = 4;
  int perHost = 2;
  std::chrono::milliseconds pace{1000};
  int retries = 3;
  std::chrono::milliseconds backoffBase{500};
  std::chrono::milliseconds backoffCap{30000};
  // A Retry-After longer than this is not waited for: the failure is final.
  std::chrono::milliseconds retryAfterLimit{300000};
};

// The pause before attempt number attempt + 1 after attempt number attempt
// (1 for the first) failed: random (in [0, 1)) times base * 2^(attempt-1),
// capped at limits.backoffCap; at least retryAfter when the reply asked for
// it.
std::chrono::milliseconds RetryDelay(int attempt,
                                     std::optional<std::chrono::milliseconds> retryAfter,
                                     double random, const TransferLimits& limits);

// The wait a Retry-After value asks for: delay-seconds ("120") or an HTTP
// date ("Sun, 06 Nov 1994 08:49:37 GMT", counted from unixNow, a date past
// is no wait); nullopt when value is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::int64_t unixNow);

// The identity of a source host: "host:port" of an http or https URL in
// lower case, the port implied by the scheme when none is written.
std::string HostOf(std::string_view url);

// What a download gave, as a run reads it.
FetchResult FetchResultOf(platform::HttpResponse response);

class TransferEngine {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The time that pauses are measured in; the runner's Wait must agree.
  using Now = std::function<TimePoint()>;
  // A number drawn uniformly from [0, 1).
  using Random = std::function<double()>;
  // attempts: 1, plus one for every request of the transfer that was sent
  // again.
  using DownloadDone = std::function<void(FetchResult fetched, int attempts)>;
  using UploadDone = std::function<void(Result stored, int attempts)>;
  // The final response of an exchange, whatever its status (a failed
  // exchange: status 0 and the transport error).
  using ExchangeDone = std::function<void(platform::HttpResponse response, int attempts)>;

  // runner, store and wallClock (which dates Retry-After) must outlive the
  // engine. store may be null when nothing is uploaded.
  TransferEngine(platform::TransferRunner& runner, ObjectStore* store, TransferLimits limits,
                 Now now, Random random, const platform::Clock& wallClock);
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Queues a GET of url (downloader options: size cap, redirects, timeouts,
  // User-Agent and Referer). starting, when given, is called right before
  // the request first goes out.
  void Download(const std::string& url, DownloadDone done, std::function<void()> starting = {},
                const platform::DownloadOptions& options = {});
  // Queues request (a HEAD, a ranged GET, ...) as a download from its URL's
  // host: the same limits, pace and retries as Download, the response handed
  // to done as it came.
  void Exchange(platform::HttpRequest request, ExchangeDone done);

  // Reads the content of an upload into bytes when the upload starts, so
  // that only uploads under way hold their content; a failure ends the
  // upload with that result.
  using ContentSource = std::function<Result(std::string& bytes)>;

  // Queues an upload of the content source gives under key to the store,
  // as the steps the store makes of it (ObjectStore::StartUpload). Unless one job runs at a time,
  // an upload goes ahead of the downloads that have not started, so that pictures leave as they
  // arrive.
  void Upload(const std::string& key, ContentSource source, UploadDone done);
  // The same for bytes in hand.
  void Upload(const std::string& key, std::string bytes, UploadDone done);

  // Runs until every queued transfer is over (its routine called). False
  // when it ended early: Stop was called or the runner's wait hook asked to
  // stop; transfers then left are dropped without their routines.
  bool Run();
  // Ends Run at its next step, dropping what is left (a completion held
  // for the pause after a transfer still runs: what the transfer did, a
  // picture stored say, is never lost to a stop).
  void Stop() { stopped_ = true; }

  const TransferLimits& limits() const { return limits_; }

 private:
  struct Job;
  // Starts every waiting job the limits let start now; the earliest time a
  // held-back job may start (TimePoint::max() when none waits for a time).
  TimePoint StartReady();
  // Queues a download or exchange not sent yet.
  void QueueFresh(Job* job);
  // Sends job's request (or finishes it when it has none to send); false
  // when it finished without one, so the caller must look again (its
  // routine may have queued more).
  bool Launch(Job& job, TimePoint now);
  // Whether a download from job's host may start now: not at the host's
  // limit, and (unless one job runs at a time) the pace since the host's
  // last start has passed. ready is raised to when it may start otherwise.
  bool HostFull(const Job& job) const;
  TimePoint HostReady(const Job& job, TimePoint ready) const;
  void Finish(platform::FinishedTransfer finished);
  void Retry(Job& job, const platform::HttpResponse& response);
  void Drop();

  platform::TransferRunner& runner_;
  ObjectStore* store_;
  TransferLimits limits_;
  Now now_;
  Random random_;
  const platform::Clock& wallClock_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;
  // The jobs waiting to start, in three queues so that finding the next one
  // costs as much with ten thousand queued as with ten:
  //   front_: uploads, their next steps and retries, in the order they go;
  //   fresh downloads (never sent yet): a queue per source host, their
  //     heads ordered by when they were queued (freshHeads_), so a host at
  //     its limit is passed over as one entry however many it has queued;
  //   tail_: with one job at a time, the downloads and uploads in the order
  //     queued (nothing passes over anything then).
  std::deque<Job*> front_;
  std::map<std::string, std::deque<Job*>> freshByHost_;
  std::set<std::pair<std::uint64_t, Job*>> freshHeads_;
  std::deque<Job*> tail_;
  int inFlight_ = 0;
  std::map<std::string, int> hostInFlight_;
  std::map<std::string, TimePoint> hostLastStart_;
  // One job at a time: a completion routine waiting out the pause after its
  // transfer, and when it is due.
  std::function<void()> held_;
  TimePoint heldUntil_{};
  bool OneAtATime() const { return limits_.jobs == 1; }
  // Runs routine now, or (one job at a time) once the pace has passed.
  void Complete(std::function<void()> routine);
  // Runs the held routine, if any.
  void ReleaseHeld();
  bool stopped_ = false;
};

}  // namespace pelorin
