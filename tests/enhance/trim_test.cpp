// The trim stage: the spill afterwards holds exactly the kept stretches of
// the audio, and the report the seconds cut.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "enhance/trim.h"
#include "media/spill.h"

namespace {

TEST(TrimStage, KeepsExactlyTheKeptStretches) {
  constexpr int kRate = 8000;
  // 2 s silence, 1 s ramp "speech", 4 s silence, 1 s speech, 2 s silence.
  std::vector<float> in;
  auto speech = [&](int n) {
    for (int i = 0; i < n; ++i)
      in.push_back(static_cast<float>((i % 40 < 20 ? 1 : -1) * (3000 + i % 997)) / 32768.0f);
  };
  in.insert(in.end(), 2 * kRate, 0.0f);
  speech(kRate);
  in.insert(in.end(), 4 * kRate, 0.0f);
  speech(kRate);
  in.insert(in.end(), 2 * kRate, 0.0f);
  bv::Result<bv::SpillFile> f = bv::SpillFile::create("", 1);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->append(in.data(), static_cast<int64_t>(in.size())).ok());

  bv::AppliedList applied;
  bv::TrimReport rep;
  ASSERT_TRUE(bv::trim_spill(&*f, kRate, {30, 0.5, 1.0}, "", &applied, nullptr, &rep).ok());
  EXPECT_NEAR(rep.start_s, 1.5, 0.01);
  EXPECT_NEAR(rep.end_s, 1.5, 0.01);
  EXPECT_NEAR(rep.inner_s, 3.0, 0.01);
  EXPECT_NEAR(rep.removed_s, 6.0, 0.03);
  ASSERT_EQ(applied.count, 1);

  std::vector<float> expect;
  const bv::TrimPlan &p = rep.plan;
  ASSERT_EQ(p.inner_cuts.size(), 1u);
  expect.insert(expect.end(), in.begin() + p.keep_from, in.begin() + p.inner_cuts[0].first);
  expect.insert(expect.end(), in.begin() + p.inner_cuts[0].second, in.begin() + p.keep_to);
  std::vector<float> out(static_cast<std::size_t>(f->frames()));
  ASSERT_TRUE(f->read(0, out.data(), f->frames()).ok());
  EXPECT_TRUE(out == expect);

  // Nothing to cut: the spill stays, nothing is labelled.
  bv::AppliedList none;
  ASSERT_TRUE(bv::trim_spill(&*f, kRate, {30, 0.5, std::nullopt}, "", &none, nullptr, &rep).ok());
  EXPECT_EQ(f->frames(), static_cast<int64_t>(expect.size()));
  EXPECT_EQ(none.count, 0);
}

} // namespace
