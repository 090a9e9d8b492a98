// The plan of an enhance call: which steps run, where the second pass's
// figures come from and how many threads each step may start; and a step
// added to the plan from outside, as a new stage is added.
#include <algorithm>
#include <cmath>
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

namespace {

// Quiet speech after one loud shout (which a dynamic second pass levels);
// empty when it could not be made.
std::string talk_after_a_shout(const bvtest::TempDir &dir) {
  const std::string a = "/usr/share/sounds/alsa/", talk = dir.file("talk.wav"),
                    shout = dir.file("shout.wav");
  const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  if (bvtest::run(ff + "-i " + a + "Front_Center.wav -i " + a +
                  "Rear_Center.wav -filter_complex 'concat=n=2:v=0:a=1,volume=-12dB' "
                  "-ar 48000 -c:a pcm_s16le " +
                  talk) != 0 ||
      bvtest::run(ff + "-i " + talk +
                  " -filter_complex 'volume=-18dB[q];[0]volume=+16dB,atrim=0:0.6[l];"
                  "[l][q]concat=n=2:v=0:a=1' -c:a pcm_s16le " +
                  shout) != 0)
    return "";
  return shout;
}

struct Fractions : Progress {
  std::vector<ProgressInfo> seen;
  bool update(const ProgressInfo &info) override {
    seen.push_back(info);
    return true;
  }
  // The share done when `stage` was first told; -1 if it never was.
  double at(Stage stage) const {
    for (const ProgressInfo &i : seen)
      if (i.stage == stage)
        return i.fraction;
    return -1;
  }
};

} // namespace

TEST(Plan, TheBarWeighsTheSecondPassItWillRun) {
  // A steady swelling tone is normalized with one gain, which costs next to
  // nothing: the measurement is most of the call. Levelling speech
  // dynamically waits for loudnorm's measuring pass and runs its dynamic
  // mode, which take most of it.
  bvtest::TempDir dir;
  std::vector<int16_t> tone(48000 * 20);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    const double t = static_cast<double>(i) / 48000;
    tone[i] = static_cast<int16_t>(3000 * (1 + 0.5 * std::sin(0.4 * M_PI * t)) *
                                   std::sin(2 * M_PI * 440 * t));
  }
  const std::string steady = dir.file("tone.wav");
  bvtest::write_wav_s16(steady, 48000, 1, tone);
  const std::string shout = talk_after_a_shout(dir);
  ASSERT_FALSE(shout.empty());
  struct Case {
    const std::string &in;
    int threads;
    const char *mode;
  };
  const Case cases[] = {
      {steady, 4, "linear"}, {steady, 1, "linear"}, {shout, 4, "dynamic"}, {shout, 1, "dynamic"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.in + " on " + std::to_string(k.threads));
    EnhanceOptions opts;
    opts.threads = k.threads;
    Fractions f;
    Result<EnhanceReport> r =
        enhance_file(k.in.c_str(), dir.file("out.wav").c_str(), opts, &f, CallHooks{});
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->loudnorm_mode, k.mode);
    const double second = f.at(Stage::SecondPass);
    if (std::string(k.mode) == "linear")
      EXPECT_GE(second, 0.6);
    else
      EXPECT_LE(second, 0.6);
  }
}

TEST(Plan, AnEncodeAgainHasItsShareOfTheBar) {
  // Reserved where a dynamic pass is mostly encoded again: the encoders
  // that overshoot a ceiling their input was held under.
  EnhanceOptions opts;
  for (const char *f : {"m4a", "mp4", "ogg", "opus", "wav", "flac", "mp3"}) {
    SCOPED_TRACE(f);
    const CallPlan p = plan_call(opts, {44100, 2, 0, f});
    const bool overshoots = std::string("m4a mp4 ogg opus").find(f) != std::string::npos;
    EXPECT_EQ(p.step(StepKind::Hold)->weight > 0, overshoots);
    EXPECT_EQ(p.progress_step(StepKind::Hold) >= 0, overshoots);
  }
  // Quiet speech after one loud shout: levelled dynamically, and its ogg
  // is encoded again to hold the ceiling; the same as wav is not.
  bvtest::TempDir dir;
  const std::string shout = talk_after_a_shout(dir);
  ASSERT_FALSE(shout.empty());
  for (const char *out : {"s.ogg", "s.wav"}) {
    SCOPED_TRACE(out);
    Fractions f;
    Result<EnhanceReport> r =
        enhance_file(shout.c_str(), dir.file(out).c_str(), EnhanceOptions{}, &f, CallHooks{});
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->loudnorm_mode, "dynamic");
    const bool again = std::string(out) == "s.ogg";
    ASSERT_EQ(r->ceiling_passes.has_value(), again);
    auto first_after = std::find_if(f.seen.begin(), f.seen.end(), [](const ProgressInfo &i) {
      return i.stage == Stage::MeasureAfter;
    });
    ASSERT_NE(first_after, f.seen.end());
    if (!again) {
      EXPECT_GE(first_after->fraction, 0.98);
      continue;
    }
    // The bar is short of its end when the encode again begins, and moves
    // through it.
    EXPECT_LE(first_after->fraction, 0.9);
    const bool moved = std::any_of(first_after, f.seen.end(), [&](const ProgressInfo &i) {
      return i.fraction > first_after->fraction && i.fraction < 1.0;
    });
    EXPECT_TRUE(moved);
    EXPECT_DOUBLE_EQ(f.seen.back().fraction, 1.0);
  }
}
