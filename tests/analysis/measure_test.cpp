// Loudness and noise measurement: reading the figures out of filter text,
// and measuring blocks end to end.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/measure.h"
#include "media/decoder.h"
#include "support/debug_child.h"
#include "support/testutil.h"

using namespace bv;

namespace {

// The summary ebur128 writes when it is torn down.
std::string summary(const std::string &i, const std::string &lra, const std::string &peak,
                    bool with_range = true) {
  // The threshold of -33.4 is fixed, so the cases below expect it wherever a summary has an
  // integrated section. The range section carries a threshold of its own, -43.9, under the same
  // label; reading that one instead would fail the cases.
  std::string s = "Summary:\n\n  Integrated loudness:\n    I:         " + i +
                  " LUFS\n    Threshold: -33.4 LUFS\n\n";
  // Without the range section the lra argument goes unused, and a parser has to report 0 for it.
  if (with_range)
    s += "  Loudness range:\n    LRA:       " + lra +
         " LU\n    Threshold: -43.9 LUFS\n    LRA low:   -27.0 LUFS\n    LRA high:  -21.1 LUFS\n\n";
  // The text ends in a newline so that stats() or a second summary can be appended directly.
  return s + "  True peak:\n    Peak:      " + peak + " dBFS\n";
}

// astats' closing statistics: per channel, then overall.
std::string stats(const std::vector<std::string> &floors) {
  // The last entry of floors is the overall figure and those before it are channels counted from
  // 1: {"-80.5", "-81.25", "-79.75"} writes channels 1 and 2, then an overall floor of -79.75. A
  // single entry writes the overall part alone.
  std::string s;
  // Written as c + 1 < size because size() - 1 would wrap around on an empty list.
  for (std::size_t c = 0; c + 1 < floors.size(); ++c)
    s += "Channel: " + std::to_string(c + 1) +
         "\nPeak level dB: -3.0\nNoise floor dB: " + floors[c] + "\nNoise floor count: 12\n";
  // An empty list gives an empty string; back() must not be called on it.
  if (!floors.empty())
    s += "Overall\nPeak level dB: -3.0\nNoise floor dB: " + floors.back() +
         "\nNoise floor count: 24.000000\n";
  return s;
}

// Interleaved float samples with full scale at 1.0 and the same value in all channels of a frame.
// The result holds n * channels values, so callers divide its size by the channel count to get
// frames.
std::vector<float> sine(int rate, int channels, double seconds, double amplitude, double hz) {
  const int64_t n = static_cast<int64_t>(rate * seconds);
  std::vector<float> v(static_cast<std::size_t>(n * channels));
  for (int64_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      v[i * channels + c] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate));
  return v;
}

} // namespace

TEST(Measure, ParseLabel) {
  // The start value shows whether parse_label wrote anything: null text, or text without the
  // label, must leave it at 5.
  double v = 5;
  parse_label(nullptr, "I:", &v);
  EXPECT_EQ(v, 5);
  parse_label("LRA: 3", "I:", &v);
  EXPECT_EQ(v, 5);
  // The first occurrence of the label counts, here -23.45 and not the later 7, and spaces and tabs
  // before the number are skipped.
  parse_label("x I: \t -23.45 LUFS I: 7", "I:", &v);
  EXPECT_EQ(v, -23.45);
  // A label with no number after it does write, giving 0. The value was -23.45 before the call, so
  // the 0 cannot be left over.
  parse_label("I: LUFS", "I:", &v);
  EXPECT_EQ(v, 0);
  parse_label("Peak:  -inf dBFS", "Peak:", &v);
  EXPECT_EQ(v, -INFINITY);
  // The text ends right at the label. The result is 0 again, replacing the minus infinity of the
  // previous call.
  parse_label("I:", "I:", &v);
  EXPECT_EQ(v, 0);
}

