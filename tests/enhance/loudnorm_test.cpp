// Loudness normalization: the first pass's text and run, reading loudnorm's
// JSON summary, the figures that leave nothing to normalize, and the
// second-pass text.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
extern "C" {
#include <libavutil/channel_layout.h>
}

#include "analysis/measure.h"
#include "enhance/stages.h"
#include "graph/graph.h"
#include "media/decoder.h"
#include "support/debug_child.h"
#include "support/testutil.h"

extern "C" {
#include <libavfilter/buffersink.h>
}

using namespace bv;

namespace {

PcmBlock to_block(const std::vector<float> &v, int channels) {
  PcmBlock b(channels);
  EXPECT_TRUE(b.append(v.data(), static_cast<int64_t>(v.size()) / channels));
  return b;
}

// Seconds of deterministic noise with a tone in it, interleaved.
PcmBlock noise_block(int rate, int channels, double seconds) {
  const int64_t n = static_cast<int64_t>(rate * seconds);
  std::vector<float> v(static_cast<std::size_t>(n * channels));
  uint32_t state = 3;
  for (int64_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) {
      state = state * 1103515245u + 12345u;
      const double u = static_cast<double>(state >> 8) / (1u << 24) - 0.5;
      v[static_cast<std::size_t>(i * channels + c)] =
          static_cast<float>(0.2 * u + 0.4 * std::sin(0.05 * static_cast<double>(i) * (c + 1)));
    }
  return to_block(v, channels);
}

// The eight alsa prompts joined with 0.3 s pauses: about 14 s of speech at
// 48 kHz, mono.
std::vector<float> joined_prompts() {
  std::vector<float> all;
  for (const char *name : {"Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left",
                           "Rear_Right", "Side_Left", "Side_Right"}) {
    const std::string path = std::string("/usr/share/sounds/alsa/") + name + ".wav";
    Decoder d;
    const Status opened = d.open(path.c_str());
    EXPECT_TRUE(opened.ok()) << opened.message();
    Result<PcmBlock> b = d.read_all();
    EXPECT_TRUE(b.ok()) << b.message();
    if (b.ok())
      all.insert(all.end(), b->data(), b->data() + b->frames());
    all.insert(all.end(), 14400, 0.0f);
  }
  return all;
}

const char kJson[] = "[Parsed_loudnorm_0 @ 0x1]\n{\n"
                     "\t\"input_i\" : \"-20.50\",\n"
                     "\t\"input_tp\" : \"-3.10\",\n"
                     "\t\"input_lra\" : \"6.00\",\n"
                     "\t\"input_thresh\" : \"-31.00\",\n"
                     "\t\"output_i\" : \"-14.2\",\n"
                     "\t\"target_offset\" : \"0.40\"\n}\n";

std::string chain_for(const LoudnormFirstPass &fp, double target) {
  EnhanceOptions opts;
  opts.target_lufs = target;
  char chain[kChainSize];
  build_chain(opts, -10, -10, &fp, chain, nullptr, {48000, 48000});
  return chain;
}

TEST(LoudnormText, FirstPassCarriesTargetWithOneDecimal) {
  char text[512];
  loudnorm_first_pass_text(-14, -1.5, text, sizeof text);
  EXPECT_STREQ(text, "loudnorm=I=-14.0:TP=-1.5:LRA=11:print_format=json");
  loudnorm_first_pass_text(-18.27, -1.5, text, sizeof text);
  EXPECT_STREQ(text, "loudnorm=I=-18.3:TP=-1.5:LRA=11:print_format=json");
}

// Each figure as loudnorm prints it (a string holding a number, or a
// number), read from the first object whatever follows it.
TEST(LoudnormJson, ReadsEachFigureAsPrinted) {
  struct Case {
    const char *value;
    double input_i;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"\"-20.50\"", -20.5}, {"-3.25", -3.25}, {"\"-inf\"", -inf}, {"\"loud\"", 0.0}};
  for (const Case &c : cases) {
    const std::string text = std::string("[Parsed_loudnorm_0 @ 0x1]\n{\n\t\"input_i\" : ") +
                             c.value +
                             ",\n\t\"input_tp\" : \"-3\", \"input_lra\" : \"6\", "
                             "\"input_thresh\" : \"-31\"\n}\n[after] {\"input_i\" : \"1\"}";
    SCOPED_TRACE(text);
    LoudnormFirstPass fp;
    ASSERT_TRUE(parse_loudnorm_json(text.c_str(), -14, &fp).ok());
    EXPECT_EQ(fp.input_i, c.input_i);
    EXPECT_EQ(fp.input_tp, -3);
  }
}

