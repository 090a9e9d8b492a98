// The plan of an enhance call: which steps run, where the second pass's
// figures come from and how many threads each step may start; and a step
// added to the plan from outside, as a new stage is added.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enhance/call.h"
#include "enhance/driver.h"
#include "enhance/plan.h"
#include "media/decoder.h"
#include "support/testutil.h"

using namespace bv;

namespace {

std::string kinds_of(const CallPlan &p) {
  static const char *names[] = {
      "decode",     "trim",  "dehum",         "denoise", "level", "measure-working",
      "first-pass", "write", "measure-after", "hold",    "other"};
  std::string s;
  for (const PlannedStep &step : p.steps)
    s += std::string(s.empty() ? "" : ",") + names[static_cast<int>(step.kind)];
  return s;
}

} // namespace

TEST(Plan, StepsFiguresAndThreadsFollowTheOptions) {
  struct Case {
    const char *doc;
    int threads, channels;
    const char *steps;
    FigureSource figures;
  };
  const char *plain = "decode,first-pass,write,measure-after,hold";
  const Case cases[] = {
      {"{}", 1, 2, plain, FigureSource::Measuring},
      {"{}", 2, 2, plain, FigureSource::SplitMeter},
      {"{}", 4, 2, plain, FigureSource::RidingMeter},
      {"{\"normalize_peak\":true}", 4, 2, plain, FigureSource::SplitMeter},
      {"{\"loudness_passes\":1}", 4, 1, plain, FigureSource::Measurement},
      {"{\"loudness_passes\":1,\"eq\":\"podcast\"}", 1, 1, plain, FigureSource::Run},
      {"{\"loudness_passes\":1,\"eq\":\"podcast\"}", 2, 1, plain, FigureSource::RidingRun},
      {"{\"loudnorm\":false}", 4, 2, "decode,write,measure-after", FigureSource::None},
      {"{\"denoise\":5}", 4, 2,
       "decode,denoise,measure-working,first-pass,write,measure-after,hold",
       FigureSource::RidingMeter},
      // A layout loudnorm weighs otherwise (4.0 here) takes one pass.
      {"{}", 4, 4, plain, FigureSource::Measurement},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.doc) + " at " + std::to_string(c.threads));
    EnhanceOptions opts;
    ASSERT_TRUE(parse_options(c.doc, &opts).ok());
    opts.threads = c.threads;
    const CallPlan p = plan_call(opts, {44100, c.channels, 0, "m4a"});
    EXPECT_EQ(kinds_of(p), c.steps);
    EXPECT_EQ(p.figures, c.figures);
    double weight = 0;
    for (const PlannedStep &step : p.steps) {
      EXPECT_LE(step.threads, c.threads > 1 ? c.threads : 0);
      weight += step.weight;
    }
    EXPECT_GT(weight, 0);
    EXPECT_EQ(p.riding(),
              c.figures == FigureSource::RidingRun || c.figures == FigureSource::RidingMeter);
  }
}

namespace {

// A stage of a test's own: turns the working audio upside down.
Status invert_step(Call &c) {
  const int64_t block = pass_block_frames(c.rate);
  std::vector<float> buf(static_cast<std::size_t>(block * c.channels));
  for (int64_t at = 0; at < c.work.frames(); at += block) {
    Result<int64_t> got = c.work.read(at, buf.data(), block);
    if (!got.ok())
      return got.error();
    for (int64_t i = 0; i < *got * c.channels; ++i)
      buf[static_cast<std::size_t>(i)] = -buf[static_cast<std::size_t>(i)];
    BV_TRY(c.work.overwrite(at, buf.data(), *got));
    BV_TRY(c.progress.advance(at + *got));
  }
  c.applied.add("invert");
  return {};
}

struct Stages : Progress {
  std::vector<Stage> seen;
  bool update(const ProgressInfo &info) override {
    if (seen.empty() || seen.back() != info.stage)
      seen.push_back(info.stage);
    return true;
  }
};

} // namespace

TEST(Plan, AStepAddedToThePlanRunsAsItsStage) {
  bvtest::TempDir dir;
  std::vector<int16_t> samples(8000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>((i % 80) * 200 - 8000);
  const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
  bvtest::write_wav_s16(in, 8000, 1, samples);
  EnhanceOptions opts;
  opts.loudnorm = 0;
  CallHooks hooks;
  hooks.edit_plan = [](CallPlan *p) {
    // After the decode: the working audio is there.
    p->steps.insert(p->steps.begin() + 1, {StepKind::Other, invert_step, Stage::Denoise, 1.0,
                                           Audio::Spill, Audio::Spill, 0});
  };
  Stages stages;
  Result<EnhanceReport> r = enhance_file(in.c_str(), out.c_str(), opts, &stages, hooks);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->applied, std::vector<std::string>{"invert"});
  EXPECT_NE(std::find(stages.seen.begin(), stages.seen.end(), Stage::Denoise), stages.seen.end());
  Decoder dec;
  ASSERT_TRUE(dec.open(out.c_str()).ok());
  std::vector<float> got(samples.size() + 16);
  Result<int64_t> n = dec.read(got.data(), static_cast<int64_t>(got.size()));
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, static_cast<int64_t>(samples.size()));
  for (std::size_t i = 0; i < samples.size(); ++i)
    ASSERT_EQ(got[i], -samples[i] / 32768.0f) << i;
}
