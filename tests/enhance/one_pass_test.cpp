// One loudness pass on quiet speech that loudnorm can only level
// dynamically: the second pass is fed the call's own figures, and the
// output lands where the two-pass output does, under the ceiling.
#include <string>

#include <gtest/gtest.h>

#include "analysis/file_meter.h"
#include "enhance/driver.h"
#include "support/testutil.h"

using namespace bv;

namespace {

const char *kFf = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

// How far above the ceiling a written file's true peak may be before the
// call encodes it again (a lossy codec's own overshoot).
constexpr double kHeldWithin = 0.05;

// The alsa prompts joined, each followed by a pause of `pause` seconds.
std::string joined_prompts(const bvtest::TempDir &dir, const char *name, double pause) {
  const char *names[] = {"Front_Center", "Front_Left", "Front_Right", "Rear_Center",
                         "Rear_Left",    "Rear_Right", "Side_Left",   "Side_Right"};
  std::string cmd = kFf, chain;
  for (int i = 0; i < 8; ++i) {
    cmd += std::string(" -i /usr/share/sounds/alsa/") + names[i] + ".wav";
    chain += "[" + std::to_string(i) + ":a]apad=pad_dur=" + std::to_string(pause) + "[p" +
             std::to_string(i) + "];";
  }
  for (int i = 0; i < 8; ++i)
    chain += "[p" + std::to_string(i) + "]";
  const std::string out = dir.file(name);
  EXPECT_EQ(
      bvtest::run(cmd + " -filter_complex '" + chain + "concat=n=8:v=0:a=1' -c:a pcm_s16le " + out),
      0);
  return out;
}

struct Figures {
  LoudnessStats stats;
  bool measured = false;
};

Figures measured(const std::string &path) {
  Figures f;
  EXPECT_TRUE(measure_file(path.c_str(), nullptr, 1, &f.stats, &f.measured).ok());
  return f;
}

} // namespace

// Side by side on the joined prompts 5 dB down (-26 LUFS, 10 s) and on ten
// minutes of them with pauses over quiet pink noise (-22 LUFS, 16 kHz
// mono): +8 dB or more would take their peaks over the ceiling, so both
// calls level dynamically. The one-pass output is within 0.5 LU of the
// two-pass output, with its true peak under the ceiling (within the
// tolerance the written file is held to), and the report says one pass.
TEST(OnePassDynamic, LandsWhereTwoPassesLandUnderTheCeiling) {
  bvtest::TempDir dir;
  const std::string speech = dir.file("speech.wav"), talk = dir.file("talk.wav");
  const std::string prompts = joined_prompts(dir, "prompts.wav", 0.3);
  ASSERT_EQ(
      bvtest::run(std::string(kFf) + "-i " + prompts + " -af volume=-5dB -c:a pcm_s16le " + speech),
      0);
  const std::string paused = joined_prompts(dir, "paused.wav", 1.2);
  ASSERT_EQ(bvtest::run(std::string(kFf) + "-stream_loop -1 -i " + paused +
                        " -f lavfi -i anoisesrc=color=pink:amplitude=0.003:seed=7:sample_rate=48000"
                        " -filter_complex '[0:a][1:a]amix=inputs=2:duration=first:normalize=0,"
                        "volume=-0.4dB' -t 600 -ar 16000 -ac 1 -c:a pcm_s16le " +
                        talk),
            0);
  struct Case {
    const std::string &in;
    const char *ext;
    const char *members; // options besides loudness_passes
  } cases[] = {
      {speech, "m4a", ""},
      {speech, "wav", "\"target_lufs\":-16,\"true_peak\":-2,"},
      {speech, "opus", "\"target_lufs\":-12,"},
      {talk, "m4a", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in + " -> " + c.ext + " " + c.members);
    const std::string two_path = dir.file(std::string("two.") + c.ext);
    const std::string one_path = dir.file(std::string("one.") + c.ext);
    EnhanceOptions two_opts, one_opts;
    ASSERT_TRUE(
        parse_options(("{" + std::string(c.members) + "\"loudness_passes\":2}").c_str(), &two_opts)
            .ok());
    ASSERT_TRUE(
        parse_options(("{" + std::string(c.members) + "\"loudness_passes\":1}").c_str(), &one_opts)
            .ok());
    Result<EnhanceReport> two = enhance_file(c.in.c_str(), two_path.c_str(), two_opts);
    Result<EnhanceReport> one = enhance_file(c.in.c_str(), one_path.c_str(), one_opts);
    ASSERT_TRUE(two.ok()) << two.message();
    ASSERT_TRUE(one.ok()) << one.message();
    EXPECT_EQ(two->loudnorm_mode, "dynamic");
    EXPECT_EQ(one->loudnorm_mode, "dynamic");
    ASSERT_TRUE(one->loudness_passes.has_value());
    EXPECT_EQ(*one->loudness_passes, 1);
    EXPECT_EQ(one->applied, two->applied);
    // The files read back, not the reports' rounded figures.
    const Figures a = measured(two_path), b = measured(one_path);
    ASSERT_TRUE(a.measured && b.measured);
    SCOPED_TRACE("two passes " + std::to_string(a.stats.integrated) + " LUFS " +
                 std::to_string(a.stats.true_peak) + " dBTP, one pass " +
                 std::to_string(b.stats.integrated) + " LUFS " + std::to_string(b.stats.true_peak) +
                 " dBTP");
    EXPECT_NEAR(b.stats.integrated, a.stats.integrated, 0.5);
    EXPECT_LE(b.stats.true_peak, one_opts.true_peak + kHeldWithin);
    EXPECT_NEAR(one->after_lufs, b.stats.integrated, 0.05);
  }
}