TEST(LoudnormJson, ReadsFiguresAfterFirstBrace) {
  LoudnormFirstPass fp;
  ASSERT_TRUE(parse_loudnorm_json(kJson, -14, &fp).ok());
  EXPECT_DOUBLE_EQ(fp.input_i, -20.5);
  EXPECT_DOUBLE_EQ(fp.input_tp, -3.1);
  EXPECT_DOUBLE_EQ(fp.input_lra, 6.0);
  EXPECT_DOUBLE_EQ(fp.input_thresh, -31.0);
  EXPECT_DOUBLE_EQ(fp.target_offset, 0.4);
  EXPECT_TRUE(fp.normalizable);
  EXPECT_EQ(chain_for(fp, -14),
            "loudnorm=I=-14.0:TP=-1.5:LRA=11:measured_I=-20.50:measured_TP=-3.10:"
            "measured_LRA=6.00:measured_thresh=-31.00:offset=0.40:linear=true:dual_mono=false");

  // Without target_offset the offset is the target minus input_i.
  std::string no_offset = kJson;
  no_offset.replace(no_offset.find("\"target_offset\""), 15, "\"other\"");
  ASSERT_TRUE(parse_loudnorm_json(no_offset.c_str(), -14, &fp).ok());
  EXPECT_DOUBLE_EQ(fp.target_offset, 6.5);
  EXPECT_EQ(chain_for(fp, -14),
            "loudnorm=I=-14.0:TP=-1.5:LRA=11:measured_I=-20.50:measured_TP=-3.10:"
            "measured_LRA=6.00:measured_thresh=-31.00:offset=6.50:linear=true:dual_mono=false");
  EXPECT_EQ(chain_for(fp, -18.27).rfind("loudnorm=I=-18.3:TP=-1.5:LRA=11:", 0), 0u);
}

TEST(LoudnormJson, Failures) {
  struct Case {
    std::string text;
    const char *err;
  };
  std::string no_lra = kJson;
  no_lra.replace(no_lra.find("\"input_lra\""), 11, "\"input_lr\"");
  const Case cases[] = {
      {"loudnorm printed nothing useful\n", "loudnorm did not print JSON"},
      {"", "loudnorm did not print JSON"},
      {no_lra, "loudnorm JSON missing fields"},
      // Members before the first "{" are not part of the summary.
      {"\"input_i\" : \"-20\"\n{ \"input_tp\" : \"-3\", \"input_lra\" : \"6\", "
       "\"input_thresh\" : \"-31\" }",
       "loudnorm JSON missing fields"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    LoudnormFirstPass fp;
    fp.input_i = 42;
    const Status st = parse_loudnorm_json(c.text.c_str(), -14, &fp);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.err);
    EXPECT_EQ(fp.input_i, 42); // untouched
  }
}

