// The live progress line's words and arithmetic, on a clock the test moves.
#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelorin {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(ProgressLine, ByteCountsAndDurationsRoundWhereTheUnitChanges) {
  const std::pair<std::uint64_t, const char*> bytes[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {9949, "9.9 kB"},
      {9950, "10 kB"},
      {999499, "999 kB"},
      {999500, "1.0 MB"},  // not "1000 kB"
      {1234567890, "1.2 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "18 EB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(ByteCountText(n), text) << n;
  const std::pair<long, const char*> durations[] = {
      {-5, "0:00"}, {0, "0:00"}, {59, "0:59"}, {60, "1:00"}, {3599, "59:59"}, {3600, "1:00:00"},
  };
  for (const auto& [s, text] : durations) EXPECT_EQ(DurationText(seconds(s)), text) << s;
}

class ProgressLineTest : public ::testing::Test {
 protected:
  std::string At(long second, const ProgressCounts& counts) {
    now_ = steady_clock::time_point() + seconds(second);
    return line_.Update(counts);
  }
  steady_clock::time_point now_;
  ProgressLine line_{[this] { return now_; }};
};

TEST_F(ProgressLineTest, RateAndTimeLeftOnceASecondHasPassed) {
  EXPECT_EQ(At(100, {0, 0, 0, 4, 0, 0}), "0/4 pictures  0 B");
  EXPECT_EQ(At(100, {0, 0, 1, 4, 0, 0.25}), "1/4 pictures  0 B") << "no time has passed";
  // 2000 bytes in 2 seconds; a quarter done in 2 seconds leaves 6.
  EXPECT_EQ(At(102, {0, 0, 1, 4, 2000, 0.25}), "1/4 pictures  2.0 kB  1.0 kB/s  0:06 left");
  // Unknown share done: no time left; all done: none either.
  EXPECT_EQ(At(104, {0, 0, 2, 4, 4000, -1}), "2/4 pictures  4.0 kB  1.0 kB/s");
  EXPECT_EQ(At(106, {0, 0, 4, 4, 6000, 1}), "4/4 pictures  6.0 kB  1.0 kB/s");
}

TEST_F(ProgressLineTest, RateFollowsTheLastSecondsNotTheWholeRun) {
  for (long s = 0; s <= 20; ++s) At(s, {0, 0, 0, 9, static_cast<std::uint64_t>(s) * 10000, -1});
  // Nothing more for six seconds: the rate has dropped to nothing.
  for (long s = 21; s < 26; ++s) At(s, {0, 0, 0, 9, 200000, -1});
  EXPECT_EQ(At(26, {0, 0, 0, 9, 200000, -1}), "0/9 pictures  200 kB  0 B/s");
  // Moving again at 50 kB a second shows at once, unmixed with the stall.
  At(27, {0, 0, 0, 9, 250000, -1});
  EXPECT_EQ(At(28, {0, 0, 0, 9, 300000, -1}), "0/9 pictures  300 kB  20 kB/s");
}

TEST_F(ProgressLineTest, ArticlesOfAWholeSiteRunComeFirst) {
  EXPECT_EQ(At(0, {2, 5, 3, 10, 1200000, -1}), "2/5 articles  3/10 pictures  1.2 MB");
  EXPECT_EQ(At(0, {-1, 5, 3, 10, 0, -1}), "5 articles  3/10 pictures  0 B") << "only counted";
}

// A picture kept at its download is done there, and the share done counts
// its upload as done too, so the time left does not wait for it.
TEST(ProgressTally, KeptAtTheDownloadIsDoneThere) {
  ProgressTally tally;
  tally.LinksFound(2);
  EXPECT_EQ(tally.counts().done, 0);
  LinkOutcome moved;
  moved.bytes = 300;
  tally.Downloaded(moved);
  LinkOutcome kept;
  kept.state = LinkOutcome::State::kKept;
  kept.bytes = 20;  // an error page
  tally.Downloaded(kept);
  EXPECT_EQ(tally.counts().picturesDone, 1);
  EXPECT_EQ(tally.counts().done, 0.75);
  moved.state = LinkOutcome::State::kRelinked;
  tally.Uploaded(moved);
  EXPECT_EQ(tally.counts().picturesDone, 2);
  EXPECT_EQ(tally.counts().done, 1);
  EXPECT_EQ(tally.counts().bytes, 620u);

  // Bytes the bucket holds already are not sent again.
  ProgressTally again;
  again.LinksFound(1);
  again.Downloaded(moved);
  moved.reused = LinkOutcome::Reuse::kContent;
  again.Uploaded(moved);
  EXPECT_EQ(again.counts().bytes, 300u);
  EXPECT_EQ(again.counts().picturesDone, 1);
}

}  // namespace
}  // namespace pelorin