// Audio between -70 and -60 LUFS has a gating threshold under -70 LUFS,
// which loudnorm accepts: one pass normalizes it as two passes do, rather
// than finding nothing to normalize. A 440 Hz tone at -60 dBFS (-64 LUFS)
// and the joined prompts 46 dB down (-68 LUFS).
TEST(OnePassQuiet, NormalizesWhatTwoPassesNormalize) {
  bvtest::TempDir dir;
  const std::string tone = dir.file("tone.wav"), speech = dir.file("speech.wav");
  ASSERT_EQ(bvtest::run(std::string(kFf) +
                        "-f lavfi -i 'aevalsrc=0.001*sin(2*PI*440*t):d=5:s=48000' -c:a pcm_s16le " +
                        tone),
            0);
  const std::string prompts = joined_prompts(dir, "prompts.wav", 0.3);
  ASSERT_EQ(bvtest::run(std::string(kFf) + "-i " + prompts + " -af volume=-46dB -c:a pcm_s16le " +
                        speech),
            0);
  for (const std::string &in : {tone, speech}) {
    SCOPED_TRACE(in);
    const Figures input = measured(in);
    ASSERT_TRUE(input.measured);
    ASSERT_GT(input.stats.integrated, -70);
    ASSERT_LT(input.stats.integrated, -60);
    Figures got[2];
    for (int passes = 1; passes <= 2; ++passes) {
      SCOPED_TRACE(std::to_string(passes) + " pass(es)");
      EnhanceOptions opts;
      ASSERT_TRUE(
          parse_options(("{\"loudness_passes\":" + std::to_string(passes) + "}").c_str(), &opts)
              .ok());
      const std::string out = dir.file("out" + std::to_string(passes) + ".wav");
      Result<EnhanceReport> r = enhance_file(in.c_str(), out.c_str(), opts);
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_NE(r->loudnorm_mode, "skipped") << r->loudnorm_note;
      EXPECT_EQ(r->applied, std::vector<std::string>{"loudnorm"});
      got[passes - 1] = measured(out);
      ASSERT_TRUE(got[passes - 1].measured);
      EXPECT_LE(got[passes - 1].stats.true_peak, opts.true_peak + kHeldWithin);
    }
    EXPECT_NEAR(got[0].stats.integrated, got[1].stats.integrated, 0.5);
  }
}