// A figure that is not finite, or that the second pass would write outside
// the range loudnorm accepts for it, leaves nothing to normalize: no
// second-pass piece.
TEST(LoudnormJson, FiguresOutsideFilterRangesAreNotNormalizable) {
  struct Case {
    const char *i, *tp, *lra, *thresh, *offset;
    bool normalizable;
  };
  const Case cases[] = {
      {"-inf", "-inf", "0.00", "-inf", "inf", false}, // what digital silence gives
      {"-20", "-3", "6", "-31", "nan", false},
      {"-20", "-3", "6", "-31", nullptr, true},   // offset 6.0 from the target
      {"-inf", "-3", "6", "-31", nullptr, false}, // offset inf from the target
      {"1.5", "-3", "6", "-31", "0", false},      // measured_I above 0
      {"-99.00", "-99.00", "0.00", "-99.00", "-99.00", true},
      {"-99.006", "-3", "6", "-31", "0", false}, // written as -99.01
      {"-20", "99.5", "6", "-31", "0", false},
      {"-20", "-3", "-0.5", "-31", "0", false},
      {"-20", "-3", "99.2", "-31", "0", false},
      {"-20", "-3", "6", "0.5", "0", false},
      {"-20", "-3", "6", "-31", "-99.5", false},
  };
  for (const Case &c : cases) {
    std::string text = std::string("{ \"input_i\" : \"") + c.i + "\", \"input_tp\" : \"" + c.tp +
                       "\", \"input_lra\" : \"" + c.lra + "\", \"input_thresh\" : \"" + c.thresh +
                       "\"";
    if (c.offset)
      text += std::string(", \"target_offset\" : \"") + c.offset + "\"";
    text += " }";
    SCOPED_TRACE(text);
    LoudnormFirstPass fp;
    ASSERT_TRUE(parse_loudnorm_json(text.c_str(), -14, &fp).ok());
    EXPECT_EQ(fp.normalizable, c.normalizable);
    EXPECT_EQ(chain_for(fp, -14).empty(), !c.normalizable);
  }
}

// The first pass over real speech: its figures agree with the measurement,
// "loudnorm" is appended, and with the debug switch on the captured text is
// written to bv_lnorm_log.txt in the current directory. The spill form, fed
// in blocks, gives the same figures and the same text.
TEST(LoudnormMeasure, MeasuresSpeech) {
  BVTEST_RUN_IN_DEBUG_CHILD(true, false);
  const std::vector<float> speech = joined_prompts();
  const PcmBlock work = to_block(speech, 1);
  Result<Measurement> m = measure_pcm(work.data(), work.frames(), 48000, 1);
  ASSERT_TRUE(m.ok() && m->found) << m.message();
  const LoudnessStats st = m->stats;

  // What the first pass's own graph captures over the same audio.
  char desc[512];
  loudnorm_first_pass_text(-14, -1.5, desc, sizeof desc);
  CapturedRun run;
  ASSERT_TRUE(run.setup(desc, 48000, 1).ok());
  ASSERT_TRUE(run.push(work.data(), work.frames()).ok());
  ASSERT_TRUE(run.finish().ok());
  const std::string captured = run.text();

  Result<SpillFile> spill = spill_of(work);
  ASSERT_TRUE(spill.ok()) << spill.message();

  bvtest::TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  LoudnormFirstPass fp, fp_spill;
  AppliedList applied, applied_spill;
  applied.add("denoise");
  Status rc, rc_spill;
  std::string log, log_spill;
  {
    bvtest::StderrCapture quiet;
    rc = loudnorm_measure(work, 48000, 1, -14, -1.5, &fp, &applied);
    log = bvtest::read_file("bv_lnorm_log.txt");
    std::remove("bv_lnorm_log.txt");
    rc_spill = loudnorm_measure(*spill, 48000, 1, -14, -1.5, &fp_spill, &applied_spill);
    log_spill = bvtest::read_file("bv_lnorm_log.txt");
  }
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(rc.ok()) << rc.message();
  ASSERT_TRUE(rc_spill.ok()) << rc_spill.message();

  EXPECT_NEAR(fp.input_i, st.integrated, 0.3);
  EXPECT_NEAR(fp.input_tp, st.true_peak, 0.5);
  EXPECT_GT(fp.input_lra, 0);
  EXPECT_LT(fp.input_thresh, fp.input_i);
  EXPECT_TRUE(fp.normalizable);
  ASSERT_EQ(applied.count, 2);
  EXPECT_STREQ(applied.labels[1], "loudnorm");
  // The summary is the filter's own.
  const auto json_of = [](const std::string &text) {
    const std::size_t from = text.find('{'), to = text.find('}');
    return from == std::string::npos || to == std::string::npos ? text
                                                                : text.substr(from, to - from + 1);
  };
  EXPECT_EQ(json_of(log), json_of(captured));
  EXPECT_NE(log.find("\"input_thresh\""), std::string::npos);

  EXPECT_EQ(fp_spill.input_i, fp.input_i);
  EXPECT_EQ(fp_spill.input_tp, fp.input_tp);
  EXPECT_EQ(fp_spill.input_lra, fp.input_lra);
  EXPECT_EQ(fp_spill.input_thresh, fp.input_thresh);
  EXPECT_EQ(fp_spill.target_offset, fp.target_offset);
  ASSERT_EQ(applied_spill.count, 1);
  EXPECT_STREQ(applied_spill.labels[0], "loudnorm");
  EXPECT_EQ(json_of(log_spill), json_of(captured));
}