// Where nothing is found the expected figures are -999, except for the loudness range, which is 0.
// Without a summary the noise floor stays at -999 as well, even though the text holds one.
TEST(Measure, ParseMeasurementCases) {
  struct Case {
    std::string name;
    std::string text;
    // The return code follows the integrated loudness alone: 0 when a usable one was read, -1 when
    // it is missing, minus infinity or as low as -900.5. The other figures are still filled in
    // when it is -1.
    int rc;
    double integrated, lra, threshold, true_peak, noise_floor;
  } cases[] = {
      {"ordinary stereo: the overall noise floor is the last one",
       "t: 0.1 M: -120.7 S:-120.7 I: -70.0 LUFS LRA: 0.0 LU\n" + summary("-23.2", "5.9", "-1.4") +
           stats({"-80.5", "-81.25", "-79.75"}),
       0, -23.2, 5.9, -33.4, -1.4, -79.75},
      {"two summaries: the second counts",
       summary("-10.0", "1.0", "-0.5") + stats({"-50"}) + summary("-30.5", "2.5", "-6.0") +
           stats({"-60"}),
       0, -30.5, 2.5, -33.4, -6.0, -60},
      {"no loudness range section", summary("-18.0", "", "-2.0", false) + stats({"-90"}), 0, -18.0,
       0, -33.4, -2.0, -90},
      {"peak of minus infinity", summary("-40.0", "0.0", "-inf") + stats({"-inf"}), 0, -40.0, 0,
       -33.4, -INFINITY, -INFINITY},
      {"no noise floor", summary("-20.0", "3.0", "-3.0"), 0, -20.0, 3.0, -33.4, -3.0, -999},
      {"a noise floor before the summary still counts", stats({"-120"}) + summary("-20", "3", "-3"),
       0, -20, 3, -33.4, -3, -120},
      {"word after I:", summary("abc", "3.0", "-3.0") + stats({"-70"}), 0, 0, 3.0, -33.4, -3.0,
       -70},
      {"I: minus infinity", summary("-inf", "0.0", "-inf") + stats({"-inf"}), -1, -INFINITY, 0,
       -33.4, -INFINITY, -INFINITY},
      {"I: at -900.5", summary("-900.5", "0.0", "-9") + stats({"-9"}), -1, -900.5, 0, -33.4, -9,
       -9},
      {"summary without an integrated section",
       "Summary:\n\n  True peak:\n    Peak:      -1.0 dBFS\n" + stats({"-50"}), -1, -999, 0, -999,
       -1.0, -50},
      {"frame lines but no summary",
       "t: 0.1 M: -20.7 S:-20.7 I: -20.0 LUFS LRA: 1.0 LU\n" + stats({"-50"}), -1, -999, 0, -999,
       -999, -999},
      {"empty text", "", -1, -999, 0, -999, -999, -999},
      {"noise floor label at the very end", summary("-20", "3", "-3") + "Noise floor dB", 0, -20, 3,
       -33.4, -3, 0},
  };
  for (const Case &c : cases) {
    LoudnessStats st;
    // Filling the fields with a value no case expects proves that parse_measurement sets all five
    // itself, even for empty text.
    st.integrated = st.lra = st.threshold = st.true_peak = st.noise_floor = 12345;
    EXPECT_EQ(parse_measurement(c.text.c_str(), c.text.size(), &st), c.rc) << c.name;
    EXPECT_EQ(st.integrated, c.integrated) << c.name;
    EXPECT_EQ(st.lra, c.lra) << c.name;
    EXPECT_EQ(st.threshold, c.threshold) << c.name;
    EXPECT_EQ(st.true_peak, c.true_peak) << c.name;
    EXPECT_EQ(st.noise_floor, c.noise_floor) << c.name;
  }
  // A not-a-number loudness counts as found.
  const std::string nan_text = summary("nan", "0.0", "-3");
  // This case stands outside the table because NaN compares unequal to itself, so EXPECT_EQ on the
  // integrated loudness could not pass.
  LoudnessStats st;
  EXPECT_EQ(parse_measurement(nan_text.c_str(), nan_text.size(), &st), 0);
  EXPECT_TRUE(std::isnan(st.integrated));
}

