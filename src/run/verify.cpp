#include "run/verify.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "article/addresses.h"
#include "base/strings.h"
#include "platform/downloader.h"
#include "run/picture_journal.h"
#include "run/picture_kind.h"

namespace pelorin {
namespace {

using State = VerifyOutcome::State;

enum class Step { kHead, kRanged, kWhole };

// How much of a body a ranged GET takes when the host ignores the range.
constexpr std::uint64_t kRangeIgnoredCap = 4u << 20;

// Statuses by which a host refuses HEAD but may well answer GET.
bool RefusesHead(int status) {
  return status == 400 || status == 403 || status == 405 || status == 406 || status == 501;
}

// A decimal count of bytes; -1 when text is none.
std::int64_t ByteCount(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The whole size of "bytes 0-99/1234"; -1 when it is not told ("/*").
std::int64_t RangeTotal(std::string_view contentRange) {
  const size_t slash = contentRange.rfind('/');
  return slash == std::string_view::npos ? -1 : ByteCount(contentRange.substr(slash + 1));
}

bool IsImageType(std::string_view contentType) {
  return StartsWithNoCase(TrimBytes(contentType, " \t"), "image/");
}

// One address's checks, step by step, until it has its outcome.
class Check {
 public:
  Check(const VerifyTarget& target, const VerifyOptions& options, std::size_t index,
        std::vector<VerifyOutcome>& outcomes,
        const std::function<void(std::size_t, const VerifyOutcome&)>& checked)
      : target_(target), options_(options), index_(index), outcomes_(outcomes), checked_(checked) {}

  void Start(TransferEngine& engine) {
    if (options_.deep && target_.recorded) return Send(engine, Step::kWhole);
    Send(engine, options_.keepBodyBytes > 0 ? Step::kRanged : Step::kHead);
  }

 private:
  void Send(TransferEngine& engine, Step step) {
    std::optional<platform::HttpRequest> request =
        platform::DownloadRequest(AddressToUrl(target_.address));
    if (!request) {
      outcome_.detail = platform::RefusedAddress().errorText;
      return Done(State::kDead);
    }
    request->totalTimeout = options_.timeout;
    if (step == Step::kHead) {
      request->method = "HEAD";
    } else if (step == Step::kRanged) {
      const std::int64_t first = std::max(kSniffBytes, options_.keepBodyBytes);
      request->headers.emplace_back("Range", "bytes=0-" + std::to_string(first - 1));
      // A host that ignores the range sends the whole body: enough of it.
      request->maxResponseBytes = kRangeIgnoredCap;
    }
    engine.Exchange(std::move(*request),
                    [this, &engine, step](platform::HttpResponse response, int attempts) {
                      outcome_.attempts += attempts;
                      Answered(engine, step, std::move(response));
                    });
  }

  void Answered(TransferEngine& engine, Step step, platform::HttpResponse response) {
    outcome_.status = response.status;
    if (response.error != platform::TransportError::kNone) {
      // A host that ignores the range and sends on past the cap has the
      // resource: it is there, though its kind cannot be told.
      if (step == Step::kRanged && response.error == platform::TransportError::kTooLarge) {
        return Done(State::kAlive);
      }
      outcome_.detail = response.errorText;
      return Done(step == Step::kWhole && response.error == platform::TransportError::kTooLarge
                      ? Differs("larger than the size cap")
                      : State::kDead);
    }
    outcome_.contentType = response.Header("Content-Type");
    const int status = response.status;
    if (step == Step::kHead && RefusesHead(status)) return Send(engine, Step::kRanged);
    // An empty resource cannot give the range asked for.
    if (step == Step::kRanged && status == 416) {
      outcome_.size = 0;
      return Done(State::kNotPicture);
    }
    if (status < 200 || status > 299) return Done(State::kDead);

    if (step == Step::kHead) {
      outcome_.size = ByteCount(response.Header("Content-Length"));
      if (!IsImageType(outcome_.contentType)) return Send(engine, Step::kRanged);
      if (!target_.recorded) return Done(State::kAlive);
      if (outcome_.size < 0) return Send(engine, Step::kWhole);
      return Done(SizeMatches() ? State::kAlive : Differs(""));
    }

    const auto received = static_cast<std::int64_t>(response.body.size());
    outcome_.size = step == Step::kWhole || status != 206
                        ? received
                        : RangeTotal(response.Header("Content-Range"));
    // The first bytes asked for may be all there is.
    const bool whole = outcome_.size == received;
    if (!LooksLikePicture(response.body)) return Done(State::kNotPicture);
    if (whole && received <= options_.keepBodyBytes) outcome_.body = response.body;
    if (!target_.recorded) return Done(State::kAlive);
    if (!SizeMatches()) return Done(Differs(""));
    if (whole) {
      return Done(ContentHash(response.body) == target_.recorded->hash
                      ? State::kAlive
                      : Differs("the same size, other bytes"));
    }
    // The size agrees; only the bytes could tell more.
    return outcome_.size < 0 ? Send(engine, Step::kWhole) : Done(State::kAlive);
  }

  bool SizeMatches() const { return outcome_.size == target_.recorded->size; }

  // Changed, with why (the sizes when why is empty).
  State Differs(std::string why) {
    outcome_.detail = why.empty() ? "size " + std::to_string(outcome_.size) + ", recorded " +
                                        std::to_string(target_.recorded->size)
                                  : std::move(why);
    return State::kChanged;
  }

  void Done(State state) {
    outcome_.state = state;
    outcomes_[index_] = outcome_;
    if (checked_) checked_(index_, outcome_);
  }

  const VerifyTarget& target_;
  const VerifyOptions& options_;
  std::size_t index_;
  std::vector<VerifyOutcome>& outcomes_;
  const std::function<void(std::size_t, const VerifyOutcome&)>& checked_;
  VerifyOutcome outcome_;
};

}  // namespace

const char* VerifyStateName(VerifyOutcome::State state) {
  switch (state) {
    case State::kAlive:
      return "alive";
    case State::kDead:
      return "dead";
    case State::kChanged:
      return "changed";
    case State::kNotPicture:
      return "not-picture";
  }
  return "";
}

std::optional<std::vector<VerifyOutcome>> VerifyAddresses(
    TransferEngine& engine, const std::vector<VerifyTarget>& targets, const VerifyOptions& options,
    const std::function<void(std::size_t index, const VerifyOutcome& outcome)>& checked) {
  std::vector<VerifyOutcome> outcomes(targets.size());
  std::vector<std::unique_ptr<Check>> checks;
  checks.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    checks.push_back(std::make_unique<Check>(targets[i], options, i, outcomes, checked));
    checks.back()->Start(engine);
  }
  if (!engine.Run()) return std::nullopt;
  return outcomes;
}

}  // namespace pelorin