// Pieces given to the first pass run before loudnorm: a gain of 6 dB raises
// the measured loudness and true peak by 6 dB.
// The offset one pass estimates for a dynamic second pass follows the one
// loudnorm's measuring pass gives, on the joined prompts 5 dB down, at
// targets and ceilings from no limiting to the true peak 8 dB over the
// ceiling; where one gain keeps the peak under the ceiling it is 0.
TEST(LoudnormOffset, EstimateFollowsTheMeasuringPass) {
  std::vector<float> speech = joined_prompts();
  for (float &v : speech)
    v *= 0.5623f; // -5 dB
  const PcmBlock work = to_block(speech, 1);
  Result<Measurement> m = measure_pcm(work.data(), work.frames(), 48000, 1);
  ASSERT_TRUE(m.ok() && m->found) << m.message();
  LoudnormFirstPass ours;
  loudnorm_figures_from(m->stats, &ours);
  const struct {
    double target, ceiling;
  } cases[] = {{-20, -1.5}, {-18, -1.5}, {-16, -1.5}, {-14, -1.5},
               {-12, -1.5}, {-10, -1.5}, {-14, -3},   {-12, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.target) + " LUFS, " + std::to_string(c.ceiling) + " dBTP");
    LoudnormFirstPass theirs;
    ASSERT_TRUE(loudnorm_measure(work, 48000, 1, c.target, c.ceiling, &theirs, nullptr).ok());
    const double est = estimated_offset(ours, c.target, c.ceiling);
    EXPECT_NEAR(est, theirs.target_offset, 0.25) << "estimated " << est;
    if (ours.input_tp + c.target - ours.input_i <= c.ceiling) {
      EXPECT_EQ(est, 0);
    }
  }
}