TEST(Measure, SineBlocksMeasureAsTheirLevel) {
  // A 1 kHz sine at -20 dBFS reads -20 LUFS on two channels and 3 dB less
  // on one; its true peak is -20 dBFS.
  for (int ch : {1, 2}) {
    const std::vector<float> v = sine(48000, ch, 5, 0.1, 1000);
    Result<Measurement> m = measure_pcm(v.data(), static_cast<int64_t>(v.size()) / ch, 48000, ch);
    ASSERT_TRUE(m.ok()) << m.message();
    ASSERT_TRUE(m->found);
    const LoudnessStats &st = m->stats;
    EXPECT_NEAR(st.integrated, ch == 2 ? -20.0 : -23.0, 0.15) << ch;
    EXPECT_NEAR(st.true_peak, -20.0, 0.15);
    // The relative gate lies 10 LU below the loudness of the blocks, and for a steady tone that
    // loudness is the integrated one.
    EXPECT_NEAR(st.threshold, st.integrated - 10, 0.15);
    EXPECT_NEAR(st.lra, 0, 0.15);
    // A floor that was not found would read -999, so this bound shows that one was really
    // measured.
    EXPECT_GT(st.noise_floor, -900);
    EXPECT_LT(st.noise_floor, st.true_peak + 0.5);
  }
  // More channels are measured in the layout FFmpeg gives their count.
  const std::vector<float> six = sine(48000, 6, 2, 0.1, 1000);
  Result<Measurement> m = measure_pcm(six.data(), 2 * 48000, 48000, 6);
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_TRUE(m->found);
  EXPECT_NEAR(m->stats.true_peak, -20.0, 0.15);
}

TEST(Measure, BlocksPushedInPiecesMeasureAsTheWholeBlock) {
  const std::vector<float> v = sine(44100, 2, 3, 0.3, 440);
  const int64_t frames = static_cast<int64_t>(v.size()) / 2;
  Result<Measurement> whole = measure_pcm(v.data(), frames, 44100, 2);
  ASSERT_TRUE(whole.ok()) << whole.message();
  ASSERT_TRUE(whole->found);

  Meter meter;
  ASSERT_TRUE(meter.start(44100, 2).ok());
  // Sizes from a single frame up to 10000. One round takes 14430 frames, so nine rounds leave 2430
  // of the 132300; the last push is then cut from 4096 to 2096.
  const int64_t sizes[] = {1, 333, 4096, 10000};
  int64_t at = 0;
  for (int i = 0; at < frames; ++i) {
    const int64_t n = std::min(sizes[i % 4], frames - at);
    // Positions count frames, while the buffer is interleaved stereo, hence the factor 2.
    ASSERT_TRUE(meter.push(v.data() + at * 2, n).ok());
    at += n;
  }
  Result<Measurement> pieces = meter.finish();
  ASSERT_TRUE(pieces.ok()) << pieces.message();
  EXPECT_TRUE(pieces->found);
  // Exact equality is intended: how the input is cut into blocks must not change even the last
  // digit.
  EXPECT_EQ(pieces->stats.integrated, whole->stats.integrated);
  EXPECT_EQ(pieces->stats.lra, whole->stats.lra);
  EXPECT_EQ(pieces->stats.threshold, whole->stats.threshold);
  EXPECT_EQ(pieces->stats.true_peak, whole->stats.true_peak);
  EXPECT_EQ(pieces->stats.noise_floor, whole->stats.noise_floor);
}

