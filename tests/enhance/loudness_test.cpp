// Loudness features of the enhance operation end to end: targets refused
// before decoding, the one gain of short inputs, the true-peak ceiling,
// skipping what is already done, a batch's album gain, and the delay of the
// spectral noise reduction taken out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enhance/driver.h"
#include "media/decoder.h"
#include "options/options.h"
#include "support/testutil.h"

using bvtest::TempDir;

namespace {

bv::EnhanceOptions options_of(const char *doc) {
  bv::EnhanceOptions o;
  EXPECT_TRUE(bv::parse_options(doc, &o).ok()) << doc;
  return o;
}

bv::Result<bv::EnhanceReport> enhance(const std::string &in, const std::string &out,
                                      const bv::EnhanceOptions &o) {
  return bv::enhance_file(in.c_str(), out.c_str(), o);
}

// ffmpeg writing one file from a lavfi or file input with a filter.
std::string make(const TempDir &dir, const std::string &name, const std::string &args) {
  const std::string out = dir.file(name);
  EXPECT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y " + args + " -c:a pcm_s16le " + out),
            0);
  return out;
}

// The first `seconds` of the joined speech prompts: loud syllables and
// pauses, so loudnorm cannot bring them to -16 LUFS with one gain under the
// ceiling.
std::string speech(const TempDir &dir, const std::string &name, double seconds) {
  char args[512];
  std::snprintf(
      args, sizeof args,
      "-i /usr/share/sounds/alsa/Front_Right.wav -i /usr/share/sounds/alsa/Front_Left.wav "
      "-i /usr/share/sounds/alsa/Rear_Right.wav -i /usr/share/sounds/alsa/Side_Left.wav "
      "-filter_complex \"concat=n=4:v=0:a=1,atrim=duration=%g\"",
      seconds);
  return make(dir, name, args);
}

// The written file's figures, measured again here.
bv::AfterFigures measured(const std::string &path) {
  bv::LoudnessStats none;
  return bv::measure_output(path.c_str(), none);
}

bv::PcmBlock decoded(const std::string &path) {
  bv::Decoder d;
  EXPECT_TRUE(d.open(path.c_str()).ok()) << path;
  bv::Result<bv::PcmBlock> b = d.read_all();
  EXPECT_TRUE(b.ok()) << path;
  return b.ok() ? std::move(*b) : bv::PcmBlock(1);
}

// The lag of b against a (mono) within +-max_lag where their
// cross-correlation peaks: searched on every fourth sample first, then
// sample by sample around the best.
int64_t peak_lag(const bv::PcmBlock &a, const bv::PcmBlock &b, int64_t max_lag) {
  const int64_t n = std::min(a.frames(), b.frames());
  auto corr = [&](int64_t lag, int step) {
    double sum = 0;
    const int64_t lo = std::max<int64_t>(0, -lag), hi = std::min<int64_t>(n, n - lag);
    for (int64_t i = lo; i < hi; i += step)
      sum += static_cast<double>(a.data()[i]) * b.data()[i + lag];
    return sum;
  };
  auto best_in = [&](int64_t from, int64_t to, int step) {
    int64_t best_lag = from;
    double best = -1e300;
    for (int64_t lag = from; lag <= to; ++lag) {
      const double c = corr(lag, step);
      if (c > best) {
        best = c;
        best_lag = lag;
      }
    }
    return best_lag;
  };
  const int64_t coarse = best_in(-max_lag, max_lag, 4);
  return best_in(coarse - 8, coarse + 8, 1);
}

} // namespace