TEST(LoudnormMeasure, LevelPiecesRunFirst) {
  const PcmBlock work = to_block(joined_prompts(), 1);
  LoudnormFirstPass plain, raised;
  Status st = loudnorm_measure(work, 48000, 1, -23, -1.5, &plain, nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  st = loudnorm_measure(work, 48000, 1, -23, -1.5, &raised, nullptr, "volume=6dB");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_NEAR(raised.input_i, plain.input_i + 6, 0.1);
  EXPECT_NEAR(raised.input_tp, plain.input_tp + 6, 0.1);
  EXPECT_NEAR(raised.input_lra, plain.input_lra, 0.1);
}

// Digital silence: loudnorm's figures are infinite; the pass succeeds with
// nothing to normalize and no label.
TEST(LoudnormMeasure, SilenceIsNotNormalizable) {
  const PcmBlock work = to_block(std::vector<float>(44100 * 2 * 4, 0.0f), 2);
  LoudnormFirstPass fp;
  AppliedList applied;
  const Status st = loudnorm_measure(work, 44100, 2, -14, -1.5, &fp, &applied);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(std::isfinite(fp.input_i));
  EXPECT_FALSE(fp.normalizable);
  EXPECT_EQ(applied.count, 0);
}

TEST(LoudnormMeasure, GraphFailuresKeepTheRunnersText) {
  struct Case {
    int rate;
    double target;
    const char *err_prefix;
  };
  const Case cases[] = {
      // loudnorm itself accepts targets from -70 to -5 only.
      {48000, -3, "loudnorm setting out of range: I=-3 (-70 to -5)"},
      {-1, -14, "cannot create abuffer"}, // no graph takes that rate
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err_prefix);
    const PcmBlock work = to_block(std::vector<float>(4800, 100 / 32768.0f), 1);
    LoudnormFirstPass fp;
    AppliedList applied;
    const Status st = loudnorm_measure(work, c.rate, 1, c.target, -1.5, &fp, &applied);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind(c.err_prefix, 0), 0u) << st.message();
    EXPECT_EQ(applied.count, 0);
  }
}

} // namespace