TEST(Measure, GraphFailuresAreReturned) {
  BVTEST_RUN_IN_DEBUG_CHILD(true, false);
  const std::vector<float> v(48000, 1000 / 32768.0f);
  // The measuring graph cannot be built at rate 0.
  Result<Measurement> no_rate = measure_pcm(v.data(), 48000, 0, 1);
  EXPECT_FALSE(no_rate.ok());
  EXPECT_EQ(no_rate.message(), "cannot create abuffer");

  // No audio at all: the runner's own error, nothing else, traced with
  // the debug switch on.
  bvtest::StderrCapture err;
  // The buffer is valid and only the frame count is 0, so the error comes from the missing audio.
  Result<Measurement> empty = measure_pcm(v.data(), 0, 48000, 1);
  const std::string text = err.text();
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.message(), "filtergraph produced no output");
  EXPECT_NE(text.find("[BV] graph_run: filtergraph produced no output\n"), std::string::npos)
      << text;

  // A meter that was never started refuses input.
  Meter idle;
  EXPECT_FALSE(idle.push(v.data(), 100).ok());
  EXPECT_FALSE(idle.finish().ok());
}

TEST(Measure, DebugWritesTheCapturedTextToTheCurrentDirectory) {
  BVTEST_RUN_IN_DEBUG_CHILD(true, false);
  bvtest::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The log goes to the current directory, so the test moves into its temporary one first.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::vector<float> v = sine(44100, 2, 1, 0.5, 440);
  std::string text;
  bvtest::StderrCapture err;
  Result<Measurement> m = measure_pcm(v.data(), 44100, 44100, 2);
  text = err.text();
  const std::string file = bvtest::read_file(dir.file("bv_debug_log.txt"));
  // Going back comes before the next ASSERT, which returns from the test on failure and would
  // otherwise leave the process in a directory that is about to be removed.
  EXPECT_EQ(chdir(old), 0);
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_TRUE(m->found);
  EXPECT_NE(file.find("Summary:"), std::string::npos);
  EXPECT_NE(file.find("Noise floor dB"), std::string::npos);
  // The capture keeps the summaries, not ebur128's per-frame lines.
  EXPECT_EQ(file.find(" M:"), std::string::npos) << file;
  // The traced log position has to equal the size of the file in bytes.
  EXPECT_NE(text.find("[BV] logpos=" + std::to_string(file.size()) + "\n"), std::string::npos)
      << text;
  // The figures are read from that text.
  LoudnessStats st;
  EXPECT_EQ(parse_measurement(file.c_str(), file.size(), &st), 0);
  EXPECT_EQ(st.integrated, m->stats.integrated);
  EXPECT_EQ(st.noise_floor, m->stats.noise_floor);
}

