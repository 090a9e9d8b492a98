// Trim plans on made audio whose silences are known to the sample: the cut
// lands within 10 ms of where it should, inner pauses come out at the
// length asked for, and positions move with the cut.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/silence.h"
#include "media/spill.h"

namespace {

constexpr int kRate = 44100;

struct Piece {
  double seconds;
  double db; // tone level (dBFS), or below -200 for digital silence
};

// Pieces of a 440 Hz tone or silence, over a noise floor at floor_db, on
// the 16-bit grid (so that a floor far below it is digital silence).
bv::SpillFile make(const std::vector<Piece> &pieces, double floor_db, int channels = 2) {
  bv::Result<bv::SpillFile> f = bv::SpillFile::create("", channels);
  EXPECT_TRUE(f.ok());
  uint64_t s = 3;
  int64_t t = 0;
  for (const Piece &p : pieces) {
    const int64_t n = std::llround(p.seconds * kRate);
    std::vector<float> buf(static_cast<std::size_t>(n * channels));
    for (int64_t i = 0; i < n; ++i, ++t) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      const double noise = (static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5) * 3.46 *
                           std::pow(10, floor_db / 20);
      const double tone =
          p.db < -200 ? 0
                      : std::pow(10, p.db / 20) * std::sin(2 * std::numbers::pi * 440 * t / kRate);
      for (int c = 0; c < channels; ++c)
        buf[i * channels + c] = static_cast<float>(std::lround((tone + noise) * 32768) / 32768.0);
    }
    EXPECT_TRUE(f->append(buf.data(), n).ok());
  }
  return std::move(*f);
}

constexpr double kSilent = -300;

TEST(TrimPlan, EndsAreCutToTheMarginWithin10Ms) {
  struct Case {
    std::vector<Piece> pieces;
    double floor_db, margin;
    double keep_from_s, keep_to_s;
  };
  const Case cases[] = {
      {{{3, kSilent}, {5, -20}, {4, kSilent}}, -200, 0.5, 2.5, 8.5},
      {{{3, kSilent}, {5, -20}, {4, kSilent}}, -65, 0.5, 2.5, 8.5},  // a noise floor, not silence
      {{{0.2, kSilent}, {5, -20}, {1, kSilent}}, -200, 0.5, 0, 5.7}, // margin past the start
      {{{1.37, kSilent}, {2, -30}, {0.5, kSilent}, {2, -20}, {2.2, kSilent}},
       -200,
       0.25,
       1.12,
       6.12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keep_to_s);
    bv::SpillFile f = make(c.pieces, c.floor_db);
    bv::Result<bv::TrimPlan> p = bv::plan_trim(f, kRate, {30, c.margin, std::nullopt});
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_NEAR(p->keep_from / double(kRate), c.keep_from_s, 0.01);
    EXPECT_NEAR(p->keep_to / double(kRate), c.keep_to_s, 0.01);
    EXPECT_TRUE(p->inner_cuts.empty());
    EXPECT_EQ(p->removed(), p->keep_from + (f.frames() - p->keep_to));
  }
}

TEST(TrimPlan, LongInnerPausesAreShortenedAndPositionsMove) {
  bv::SpillFile f =
      make({{1, kSilent}, {2, -20}, {3, kSilent}, {2, -20}, {0.8, kSilent}, {1, -20}, {1, kSilent}},
           -200);
  bv::Result<bv::TrimPlan> p = bv::plan_trim(f, kRate, {30, 0.5, 1.0});
  ASSERT_TRUE(p.ok());
  // The 3 s pause keeps 1 s; the 0.8 s one stays.
  ASSERT_EQ(p->inner_cuts.size(), 1u);
  const auto [a, b] = p->inner_cuts[0];
  EXPECT_NEAR((b - a) / double(kRate), 2.0, 0.01);
  EXPECT_NEAR(a / double(kRate), 3.5, 0.01);
  EXPECT_NEAR(p->removed() / double(kRate), 0.5 + 2.0 + 0.5, 0.02);
  // Positions: before the cut they move by the leading cut, after it by
  // both, inside it to where it was made.
  EXPECT_EQ(bv::trimmed_position(*p, 0), 0);
  EXPECT_EQ(bv::trimmed_position(*p, 2 * kRate), 2 * kRate - p->keep_from);
  EXPECT_EQ(bv::trimmed_position(*p, 7 * kRate), 7 * kRate - p->keep_from - (b - a));
  EXPECT_EQ(bv::trimmed_position(*p, (a + b) / 2), a - p->keep_from);
  EXPECT_EQ(bv::trimmed_position(*p, f.frames()), f.frames() - p->removed());
}

TEST(TrimPlan, SilenceAndSteadySoundAreLeftWhole) {
  for (const std::vector<Piece> &pieces :
       {std::vector<Piece>{{4, kSilent}}, std::vector<Piece>{{4, -20}}}) {
    bv::SpillFile f = make(pieces, -200, 1);
    bv::Result<bv::TrimPlan> p = bv::plan_trim(f, kRate, {30, 0.5, 1.0});
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->empty());
  }
}

} // namespace