// Targets loudnorm cannot reach, and targets that are not numbers, fail
// before the input is decoded (the input here is not media at all), naming
// what was given and the range. With loudnorm off the target is not used.
TEST(LoudnessTarget, RefusedBeforeDecoding) {
  TempDir dir;
  const std::string in = bvtest::fixture("not_media.wav"), out = dir.file("out.wav");
  struct {
    const char *doc;
    const char *message; // nullptr: the decoder's failure
  } cases[] = {
      {"{\"target_lufs\":-3}",
       "target_lufs -3 is out of range: loudness normalization reaches -70 to -5 LUFS"},
      {"{\"target_lufs\":4}",
       "target_lufs 4 is out of range: loudness normalization reaches -70 to -5 LUFS"},
      {"{\"target_lufs\":-4.95}",
       "target_lufs -4.95 is out of range: loudness normalization reaches -70 to -5 LUFS"},
      {"{\"target_lufs\":\"-16\"}",
       "target_lufs must be a number: loudness normalization reaches -70 to -5 LUFS"},
      {"{\"target_lufs\":null}",
       "target_lufs must be a number: loudness normalization reaches -70 to -5 LUFS"},
      {"{\"target_lufs\":-5}", nullptr},
      {"{\"target_lufs\":-90}", nullptr},
      {"{\"target_lufs\":-3,\"loudnorm\":false}", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    bv::Result<bv::EnhanceReport> r = enhance(in, out, options_of(c.doc));
    ASSERT_FALSE(r.ok());
    if (c.message)
      EXPECT_EQ(r.message(), c.message);
    else
      EXPECT_EQ(r.message().find("target_lufs"), std::string::npos) << r.message();
    EXPECT_FALSE(bvtest::file_exists(out));
  }
}

// Inputs shorter than loudnorm's dynamic window get one gain from the
// measurement where loudnorm would work dynamically: they land within 1 LU
// of the target, or as close as the ceiling lets them with the true peak
// under it. An input of 4 s is normalized dynamically and lands too.
TEST(LoudnessShortInput, OneGainToTheTarget) {
  TempDir dir;
  struct {
    double seconds;
    const char *doc;
    double ceiling;
    const char *mode;
  } cases[] = {
      {1.5, "{\"target_lufs\":-16}", -1.5, "gain"},
      {2.5, "{\"target_lufs\":-16}", -1.5, "gain"},
      {1.5, "{\"target_lufs\":-16,\"loudness_passes\":1}", -1.5, "gain"},
      {2.5, "{\"target_lufs\":-10,\"true_peak\":-3}", -3, "gain"},
      {1.5, "{\"target_lufs\":-23}", -1.5, "gain"}, // its loudness range of 0 is not linear
      {5.5, "{\"target_lufs\":-23}", -1.5, "linear"},
      {4.0, "{\"target_lufs\":-16}", -1.5, "dynamic"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s " + c.doc);
    const std::string in = speech(dir, "in.wav", c.seconds), out = dir.file("out.wav");
    const bv::EnhanceOptions o = options_of(c.doc);
    bv::Result<bv::EnhanceReport> r = enhance(in, out, o);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->loudnorm_mode, c.mode) << r->loudnorm_note;
    const bv::AfterFigures after = measured(out);
    EXPECT_LE(after.true_peak, c.ceiling + 0.1);
    if (after.true_peak < c.ceiling - 0.1)
      EXPECT_NEAR(after.integrated, o.target_lufs, 1.0);
    else
      EXPECT_LT(after.integrated, o.target_lufs + 1.0);
    if (r->loudnorm_mode == "gain") {
      EXPECT_NE(r->loudnorm_note.find("input under 3 s"), std::string::npos) << r->loudnorm_note;
      // The note says when the ceiling held the gain back.
      EXPECT_EQ(r->loudnorm_note.find("limited") != std::string::npos,
                after.true_peak > c.ceiling - 0.1)
          << r->loudnorm_note;
    }
    EXPECT_EQ(r->loudnorm_mode == "linear", r->loudnorm_note.empty()) << r->loudnorm_note;
  }
}

// The ceiling of the user's choosing holds for both loudness passes: the
// output's true peak is under it, and on loud speech it is near it.
TEST(LoudnessCeiling, TruePeakUnderTheCeiling) {
  TempDir dir;
  const std::string in = speech(dir, "in.wav", 5.5), out = dir.file("out.wav");
  for (double ceiling : {-1.0, -3.0}) {
    for (const char *passes : {"1", "2"}) {
      char doc[128];
      std::snprintf(doc, sizeof doc, "{\"target_lufs\":-9,\"true_peak\":%g,\"loudness_passes\":%s}",
                    ceiling, passes);
      SCOPED_TRACE(doc);
      bv::Result<bv::EnhanceReport> r = enhance(in, out, options_of(doc));
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r->loudnorm_mode, "dynamic");
      const bv::AfterFigures after = measured(out);
      EXPECT_LE(after.true_peak, ceiling + 0.1);
      EXPECT_GE(after.true_peak, ceiling - 1.0);
    }
  }
  // The peak gain puts the true peak at a ceiling that is given.
  bv::Result<bv::EnhanceReport> r =
      enhance(in, out, options_of("{\"loudnorm\":false,\"normalize_peak\":true,\"true_peak\":-3}"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_NEAR(measured(out).true_peak, -3.0, 0.1);
}

// A file already within the tolerance of the target, with its true peak
// under the ceiling, is copied byte for byte (or re-encoded only, for
// another format); anything else is processed.
TEST(LoudnessSkip, AlreadyDoneIsCopied) {
  TempDir dir;
  const std::string raw = speech(dir, "raw.wav", 5.5), done = dir.file("done.wav"),
                    done_aac = dir.file("done.m4a");
  bv::Result<bv::EnhanceReport> first = enhance(raw, done, options_of("{\"target_lufs\":-20}"));
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_NEAR(first->after_lufs, -20, 0.5);
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -i '" + done +
                        "' -c:a aac -b:a 128k '" + done_aac + "'"),
            0);

  // A copy keeps the source's bytes, so an output asked for at another
  // rate, depth, codec or bit rate is encoded instead.
  struct {
    const std::string &in;
    const char *doc;
    const char *ext;
    bool skipped;
    bool copied;
  } cases[] = {
      {done, "{\"target_lufs\":-20,\"skip_within_lu\":1}", "wav", true, true},
      {done, "{\"target_lufs\":-20,\"skip_within_lu\":1}", "flac", true, false},
      {done, "{\"target_lufs\":-20.5,\"skip_within_lu\":1,\"true_peak\":-3}", "wav", true, true},
      {done, "{\"target_lufs\":-20,\"skip_within_lu\":1,\"codec\":\"pcm\"}", "wav", true, true},
      {done, "{\"target_lufs\":-20,\"skip_within_lu\":1,\"sample_rate\":44100}", "wav", true,
       false},
      {done, "{\"target_lufs\":-20,\"skip_within_lu\":1,\"bit_depth\":24}", "wav", true, false},
      {done_aac, "{\"target_lufs\":-20,\"skip_within_lu\":1}", "m4a", true, true},
      {done_aac, "{\"target_lufs\":-20,\"skip_within_lu\":1,\"codec\":\"alac\"}", "m4a", true,
       false},
      {done_aac, "{\"target_lufs\":-20,\"skip_within_lu\":1,\"bitrate_kbps\":64}", "m4a", true,
       false},
      {done, "{\"target_lufs\":-20}", "wav", false, false},
      {done, "{\"target_lufs\":-23,\"skip_within_lu\":1}", "wav", false, false},
      {done, "{\"target_lufs\":-20,\"skip_within_lu\":1,\"true_peak\":-9}", "wav", false, false},
      {done, "{\"target_lufs\":-20,\"skip_within_lu\":1,\"denoise\":3}", "wav", false, false},
      {done, "{\"target_lufs\":-20,\"skip_within_lu\":1,\"loudnorm\":false}", "wav", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in + " " + c.doc + " to " + c.ext);
    const std::string out = dir.file(std::string("out.") + c.ext);
    bv::Result<bv::EnhanceReport> r = enhance(c.in, out, options_of(c.doc));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->skipped_reason.has_value(), c.skipped);
    if (!c.skipped) {
      EXPECT_EQ(r->loudnorm_note.find("within the tolerance"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r->loudnorm_mode, "skipped");
    EXPECT_TRUE(r->applied.empty());
    EXPECT_NEAR(r->after_lufs, first->after_lufs, 0.15);
    EXPECT_DOUBLE_EQ(r->size_mb, static_cast<double>(bvtest::read_file(out).size()) / 1048576.0);
    EXPECT_EQ(bvtest::read_file(out) == bvtest::read_file(c.in), c.copied);
    if (c.copied) {
      EXPECT_NE(r->skipped_reason->find("copied"), std::string::npos) << *r->skipped_reason;
    } else {
      EXPECT_NE(r->skipped_reason->find("re-encoded"), std::string::npos) << *r->skipped_reason;
      EXPECT_NEAR(measured(out).integrated, first->after_lufs, 0.2);
    }
  }
  // A copy onto the input itself leaves it as it is.
  const std::string before = bvtest::read_file(done);
  bv::Result<bv::EnhanceReport> same =
      enhance(done, done, options_of("{\"target_lufs\":-20,\"skip_within_lu\":1}"));
  ASSERT_TRUE(same.ok()) << same.message();
  EXPECT_TRUE(same->skipped_reason.has_value());
  EXPECT_EQ(bvtest::read_file(done), before);
}

// A given gain (a batch's album gain) is applied exactly, with no loudnorm
// pass, unless it would put the true peak above the ceiling: then it stops
// there and the note says so. The report's loudness range is the input's
// and the output's.
TEST(LoudnessAlbumGain, GivenGainUnderTheCeiling) {
  TempDir dir;
  const std::string in = speech(dir, "in.wav", 5.5), out = dir.file("out.wav");
  const bv::AfterFigures input = measured(in);
  struct {
    double gain;
    const char *doc;
    double ceiling;
  } cases[] = {{-4.0, "{}", -1.5},
               {2.5, "{\"loudness_passes\":1}", -1.5},
               {12.0, "{}", -1.5},
               {12.0, "{\"true_peak\":-3}", -3.0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.gain) + " dB " + c.doc);
    bv::EnhanceOptions o = options_of(c.doc);
    o.gain_db = c.gain;
    bv::Result<bv::EnhanceReport> r = enhance(in, out, o);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->loudnorm_mode, "gain");
    EXPECT_EQ(r->applied, std::vector<std::string>{"loudnorm"});
    const bv::AfterFigures after = measured(out);
    const bool limited = input.true_peak + c.gain > c.ceiling;
    EXPECT_EQ(r->loudnorm_note.find("limited") != std::string::npos, limited) << r->loudnorm_note;
    if (limited) {
      EXPECT_NEAR(after.true_peak, c.ceiling, 0.1);
    } else {
      EXPECT_NEAR(after.integrated, input.integrated + c.gain, 0.1);
      EXPECT_NEAR(after.true_peak, input.true_peak + c.gain, 0.1);
    }
    EXPECT_NEAR(r->lra_before, input.lra, 1e-9);
    EXPECT_NEAR(r->lra_after, after.lra, 1e-9);
    EXPECT_NEAR(r->lra_after, r->lra_before, 0.3); // one gain keeps the range
  }
  // Digital silence gets no gain.
  const std::string silence = make(dir, "silence.wav", "-f lavfi -i anullsrc=r=48000:d=4");
  bv::EnhanceOptions o;
  o.gain_db = 6;
  bv::Result<bv::EnhanceReport> r = enhance(silence, out, o);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->loudnorm_mode, "skipped");
  EXPECT_NE(r->loudnorm_note.find("digital silence"), std::string::npos);
}