// The measurement split into graphs on threads of their own (in two
// graphs, or one per figure and channel), and the measurement without the
// noise statistics, give exactly the figures of the single graph (without
// its noise floor): files of one, two and six channels,
// lossy and lossless, a quiet channel beside a loud one, and digital
// silence, pushed in blocks of uneven sizes.
TEST(Measure, SplitGraphsGiveTheFiguresOfTheSingleGraph) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    int rate;
    int channels;
  };
  std::vector<Case> cases;
  for (const char *name : {"s16.wav", "u8.wav", "mp3.mp3", "m4a.m4a", "six.wav", "vorbis.ogg"}) {
    Decoder d;
    ASSERT_TRUE(d.open(bvtest::fixture(name).c_str()).ok()) << name;
    Result<PcmBlock> all = d.read_all();
    ASSERT_TRUE(all.ok()) << all.message();
    // The samples are copied because the decoded block ends with this loop pass.
    cases.push_back({name,
                     std::vector<float>(all->data(), all->data() + all->frames() * d.channels()),
                     d.sample_rate(), d.channels()});
  }
  std::vector<float> uneven = sine(44100, 2, 4, 0.5, 997);
  // Odd indices are the right channel of interleaved stereo; dividing by 64 lowers it by 20 *
  // log10(64), about 36 dB.
  for (std::size_t i = 1; i < uneven.size(); i += 2)
    uneven[i] /= 64; // the right channel 36 dB down
  cases.push_back({"uneven channels", uneven, 44100, 2});
  cases.push_back({"silence", std::vector<float>(2 * 48000 * 3, 0.0f), 48000, 2});
  cases.push_back({"mono silence", std::vector<float>(48000 * 3, 0.0f), 48000, 1});

  for (const Case &c : cases) {
    const int64_t frames = static_cast<int64_t>(c.samples.size()) / c.channels;
    // One thread gives the reference that the splits below are compared with.
    Result<Measurement> single = measure_pcm(c.samples.data(), frames, c.rate, c.channels, 1);
    ASSERT_TRUE(single.ok()) << c.name << ": " << single.message();
    // Each split, and each without the noise statistics, which leaves the
    // other figures as they are.
    for (const auto &[threads, noise] : {std::pair{2, true},
                                         {4, true},
                                         {5, true},
                                         {1, false},
                                         {2, false},
                                         {4, false},
                                         {5, false}}) {
      SCOPED_TRACE(std::to_string(threads) + (noise ? " threads" : " threads, no noise"));
      Meter meter;
      ASSERT_TRUE(meter.start(c.rate, c.channels, threads, 0, noise).ok()) << c.name;
      const int64_t sizes[] = {4096, 1000, 16384, 77};
      for (int64_t at = 0, i = 0; at < frames; ++i) {
        const int64_t n = std::min(sizes[i % 4], frames - at);
        ASSERT_TRUE(meter.push(c.samples.data() + at * c.channels, n).ok()) << c.name;
        at += n;
      }
      Result<Measurement> split = meter.finish();
      ASSERT_TRUE(split.ok()) << c.name << ": " << split.message();
      // Compared with the single graph rather than required to be true, so the silent cases need
      // no expectation of their own.
      EXPECT_EQ(split->found, single->found) << c.name;
      const LoudnessStats &a = single->stats, &b = split->stats;
      // Bit for bit, so that minus infinity and NaN compare too.
      auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
      EXPECT_TRUE(same(a.integrated, b.integrated))
          << c.name << " " << a.integrated << " " << b.integrated;
      EXPECT_TRUE(same(a.lra, b.lra)) << c.name << " " << a.lra << " " << b.lra;
      EXPECT_TRUE(same(a.threshold, b.threshold))
          << c.name << " " << a.threshold << " " << b.threshold;
      EXPECT_TRUE(same(a.true_peak, b.true_peak))
          << c.name << " " << a.true_peak << " " << b.true_peak;
      // With the noise statistics off the floor has to be exactly -999, the figure for one that
      // was not found.
      EXPECT_TRUE(same(noise ? a.noise_floor : -999, b.noise_floor))
          << c.name << " " << a.noise_floor << " " << b.noise_floor;
    }
  }
}

// The split measurement fails as the single one does, and a meter dropped
// in the middle of a run joins its threads.
TEST(Measure, SplitGraphFailures) {
  const std::vector<float> v(48000 * 2, 1000 / 32768.0f);
  Meter no_rate;
  // The failure already shows at start, with the same message as on one thread, and not at a later
  // push.
  const Status started = no_rate.start(0, 2, 4);
  EXPECT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "cannot create abuffer");

  Result<Measurement> empty = measure_pcm(v.data(), 0, 48000, 2, 4);
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.message(), "filtergraph produced no output");

  // Each round feeds 40 blocks of one second and lets the meter go out of scope without finish(),
  // so its destructor has to end the threads while input may still be waiting. A missed join would
  // hang or abort here; repeating it gives a timing fault more chances to show.
  for (int i = 0; i < 3; ++i) {
    Meter dropped;
    ASSERT_TRUE(dropped.start(48000, 2, 4).ok());
    for (int k = 0; k < 40; ++k)
      ASSERT_TRUE(dropped.push(v.data(), 48000).ok());
  }
}
