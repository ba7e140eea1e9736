// The live progress of a run as one line of text for a terminal: how many
// pictures are done of how many (and articles, for a run over a whole site),
// the bytes moved so far, the rate and, once it can be told, the time left.
// A front end feeds it counts as the run goes and redraws the line with the
// text it gives back; the terminal itself is no business of this class, and
// the clock is given, so the wording and the arithmetic are testable.
//
//   3/10 pictures  1.2 MB  350 kB/s  0:12 left
//   2/5 articles  3/10 pictures  1.2 MB  350 kB/s
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "run/relink.h"

namespace pelorin {

// How far a run has got.
struct ProgressCounts {
  // Articles done and found; articles 0 when the run is over one article
  // (the articles are then not shown); articlesDone negative when the
  // articles are only counted (a run that writes them all at its end).
  int articlesDone = 0;
  int articles = 0;
  // Pictures done (moved or kept) and to move.
  int picturesDone = 0;
  int pictures = 0;
  // Bytes moved so far: downloaded and uploaded.
  std::uint64_t bytes = 0;
  // The share of the run's work that is done, from 0 to 1; negative when it
  // cannot be told. The time left is estimated from it.
  double done = -1;
};

// Counts the events of a relink run (run/relink.h) as ProgressCounts: a
// picture is done at its upload, or at its download when it is kept there;
// the bytes are those downloaded and those uploaded (none for a picture the
// bucket held already); the share done counts a
// download and an upload for each picture. The articles are the caller's.
class ProgressTally {
 public:
  void LinksFound(int count);
  void Downloaded(const LinkOutcome& link);
  void Uploaded(const LinkOutcome& link);
  ProgressCounts& counts() { return counts_; }

 private:
  void Step(int steps);
  ProgressCounts counts_;
  int steps_ = 0;
  int stepsDone_ = 0;
};

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // now gives the time; the run is taken to start at the first call.
  explicit ProgressLine(Clock now);

  // Takes the counts at the present time and returns the line for them, in
  // the user's language (session/messages.h), UTF-8. The rate is that of the
  // last few seconds, shown once a second has passed; the time left is shown
  // once some of the work is done and a second has passed.
  std::string Update(const ProgressCounts& counts);

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t bytes;
  };
  Clock now_;
  std::chrono::steady_clock::time_point start_;
  // The bytes over the last few seconds, oldest first.
  std::deque<Sample> samples_;
};

// n bytes for people: "999 B", "1.2 kB", "12 kB", "3.4 MB", "1.0 GB"
// (powers of 1000).
std::string ByteCountText(std::uint64_t n);

// A duration for people: "0:07", "12:34", "1:02:03" (whole seconds).
std::string DurationText(std::chrono::seconds duration);

}  // namespace pelorin