// What the report says when nothing is normalized: digital silence, an
// input under 0.4 s, loudnorm off.
TEST(LoudnessMode, NotesWhenSkipped) {
  TempDir dir;
  const std::string out = dir.file("out.wav");
  struct {
    std::string in;
    const char *doc;
    const char *note;
  } cases[] = {
      {make(dir, "silence.wav", "-f lavfi -i anullsrc=r=48000:d=4"), "{}", "digital silence"},
      {make(dir, "short.wav", "-f lavfi -i sine=f=440:r=48000:d=0.3"), "{}", "under 0.4 s"},
      {bvtest::fixture("s16.wav"), "{\"loudnorm\":false}", "loudnorm off"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    bv::Result<bv::EnhanceReport> r = enhance(c.in, out, options_of(c.doc));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->loudnorm_mode, "skipped");
    EXPECT_NE(r->loudnorm_note.find(c.note), std::string::npos) << r->loudnorm_note;
  }
}

// Float audio louder than 0 LUFS (over full scale), which loudnorm's figures
// do not reach, is normalized to the target under the ceiling like any
// other, with one and with two passes: a varying tone by one gain, noise
// whose peaks one gain would take over the ceiling dynamically. The report
// gives the input's loudness as it is.
TEST(LoudnessOverFullScale, LoudFloatInputsReachTheTarget) {
  TempDir dir;
  struct Signal {
    const char *name, *source, *mode;
  } signals[] = {
      {"tone", "sine=f=440:r=48000:d=6,aeval='val(0)*(0.6+0.4*sin(2*PI*0.3*t))'", "linear"},
      {"noise", "anoisesrc=r=48000:d=6:c=pink:a=0.1:seed=3,tremolo=f=0.5:d=0.6", "dynamic"},
  };
  const std::string out = dir.file("out.wav");
  for (const Signal &s : signals) {
    const std::string base = dir.file(std::string(s.name) + ".wav");
    ASSERT_EQ(bvtest::run(std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i \"") +
                          s.source + "\" -c:a pcm_f32le " + base),
              0);
    const double base_lufs = measured(base).integrated;
    for (double lufs : {3.0, 9.0, 20.0}) {
      const std::string in = dir.file("loud.wav");
      char args[256];
      std::snprintf(args, sizeof args, "-i %s -af volume=%.2fdB", base.c_str(), lufs - base_lufs);
      ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y " + std::string(args) +
                            " -c:a pcm_f32le " + in),
                0);
      for (const char *passes : {"1", "2"}) {
        const std::string doc =
            std::string("{\"target_lufs\":-16,\"loudness_passes\":") + passes + "}";
        SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(lufs) + " LUFS, " + doc);
        bv::Result<bv::EnhanceReport> r = enhance(in, out, options_of(doc.c_str()));
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ(r->loudnorm_mode, s.mode) << r->loudnorm_note;
        EXPECT_NE(std::find(r->applied.begin(), r->applied.end(), "loudnorm"), r->applied.end());
        // As loud as it was made (the meter's summary alone stops at +10).
        EXPECT_NEAR(r->before_lufs, lufs, 0.15);
        const bv::AfterFigures after = measured(out);
        EXPECT_NEAR(after.integrated, -16, 0.5);
        EXPECT_LE(after.true_peak, -1.5 + 0.05);
        EXPECT_NEAR(r->after_lufs, after.integrated, 0.05);
        EXPECT_NEAR(r->after_peak, after.true_peak, 0.05);
      }
    }
  }
  // A steady tone the loudness meter reads at 0.0 LUFS, which loudnorm's
  // meter reads a little over 0 (its blocks to 0.075 LU).
  const std::string tone = dir.file("tone0.wav");
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                        "sine=f=1000:r=44100:d=6,volume=21.1dB -c:a pcm_f32le " +
                        tone),
            0);
  for (const char *doc : {"{\"loudness_passes\":1}", "{\"loudness_passes\":2}"}) {
    SCOPED_TRACE(doc);
    bv::Result<bv::EnhanceReport> r = enhance(tone, out, options_of(doc));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_NEAR(r->before_lufs, 0, 0.05);
    EXPECT_EQ(r->loudnorm_mode, "dynamic") << r->loudnorm_note; // a range of 0 LU
    EXPECT_NEAR(measured(out).integrated, -14, 0.5);
  }
}

