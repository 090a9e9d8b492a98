// The progress tracker: a stage planned twice is told in its order, a step
// found not to be needed gives its share away, a pace holds a step back to
// slower work beside it, the share never goes back, and a stop is kept.
#include <vector>

#include <gtest/gtest.h>

#include "base/progress_tracker.h"

using namespace bv;

namespace {

struct Shares : Progress {
  std::vector<ProgressInfo> seen;
  bool update(const ProgressInfo &info) override {
    seen.push_back(info);
    return true;
  }
  double last() const { return seen.back().fraction; }
};

// Decode 1, write 2, measure after 1, an encode again 4 told as the same
// stage as the measurement after: 8 in all.
std::vector<ProgressTracker::Step> steps() {
  return {{Stage::Decode, 1},
          {Stage::SecondPass, 2},
          {Stage::MeasureAfter, 1},
          {Stage::MeasureAfter, 4}};
}

} // namespace

TEST(ProgressTracker, AStagePlannedTwiceIsToldInItsOrder) {
  Shares s;
  ProgressTracker t(&s, steps());
  ASSERT_TRUE(t.in_step(0, Stage::Decode, 10, [] { return Status(); }).ok());
  ASSERT_TRUE(t.in_step(1, Stage::SecondPass, 10, [] { return Status(); }).ok());
  EXPECT_DOUBLE_EQ(s.last(), 3.0 / 8);
  ASSERT_TRUE(t.begin(Stage::MeasureAfter, 10).ok());
  ASSERT_TRUE(t.end().ok());
  EXPECT_DOUBLE_EQ(s.last(), 4.0 / 8);
  // Beginning the stage under way again sets its total, nothing else.
  ASSERT_TRUE(t.begin(Stage::MeasureAfter, 10).ok());
  EXPECT_DOUBLE_EQ(s.last(), 4.0 / 8);
  // The next step of the same stage moves on through its own share.
  ASSERT_TRUE(t.begin_step(3, Stage::MeasureAfter, 10).ok());
  ASSERT_TRUE(t.advance(5).ok());
  EXPECT_DOUBLE_EQ(s.last(), 6.0 / 8);
  // Inside it, the stage begun again (an encode again counting its own
  // frames) stays on it.
  ASSERT_TRUE(t.begin(Stage::MeasureAfter, 20).ok());
  ASSERT_TRUE(t.advance(15).ok());
  EXPECT_DOUBLE_EQ(s.last(), 7.0 / 8);
  ASSERT_TRUE(t.end().ok());
  EXPECT_DOUBLE_EQ(s.last(), 1.0);
  for (std::size_t i = 1; i < s.seen.size(); ++i)
    EXPECT_GE(s.seen[i].fraction, s.seen[i - 1].fraction) << i;
}

TEST(ProgressTracker, AStepNotNeededGivesItsShareToTheOthers) {
  Shares s;
  ProgressTracker t(&s, steps());
  ASSERT_TRUE(t.in_step(0, Stage::Decode, 10, [] { return Status(); }).ok());
  ASSERT_TRUE(t.begin_step(1, Stage::SecondPass, 10).ok());
  ASSERT_TRUE(t.advance(5).ok());
  EXPECT_DOUBLE_EQ(s.last(), 2.0 / 8);
  // Neither the step under way nor one done can change.
  t.set_weight(1, 100);
  t.set_weight(0, 100);
  t.set_weight(3, 0);
  ASSERT_TRUE(t.advance(5).ok());
  EXPECT_DOUBLE_EQ(s.last(), 2.0 / 4);
  // A share raised late is not taken back from what was shown.
  t.set_weight(2, 12);
  ASSERT_TRUE(t.advance(6).ok());
  EXPECT_DOUBLE_EQ(s.last(), 2.0 / 4);
  t.set_weight(-1, 0); // no such step: nothing changes
  t.set_weight(9, 0);
  ASSERT_TRUE(t.end().ok());
  EXPECT_DOUBLE_EQ(s.last(), 2.0 / 4);
}

TEST(ProgressTracker, APaceHoldsTheStepBackUntilAnotherBegins) {
  Shares s;
  ProgressTracker t(&s, {{Stage::FirstPass, 1}, {Stage::SecondPass, 1}});
  int64_t beside = 2;
  ASSERT_TRUE(t.begin_step(0, Stage::FirstPass, 10).ok());
  t.set_pace([&beside] { return beside; });
  ASSERT_TRUE(t.advance(8).ok());
  EXPECT_DOUBLE_EQ(s.last(), 0.1);
  beside = 6;
  ASSERT_TRUE(t.advance(9).ok());
  EXPECT_DOUBLE_EQ(s.last(), 0.3);
  // Re-begun, the same step keeps its pace.
  ASSERT_TRUE(t.begin(Stage::FirstPass, 10).ok());
  ASSERT_TRUE(t.advance(10).ok());
  EXPECT_DOUBLE_EQ(s.last(), 0.3);
  ASSERT_TRUE(t.end().ok());
  // The next step is not held back by the pace of the one before.
  ASSERT_TRUE(t.begin_step(1, Stage::SecondPass, 10).ok());
  ASSERT_TRUE(t.advance(8).ok());
  EXPECT_DOUBLE_EQ(s.last(), 0.9);
}

// Once the caller says stop, the tracker says so to every thread that asks,
// and the report fails with "cancelled".
TEST(ProgressTracker, AStopIsKeptForWorkBesideTheCall) {
  struct StopAtSecond : Progress {
    int calls = 0;
    bool update(const ProgressInfo &) override { return ++calls < 2; }
  } sink;
  ProgressTracker t(&sink, steps());
  ASSERT_TRUE(t.begin(Stage::Decode, 100).ok());
  EXPECT_FALSE(t.stopped());
  const Status st = t.advance(50);
  EXPECT_EQ(st.message(), "cancelled");
  EXPECT_TRUE(t.stopped());
}
