#include "cli/progress_line.h"

#include <cmath>
#include <cstdio>

#include "session/messages.h"

namespace pelorin {
namespace {

using std::chrono::duration;
using std::chrono::steady_clock;

// The rate is that of this span: long enough to smooth the pauses between
// transfers, short enough to follow a change of speed.
constexpr std::chrono::seconds kRateSpan{5};

double Seconds(steady_clock::duration d) {
  return std::chrono::duration_cast<duration<double>>(d).count();
}

void Add(std::string& line, const std::string& piece) {
  if (!line.empty()) line += "  ";
  line += piece;
}

}  // namespace

void ProgressTally::LinksFound(int count) {
  counts_.pictures = count;
  steps_ = 2 * count;
  Step(0);
}

void ProgressTally::Downloaded(const LinkOutcome& link) {
  counts_.bytes += link.bytes;
  // A picture kept at its download has no upload to wait for.
  const bool kept = link.state == LinkOutcome::State::kKept;
  if (kept) ++counts_.picturesDone;
  Step(kept ? 2 : 1);
}

void ProgressTally::Uploaded(const LinkOutcome& link) {
  // A picture whose bytes the bucket holds already is not sent again.
  if (link.reused == LinkOutcome::Reuse::kNone) counts_.bytes += link.bytes;
  ++counts_.picturesDone;
  Step(1);
}

void ProgressTally::Step(int steps) {
  stepsDone_ += steps;
  counts_.done = steps_ > 0 ? static_cast<double>(stepsDone_) / steps_ : -1;
}

ProgressLine::ProgressLine(Clock now) : now_(std::move(now)) {}

std::string ProgressLine::Update(const ProgressCounts& counts) {
  const steady_clock::time_point at = now_();
  if (samples_.empty()) start_ = at;
  samples_.push_back({at, counts.bytes});
  // Keep one sample at or before the start of the span, so the span is
  // always covered.
  while (samples_.size() > 2 && samples_[1].at <= at - kRateSpan) samples_.pop_front();

  std::string line;
  if (counts.articles > 0 && counts.articlesDone < 0) {
    Add(line, Fill(Tr("{1} articles"), {std::to_string(counts.articles)}));
  } else if (counts.articles > 0) {
    Add(line, Fill(Tr("{1}/{2} articles"),
                   {std::to_string(counts.articlesDone), std::to_string(counts.articles)}));
  }
  Add(line, Fill(Tr("{1}/{2} pictures"),
                 {std::to_string(counts.picturesDone), std::to_string(counts.pictures)}));
  Add(line, ByteCountText(counts.bytes));

  const double elapsed = Seconds(at - start_);
  const Sample& oldest = samples_.front();
  const double span = Seconds(at - oldest.at);
  if (elapsed >= 1 && span > 0 && counts.bytes >= oldest.bytes) {
    const double rate = static_cast<double>(counts.bytes - oldest.bytes) / span;
    Add(line, Fill(Tr("{1}/s"), {ByteCountText(static_cast<std::uint64_t>(std::llround(rate)))}));
  }
  if (elapsed >= 1 && counts.done > 0 && counts.done < 1) {
    const double left = elapsed * (1 - counts.done) / counts.done;
    Add(line, Fill(Tr("{1} left"), {DurationText(std::chrono::seconds(std::llround(left)))}));
  }
  return line;
}

std::string ByteCountText(std::uint64_t n) {
  if (n < 1000) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(n) / 1000;
  size_t unit = 0;
  // Rounded as shown, 999.96 kB is 1.0 MB.
  while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char buffer[32];
  if (value < 9.95) {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.0f %s", value, kUnits[unit]);
  }
  return buffer;
}

std::string DurationText(std::chrono::seconds duration) {
  const long long total = duration.count() < 0 ? 0 : duration.count();
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  char buffer[48];
  if (hours > 0) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", hours, minutes, seconds);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", minutes, seconds);
  }
  return buffer;
}

}  // namespace pelorin
