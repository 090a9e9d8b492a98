// The written file holds the true-peak ceiling in every format, and a
// dynamic second pass reaches the target or says how far it got: the file
// is encoded again at a corrected gain where it must be.
#include <string>

#include <gtest/gtest.h>

#include "analysis/file_meter.h"
#include "enhance/driver.h"
#include "support/testutil.h"

using namespace bv;

namespace {

const char *kFf = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

} // namespace

TEST(Hold, TheWrittenFileHoldsTheCeilingAndTheTargetOrSaysWhy) {
  bvtest::TempDir dir;
  const std::string a = "/usr/share/sounds/alsa/";
  const std::string talk = dir.file("talk.wav"), shout = dir.file("shout.wav"),
                    bed = dir.file("bed.flac");
  ASSERT_EQ(bvtest::run(std::string(kFf) + "-i " + a + "Front_Center.wav -i " + a +
                        "Rear_Center.wav -filter_complex 'concat=n=2:v=0:a=1,volume=-12dB' "
                        "-ar 48000 -c:a pcm_s16le " +
                        talk),
            0);
  // Quiet speech after one loud shout: loudnorm levels it dynamically and
  // cannot reach the target under the ceiling.
  ASSERT_EQ(bvtest::run(std::string(kFf) + "-i " + talk +
                        " -filter_complex 'volume=-18dB[q];[0]volume=+16dB,atrim=0:0.6[l];"
                        "[l][q]concat=n=2:v=0:a=1' -c:a pcm_s16le " +
                        shout),
            0);
  // A tone bed with clicks, raised to its peak first: the dynamic pass
  // lands well above the target.
  ASSERT_EQ(bvtest::run(std::string(kFf) +
                        "-f lavfi -i sine=frequency=220:sample_rate=44100:duration=6 -f lavfi -i "
                        "anoisesrc=color=pink:seed=7:amplitude=0.05:sample_rate=44100:duration=6 "
                        "-filter_complex \"[0][1]amix=inputs=2:normalize=0,volume=-20dB,"
                        "aeval='val(0)+if(eq(mod(n\\,22050)\\,100)\\,0.8\\,0)':c=same\" "
                        "-ac 2 -c:a flac " +
                        bed),
            0);
  // A 1 kHz tone at -65 LUFS that drops every 4 s to under the meter's
  // -70 LUFS gate: a linear second pass raises the quiet stretches over the
  // gate, where they count, and lands 2 LU under the target; the file is
  // encoded again to reach it.
  const std::string gated = dir.file("gated.wav");
  ASSERT_EQ(bvtest::run(std::string(kFf) +
                        "-f lavfi -i \"aevalsrc='sin(2*PI*1000*t)*if(between(mod(t\\,8)\\,4\\,8)"
                        "\\,0.0003\\,0.0008)':d=16:s=48000\" -c:a pcm_s16le " +
                        gated),
            0);
  struct Case {
    std::string in;
    const char *out, *doc;
    bool on_target; // else the note names what was reached
    bool again;     // encoded more than once
    bool foreseen;  // encoded once, at a gain foreseen for the encoder's overshoot
  };
  // One pass into a lossy format foresees the encoder's overshoot and
  // encodes once; two passes measure the encode and encode again.
  const Case cases[] = {
      {talk, "t.m4a", "{\"target_lufs\":-16}", true, false, false},
      {bed, "b.wav", "{\"normalize_peak\":true,\"repair_clicks\":true}", true, true, false},
      {shout, "s.wav", "{}", false, false, false},
      {shout, "s2.ogg", "{}", false, true, false},
      {shout, "s.ogg", "{\"loudness_passes\":1}", false, false, true},
      {gated, "g.wav", "{}", true, true, false},
      {gated, "g.m4a", "{\"loudness_passes\":1}", true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.out) + " " + c.doc);
    EnhanceOptions opts;
    ASSERT_TRUE(parse_options(c.doc, &opts).ok());
    const std::string out = dir.file(c.out);
    Result<EnhanceReport> r = enhance_file(c.in.c_str(), out.c_str(), opts);
    ASSERT_TRUE(r.ok()) << r.message();
    // Read back: at or under the ceiling, as the report says.
    LoudnessStats got;
    bool measured = false;
    ASSERT_TRUE(measure_file(out.c_str(), nullptr, 1, &got, &measured).ok());
    ASSERT_TRUE(measured);
    EXPECT_LE(got.true_peak, opts.true_peak + 0.05);
    EXPECT_NEAR(r->after_peak, got.true_peak, 0.01);
    EXPECT_EQ(r->ceiling_passes.has_value(), c.again);
    if (c.again) {
      EXPECT_GE(*r->ceiling_passes, 2);
      EXPECT_NE(r->loudnorm_note.find("encoded"), std::string::npos) << r->loudnorm_note;
    }
    EXPECT_EQ(r->loudnorm_note.find("measured on excerpts") != std::string::npos, c.foreseen)
        << r->loudnorm_note;
    if (c.on_target) {
      EXPECT_NEAR(got.integrated, opts.target_lufs, 0.5);
    } else {
      EXPECT_LT(got.integrated, opts.target_lufs - 0.5);
      EXPECT_NE(r->loudnorm_note.find("reached"), std::string::npos) << r->loudnorm_note;
    }
  }
}
