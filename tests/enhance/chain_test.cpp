// The correction chain: its text and labels, running it (the input's rate
// kept when loudnorm works dynamically), loudness landing on the target,
// digital silence, and the BV_TEST_CHAIN path.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/measure.h"
#include "enhance/stages.h"
#include "graph/log_capture.h"
#include "media/decoder.h"
#include "support/debug_child.h"
#include "support/testutil.h"

using namespace bv;

namespace {

const char kPodcast[] = "highpass=f=80:poles=2,equalizer=f=150:t=q:w=1.0:g=-3,"
                        "equalizer=f=3000:t=q:w=1.0:g=3,equalizer=f=8000:t=q:w=1.4:g=2,"
                        "bass=f=120:g=-2";
const char kVoice[] = "equalizer=f=250:t=q:w=1.2:g=2,equalizer=f=4000:t=q:w=1.0:g=2,"
                      "equalizer=f=9000:t=q:w=1.2:g=-2";
// Spectral noise reduction over one second at 48 kHz, its 1200-sample delay
// taken out.
const char kAfftdn[] = "apad=pad_len=1800,afftdn=nr=12,atrim=start_sample=1200:end_sample=49200";
const char kSecondPass[] =
    "loudnorm=I=-14.0:TP=-1.5:LRA=11:measured_I=-20.50:measured_TP=-3.10:measured_LRA=6.00:"
    "measured_thresh=-31.00:offset=0.40:linear=true:dual_mono=false";

struct Audio {
  std::vector<float> samples;
  int rate = 0;
  int channels = 0;
  int64_t frames() const { return static_cast<int64_t>(samples.size()) / channels; }
};

PcmBlock to_block(const Audio &a) {
  PcmBlock b(a.channels);
  EXPECT_TRUE(b.append(a.samples.data(), a.frames()));
  return b;
}

Audio decode(const std::string &path) {
  Audio a;
  Decoder d;
  const Status opened = d.open(path.c_str());
  EXPECT_TRUE(opened.ok()) << opened.message();
  a.rate = d.sample_rate();
  a.channels = d.channels();
  Result<PcmBlock> all = d.read_all();
  EXPECT_TRUE(all.ok()) << all.message();
  if (all.ok())
    a.samples.assign(all->data(), all->data() + all->frames() * a.channels);
  return a;
}

// The integrated loudness and true peak of a block.
LoudnessStats measured(const float *samples, int64_t frames, int rate, int channels) {
  Result<Measurement> m = measure_pcm(samples, frames, rate, channels);
  EXPECT_TRUE(m.ok()) << m.message();
  if (!m.ok())
    return {};
  EXPECT_TRUE(m->found);
  return m->stats;
}

// The eight alsa prompts joined with 0.3 s pauses: about 14 s of speech at
// 48 kHz, mono.
Audio joined_prompts() {
  Audio all;
  all.rate = 48000;
  all.channels = 1;
  for (const char *name : {"Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left",
                           "Rear_Right", "Side_Left", "Side_Right"}) {
    const Audio a = decode(std::string("/usr/share/sounds/alsa/") + name + ".wav");
    all.samples.insert(all.samples.end(), a.samples.begin(), a.samples.end());
    all.samples.insert(all.samples.end(), 14400, 0.0f);
  }
  return all;
}

// The prompts as 44.1 kHz stereo, converted by the ffmpeg tool.
Audio prompts_44k_stereo(const bvtest::TempDir &dir) {
  const Audio a = joined_prompts();
  bvtest::write_wav_s16(dir.file("p48.wav"), a.rate, a.channels, bvtest::to_s16(a.samples));
  EXPECT_EQ(bvtest::run("ffmpeg -nostdin -v error -y -i " + dir.file("p48.wav") +
                        " -ar 44100 -ac 2 -c:a pcm_s16le " + dir.file("p44.wav")),
            0);
  return decode(dir.file("p44.wav"));
}

EnhanceOptions options(int denoise, bool clicks, const char *eq, bool peak, bool loudnorm) {
  EnhanceOptions o;
  o.denoise = denoise;
  o.repair_clicks = clicks;
  std::snprintf(o.eq, sizeof o.eq, "%s", eq);
  o.normalize_peak = peak;
  o.loudnorm = loudnorm;
  return o;
}

std::vector<std::string> labels(const AppliedList &a) {
  return std::vector<std::string>(a.labels, a.labels + a.count);
}

TEST(BuildChain, PiecesAndLabels) {
  LoudnormFirstPass fp;
  fp.input_i = -20.5;
  fp.input_tp = -3.1;
  fp.input_lra = 6;
  fp.input_thresh = -31;
  fp.target_offset = 0.4;
  const double inf = INFINITY;
  struct Case {
    EnhanceOptions opts;
    double before_tp, mid_tp;
    const LoudnormFirstPass *fp;
    std::string chain;
    std::vector<std::string> labels; // after "denoise", already in the list
  };
  const Case cases[] = {
      {options(7, false, "none", false, false), -3, -3, nullptr, "", {}},
      {options(8, false, "none", false, false), -3, -3, nullptr, kAfftdn, {}},
      {options(10, true, "music", false, false),
       -3,
       -3,
       nullptr,
       std::string(kAfftdn) + ",adeclick,bass=f=100:g=3,treble=f=5000:g=3",
       {"repair_clicks", "eq_music"}},
      {options(0, false, "podcast", false, false), -3, -3, nullptr, kPodcast, {"eq_podcast"}},
      {options(0, false, "voice", false, false), -3, -3, nullptr, kVoice, {"eq_voice"}},
      {options(0, false, "Music", false, false), -3, -3, nullptr, "", {}},
      // Peak gain: to -0.1 dBFS, mid peak first, floored at -60.
      {options(0, false, "none", true, false),
       -3,
       -6.0,
       nullptr,
       "volume=5.90dB",
       {"normalize_peak"}},
      {options(0, false, "none", true, false),
       -3.0,
       -999,
       nullptr,
       "volume=2.90dB",
       {"normalize_peak"}},
      {options(0, false, "none", true, false),
       -3,
       60.0,
       nullptr,
       "volume=-60.00dB",
       {"normalize_peak"}},
      {options(0, false, "none", true, false),
       -3,
       -0.1,
       nullptr,
       "volume=0.00dB",
       {"normalize_peak"}},
      {options(0, false, "none", true, false),
       -3,
       -12.3,
       nullptr,
       "volume=12.20dB",
       {"normalize_peak"}},
      {options(0, false, "none", true, false),
       -3,
       0.4,
       nullptr,
       "volume=-0.50dB",
       {"normalize_peak"}},
      // No usable peak (digital silence, or none found) gives no gain.
      {options(0, false, "none", true, false),
       -inf,
       -inf,
       nullptr,
       "volume=0.00dB",
       {"normalize_peak"}},
      {options(0, false, "none", true, false),
       -999,
       -999,
       nullptr,
       "volume=0.00dB",
       {"normalize_peak"}},
      {options(0, false, "none", true, false),
       NAN,
       NAN,
       nullptr,
       "volume=0.00dB",
       {"normalize_peak"}},
      // The second pass: last, and only when the first pass ran and loudnorm is on.
      {options(0, false, "none", false, true), -3, -3, &fp, kSecondPass, {}},
      {options(0, false, "none", false, true), -3, -3, nullptr, "", {}},
      {options(0, false, "none", false, false), -3, -3, &fp, "", {}},
      {options(9, true, "podcast", true, true),
       -2.0,
       -4.0,
       &fp,
       std::string(kAfftdn) + ",adeclick," + kPodcast + ",volume=3.90dB," + kSecondPass,
       {"repair_clicks", "eq_podcast", "normalize_peak"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chain);
    AppliedList applied;
    applied.add("denoise");
    char chain[kChainSize];
    std::fill(chain, chain + kChainSize, 'x');
    build_chain(c.opts, c.before_tp, c.mid_tp, c.fp, chain, &applied, {48000, 48000});
    EXPECT_EQ(std::string(chain), c.chain);
    std::vector<std::string> want = {"denoise"};
    want.insert(want.end(), c.labels.begin(), c.labels.end());
    EXPECT_EQ(labels(applied), want);
  }
}

TEST(BuildChain, DebugPrintsChainEvenWhenEmpty) {
  BVTEST_RUN_IN_DEBUG_CHILD(true, false);
  char chain[kChainSize];
  bvtest::StderrCapture err;
  build_chain(options(0, false, "none", false, false), -3, -3, nullptr, chain, nullptr,
              {48000, 48000});
  build_chain(options(8, false, "none", false, false), -3, -3, nullptr, chain, nullptr,
              {48000, 48000});
  const std::string text = err.text();
  EXPECT_EQ(text, std::string("[BV] chain: \n[BV] chain: ") + kAfftdn + "\n");
}

// The pieces that change the level the second pass sees, as build_chain
// writes them, without labels.
TEST(BuildChain, LevelPieces) {
  struct Case {
    EnhanceOptions opts;
    std::string pieces;
  };
  const Case cases[] = {
      {options(10, true, "none", false, true), ""},
      {options(0, false, "music", false, true), "bass=f=100:g=3,treble=f=5000:g=3"},
      {options(9, true, "podcast", true, true), std::string(kPodcast) + ",volume=3.90dB"},
      {options(0, false, "none", true, false), "volume=3.90dB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pieces);
    char pieces[kChainSize];
    build_level_pieces(c.opts, -2.0, -4.0, pieces);
    EXPECT_EQ(std::string(pieces), c.pieces);
    char chain[kChainSize];
    build_chain(c.opts, -2.0, -4.0, nullptr, chain, nullptr, {48000, 48000});
    EXPECT_NE(std::string(chain).find(pieces), std::string::npos);
  }
}

TEST(RunChain, EmptyChainChangesNothingAndFailureKeepsBuffer) {
  const Audio a{std::vector<float>(4800, 1234 / 32768.0f), 48000, 1};
  PcmBlock work = to_block(a);
  const float *before = work.data();
  ASSERT_TRUE(run_chain("", &work, 48000, 1).ok());
  EXPECT_EQ(work.data(), before);
  EXPECT_EQ(work.frames(), 4800);

  const Status st = run_chain("nosuchfilter", &work, 48000, 1);
  EXPECT_EQ(st.message(), "filter chain failed: filtergraph parse failed: nosuchfilter");
  EXPECT_EQ(work.data(), before);
  EXPECT_EQ(work.frames(), 4800);
  EXPECT_TRUE(std::equal(a.samples.begin(), a.samples.end(), work.data()));
}

// The whole road of loudness normalization: first pass, chain, measurement
// of the result. When the figures allow loudnorm's linear gain the result
// lands within 0.5 LU of the target, otherwise (dynamic mode, which works at
// 192 kHz) within 1 LU; either way the true peak is at or below -1 dBTP and
// the result keeps the input's rate: its length stays the input's. The EQ
// preset and the peak gain run before the second pass; given to the first
// pass as well, they are part of what it measures.
TEST(RunChain, LoudnessLandsOnTargetAtInputRate) {
  bvtest::TempDir dir;
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -v error -y -f lavfi -i "
                        "anoisesrc=color=pink:amplitude=0.1:seed=7:d=4:r=44100 -ac 2 "
                        "-c:a pcm_s16le " +
                        dir.file("pink.wav")),
            0);
  const Audio speech48 = joined_prompts();
  const Audio speech44 = prompts_44k_stereo(dir);
  const EnhanceOptions plain = options(0, false, "none", false, true);
  const EnhanceOptions level = options(0, false, "podcast", true, true);
  const EnhanceOptions every = options(9, true, "voice", true, true);
  struct Case {
    const char *name;
    const Audio &audio;
    double target;
    bool linear;
    EnhanceOptions opts;
  };
  const Case cases[] = {
      {"speech 48k mono, linear", speech48, -23, true, plain},
      {"speech 48k mono, linear, EQ and peak gain", speech48, -23, true, level},
      {"speech 44.1k stereo, dynamic", speech44, -14, false, plain},
      {"speech 44.1k stereo, dynamic, every piece", speech44, -12, false, every},
      {"pink noise 44.1k stereo, measured LRA 0", decode(dir.file("pink.wav")), -20, false, plain},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Audio &a = c.audio;
    ASSERT_GT(a.frames(), 3 * a.rate);
    EnhanceOptions o = c.opts;
    o.target_lufs = c.target;
    const LoudnessStats before = measured(a.samples.data(), a.frames(), a.rate, a.channels);
    char pieces[kChainSize];
    build_level_pieces(o, before.true_peak, before.true_peak, pieces);

    PcmBlock work = to_block(a);
    LoudnormFirstPass fp;
    AppliedList applied;
    const Status first =
        loudnorm_measure(work, a.rate, a.channels, c.target, -1.5, &fp, &applied, pieces);
    ASSERT_TRUE(first.ok()) << first.message();
    ASSERT_TRUE(fp.normalizable);
    // loudnorm's own rule for a linear gain.
    const bool linear =
        fp.input_tp + (c.target - fp.input_i) <= -1.5 && fp.input_lra <= 11 && fp.input_lra != 0;
    ASSERT_EQ(linear, c.linear);

    char chain[kChainSize];
    build_chain(o, before.true_peak, before.true_peak, &fp, chain, &applied,
                {a.rate, static_cast<int64_t>(work.frames())});
    const Status ran = run_chain(chain, &work, a.rate, a.channels);
    ASSERT_TRUE(ran.ok()) << ran.message();
    EXPECT_EQ(work.channels(), a.channels);
    EXPECT_NEAR(static_cast<double>(work.frames()), static_cast<double>(a.frames()),
                0.002 * a.frames());

    const LoudnessStats st = measured(work.data(), work.frames(), a.rate, a.channels);
    EXPECT_NEAR(st.integrated, c.target, c.linear ? 0.5 : 1.0);
    EXPECT_LE(st.true_peak, -1.0);
  }
}

// Digital silence: the true peak is minus infinity and loudnorm's figures are
// infinite. The peak gain is 0 dB, there is no second pass, and the silence
// comes through unchanged.
TEST(RunChain, SilencePassesUnchanged) {
  const Audio a{std::vector<float>(44100 * 2 * 4, 0.0f), 44100, 2};
  PcmBlock work = to_block(a);
  const LoudnessStats st = measured(work.data(), work.frames(), a.rate, a.channels);
  ASSERT_FALSE(std::isfinite(st.true_peak));
  LoudnormFirstPass fp;
  AppliedList applied;
  const Status first = loudnorm_measure(work, a.rate, a.channels, -14, -1.5, &fp, &applied);
  ASSERT_TRUE(first.ok()) << first.message();
  char chain[kChainSize];
  build_chain(options(0, false, "none", true, true), st.true_peak, st.true_peak, &fp, chain,
              &applied, {a.rate, static_cast<int64_t>(work.frames())});
  EXPECT_STREQ(chain, "volume=0.00dB");
  EXPECT_EQ(labels(applied), std::vector<std::string>{"normalize_peak"});
  const Status ran = run_chain(chain, &work, a.rate, a.channels);
  ASSERT_TRUE(ran.ok()) << ran.message();
  EXPECT_EQ(work.frames(), a.frames());
  EXPECT_TRUE(
      std::all_of(work.data(), work.data() + a.samples.size(), [](float v) { return v == 0.0f; }));
}

// BV_TEST_CHAIN: the description runs in place of the chain and its result's
// loudness is printed, measured at the rate and channel count that the
// description produces.
TEST(RunTestChain, PrintsLoudnessOrFailure) {
  // As within an enhance call: FFmpeg's own messages about the library's
  // graphs (pan's notes on its mapping) stay off standard error, so what is
  // printed there is the stage's line alone.
  LibraryCall quiet;
  const Audio a = joined_prompts();
  const PcmBlock work = to_block(a);
  const LoudnessStats base = measured(work.data(), work.frames(), a.rate, a.channels);
  struct Case {
    const char *description;
    double gain; // expected change of the integrated loudness
  };
  const Case cases[] = {
      {"volume=-6dB", -6.0},
      {"aresample=16000", 0.0},        // another rate
      {"pan=stereo|c0=c0|c1=c0", 3.0}, // another channel count
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    bvtest::StderrCapture err;
    const int rc = run_test_chain(c.description, work, a.rate, a.channels);
    const std::string text = err.text();
    EXPECT_EQ(rc, 0);
    double i = 0, tp = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "[BV] test-chain I=%lf TP=%lf\n", &i, &tp), 2) << text;
    EXPECT_NEAR(i, base.integrated + c.gain, 0.2);
  }
  bvtest::StderrCapture err;
  EXPECT_EQ(run_test_chain("nosuchfilter", work, a.rate, a.channels), 1);
  EXPECT_EQ(err.text(), "[BV] test chain failed: filtergraph parse failed: nosuchfilter\n");
}

} // namespace