// The second pass as planned: the mode, the gain of the gain mode, and the
// note, for each way it can go. Figures: -20 LUFS, true peak -8 dBTP, range
// 6 LU unless a case says otherwise; 10 s at 48 kHz unless short.
TEST(SecondPassPlan, ModesGainsAndNotes) {
  auto figures = [](double i, double tp, double lra, double thresh = -30) {
    LoudnormFirstPass fp;
    fp.input_i = i;
    fp.input_tp = tp;
    fp.input_lra = lra;
    fp.input_thresh = thresh;
    fp.target_offset = 0;
    fp.normalizable = std::isfinite(i) && i > -70 && std::isfinite(tp);
    return fp;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t ten = 480000, short_clip = 72000, tiny = 14400;
  struct Case {
    const char *name;
    double target, ceiling;
    std::optional<double> gain;
    bool loudnorm;
    LoudnormFirstPass fp;
    int64_t frames;
    LevelMode mode;
    double gain_db;
    const char *note; // a part of it; "" for no note
  };
  const Case cases[] = {
      {"linear", -14, -1.5, {}, true, figures(-20, -8, 6), ten, LevelMode::Linear, 0, ""},
      {"peak over the ceiling",
       -14,
       -1.5,
       {},
       true,
       figures(-20, -6, 6),
       ten,
       LevelMode::Dynamic,
       0,
       "true peak at 0.00 dBTP, above the ceiling (-1.5 dBTP)"},
      {"a lower ceiling",
       -14,
       -3,
       {},
       true,
       figures(-20, -8, 6),
       ten,
       LevelMode::Dynamic,
       0,
       "above the ceiling (-3 dBTP)"},
      {"wide range",
       -14,
       -1.5,
       {},
       true,
       figures(-20, -8, 14),
       ten,
       LevelMode::Dynamic,
       0,
       "loudness range 14.00 LU above 11 LU"},
      {"range of 0",
       -14,
       -1.5,
       {},
       true,
       figures(-20, -8, 0),
       ten,
       LevelMode::Dynamic,
       0,
       "incomplete"},
      {"short, to the target",
       -14,
       -1.5,
       {},
       true,
       figures(-20, -8, 0),
       short_clip,
       LevelMode::Gain,
       6,
       "input under 3 s: one gain of 6.00 dB to the target"},
      {"short, held by the ceiling",
       -14,
       -1.5,
       {},
       true,
       figures(-20, -6, 6),
       short_clip,
       LevelMode::Gain,
       4.5,
       "limited by the true-peak ceiling"},
      {"short and linear",
       -14,
       -1.5,
       {},
       true,
       figures(-20, -8, 6),
       short_clip,
       LevelMode::Linear,
       0,
       ""},
      {"album gain", -14, -1.5, 3.0, true, figures(-20, -8, 6), ten, LevelMode::Gain, 3, ""},
      {"album gain held", -14, -1.5, 9.0, true, figures(-20, -8, 6), ten, LevelMode::Gain, 6.5,
       "album gain 9.00 dB limited to 6.50 dB"},
      {"album gain, silence", -14, -1.5, 3.0, true, figures(-inf, -inf, 0), ten, LevelMode::Skipped,
       0, "digital silence"},
      {"silence",
       -14,
       -1.5,
       {},
       true,
       figures(-inf, -inf, 0),
       ten,
       LevelMode::Skipped,
       0,
       "digital silence"},
      {"under 0.4 s",
       -14,
       -1.5,
       {},
       true,
       figures(-inf, -8, 0, -inf),
       tiny,
       LevelMode::Skipped,
       0,
       "input under 0.4 s"},
      {"loudnorm off", -14, -1.5, 3.0, false, figures(-20, -8, 6), ten, LevelMode::Skipped, 0,
       "loudnorm off"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EnhanceOptions o;
    o.target_lufs = c.target;
    o.true_peak = c.ceiling;
    o.gain_db = c.gain;
    o.loudnorm = c.loudnorm;
    const SecondPass sp = plan_second_pass(o, &c.fp, c.frames, 48000);
    EXPECT_STREQ(level_mode_name(sp.mode), level_mode_name(c.mode));
    if (c.mode == LevelMode::Gain) {
      EXPECT_DOUBLE_EQ(sp.gain_db, c.gain_db);
    }
    if (*c.note) {
      EXPECT_NE(sp.note.find(c.note), std::string::npos) << sp.note;
    } else {
      EXPECT_EQ(sp.note, "");
    }
  }
}

// The mode the plan names is the one loudnorm itself takes from the
// second pass's text: its dynamic mode runs at 192 kHz, its linear mode at
// the input's rate. Where it is linear, the chain multiplies by volume in
// loudnorm's place, and gives loudnorm's samples to the bit (mono and
// stereo, gains up and down). The gain mode is a volume piece too.
TEST(SecondPassPlan, ModeIsTheOneLoudnormTakes) {
  struct {
    double i, tp, lra, ceiling;
  } cases[] = {{-20, -8, 6, -1.5},   {-20, -6, 6, -1.5}, {-20, -8, 6, -3},
               {-20, -8, 14, -1.5},  {-20, -8, 0, -1.5}, {-20, -7.5, 6, -1.5},
               {-20, -7.6, 6, -1.5}, {-20, -9, 6, -2.9}, {-9.37, -0.5, 6, -0.1}};
  int linear_cases = 0;
  for (const auto &c : cases) {
    LoudnormFirstPass fp;
    fp.input_i = c.i;
    fp.input_tp = c.tp;
    fp.input_lra = c.lra;
    fp.input_thresh = -30;
    EnhanceOptions o;
    o.true_peak = c.ceiling;
    const SecondPass sp = plan_second_pass(o, &fp, 480000, 48000);
    char pass[512];
    loudnorm_second_pass_text(o.target_lufs, o.true_peak, fp, pass, sizeof pass);
    SCOPED_TRACE(pass);
    PcmGraph g;
    ASSERT_TRUE(g.setup(pass, 48000, 1).ok());
    EXPECT_EQ(g.output_rate(), sp.mode == LevelMode::Linear ? 48000 : 192000);
    g.release();
    char chain[kChainSize];
    build_chain(o, -8, -8, &fp, chain, nullptr, {48000, 480000, &sp});
    if (sp.mode != LevelMode::Linear) {
      EXPECT_STREQ(chain, pass);
      continue;
    }
    ++linear_cases;
    EXPECT_EQ(std::string(chain).rfind("volume=", 0), 0u) << chain;
    for (int channels : {1, 2}) {
      PcmBlock by_loudnorm = noise_block(48000, channels, 0.3);
      PcmBlock by_chain = noise_block(48000, channels, 0.3);
      ASSERT_TRUE(run_chain(pass, &by_loudnorm, 48000, channels).ok());
      ASSERT_TRUE(run_chain(chain, &by_chain, 48000, channels).ok());
      ASSERT_EQ(by_chain.frames(), by_loudnorm.frames());
      EXPECT_EQ(std::memcmp(by_chain.data(), by_loudnorm.data(),
                            static_cast<std::size_t>(by_chain.frames()) * channels * sizeof(float)),
                0);
    }
  }
  EXPECT_GE(linear_cases, 3);
  LoudnormFirstPass fp;
  EnhanceOptions o;
  SecondPass gain;
  gain.mode = LevelMode::Gain;
  gain.gain_db = -2.5;
  char chain[kChainSize];
  build_chain(o, -8, -8, &fp, chain, nullptr, {48000, 480000, &gain});
  EXPECT_STREQ(chain, "volume=-2.50dB");
  SecondPass skipped;
  build_chain(o, -8, -8, &fp, chain, nullptr, {48000, 480000, &skipped});
  EXPECT_STREQ(chain, "");
  o.true_peak = -2.25;
  SecondPass dynamic;
  dynamic.mode = LevelMode::Dynamic;
  build_chain(o, -8, -8, &fp, chain, nullptr, {48000, 480000, &dynamic});
  EXPECT_EQ(std::string(chain).rfind("loudnorm=I=-14.0:TP=-2.25:LRA=11:", 0), 0u) << chain;
  char text[512];
  loudnorm_first_pass_text(-16, -3, text, sizeof text);
  EXPECT_STREQ(text, "loudnorm=I=-16.0:TP=-3:LRA=11:print_format=json");
}

// The target is checked before anything runs, only with loudnorm on.
TEST(SecondPassPlan, TargetsLoudnormReaches) {
  struct {
    double target;
    bool number, loudnorm, ok;
  } cases[] = {{-14, true, true, true},    {-5, true, true, true},  {-70, true, true, true},
               {-4.99, true, true, false}, {0, true, true, false},  {-70.5, true, true, false},
               {0, false, true, false},    {-3, true, false, true}, {0, false, false, true}};
  for (const auto &c : cases) {
    EnhanceOptions o;
    o.target_lufs = c.target;
    o.target_is_number = c.number;
    o.loudnorm = c.loudnorm;
    EXPECT_EQ(check_target(o).ok(), c.ok) << c.target << " " << c.number << " " << c.loudnorm;
  }
}

// loudnorm's meter weighs only the layouts whose channels fall where its
// fixed order expects them (L, R, C, LFE, surrounds) as the loudness meter
// does.
TEST(SecondPassPlan, LayoutsLoudnormMetersAsTheReportDoes) {
  struct Case {
    int channels;
    uint64_t mask;
    bool same;
  };
  const Case cases[] = {
      {1, AV_CH_LAYOUT_MONO, true},
      {2, AV_CH_LAYOUT_STEREO, true},
      {3, AV_CH_LAYOUT_SURROUND, true},
      {4, AV_CH_LAYOUT_QUAD, true},
      {5, AV_CH_LAYOUT_5POINT0_BACK, true},
      {6, AV_CH_LAYOUT_5POINT1_BACK, true},
      {6, AV_CH_LAYOUT_5POINT1, true},
      {6, 0, true},
      {3, AV_CH_LAYOUT_2POINT1, false},
      {4, AV_CH_LAYOUT_4POINT0, false},
      {6, AV_CH_LAYOUT_HEXAGONAL, false},
      {8, AV_CH_LAYOUT_7POINT1, false},
      {8, 0, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(bv::loudnorm_meters_layout(c.channels, c.mask), c.same)
        << c.channels << " channels, mask " << c.mask;
}