// Denoising at every strength keeps the output in line with the input: the
// cross-correlation of input and output peaks at a lag of 0, and the
// lengths are equal, at 44.1 and 48 kHz. The input is speech with clicks,
// whose transients make the peak sharp.
TEST(DenoiseAlignment, EveryStrengthLinesUp) {
  TempDir dir;
  for (int rate : {48000, 44100}) {
    char args[512];
    std::snprintf(args, sizeof args,
                  "-i /usr/share/sounds/alsa/Front_Center.wav -f lavfi -i "
                  "\"aevalsrc='if(lt(mod(n\\,9001)\\,2)\\,0.6\\,0)':s=48000:d=1.4\" "
                  "-filter_complex \"[0:a][1:a]amix=inputs=2:normalize=0,aresample=%d\"",
                  rate);
    const std::string in = make(dir, "in" + std::to_string(rate) + ".wav", args);
    const bv::PcmBlock a = decoded(in);
    ASSERT_GT(a.frames(), rate);
    for (int strength = 1; strength <= 10; ++strength) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, denoise " + std::to_string(strength));
      bv::EnhanceOptions o;
      o.loudnorm = 0;
      o.denoise = strength;
      const std::string out = dir.file("out.wav");
      bv::Result<bv::EnhanceReport> r = enhance(in, out, o);
      ASSERT_TRUE(r.ok()) << r.message();
      const bv::PcmBlock b = decoded(out);
      ASSERT_EQ(b.frames(), a.frames());
      EXPECT_EQ(peak_lag(a, b, 1500), 0);
    }
  }
}
