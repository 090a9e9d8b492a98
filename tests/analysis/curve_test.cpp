// Loudness over time: the per-step series of a file, checked against
// levels known by construction and against the ffmpeg tool's meter, and
// the gated loudness of several series taken together.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/curve.h"
#include "support/testutil.h"

using namespace bv;

namespace {

// A 1 kHz sine whose amplitude (full scale 1) changes at the given times:
// segments of (seconds, amplitude).
std::vector<int16_t> tone(int rate, int channels,
                          const std::vector<std::pair<double, double>> &segments) {
  std::vector<int16_t> v;
  int64_t i = 0;
  for (auto [seconds, amplitude] : segments) {
    const int64_t n = static_cast<int64_t>(std::llround(rate * seconds));
    for (int64_t k = 0; k < n; ++k, ++i)
      for (int c = 0; c < channels; ++c)
        v.push_back(static_cast<int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * M_PI * 1000.0 * i / rate))));
  }
  return v;
}

double db(double amplitude) { return 20 * std::log10(amplitude); }

// What the ffmpeg tool's meter tags each step of a file with: the values
// of `key` ("M", "S", "I") in order.
std::vector<double> tool_series(const std::string &path, const std::string &key) {
  std::string out;
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + path +
                          "' -af ebur128=metadata=1,ametadata=print:file=- -f null - 2>/dev/null";
  EXPECT_EQ(bvtest::run(cmd, &out), 0);
  std::vector<double> v;
  std::istringstream in(out);
  std::string line;
  const std::string tag = "lavfi.r128." + key + "=";
  while (std::getline(in, line))
    if (line.rfind(tag, 0) == 0)
      v.push_back(std::strtod(line.c_str() + tag.size(), nullptr));
  return v;
}

} // namespace

// A steady tone: once the windows have filled, every step reads the
// integrated loudness, and the steps cover the decoded length.
TEST(Curve, SteadyToneAtKnownLevel) {
  struct Case {
    int rate, channels;
    double amplitude;
  } cases[] = {{48000, 2, 0.1}, {44100, 1, 0.5}, {11025, 1, 0.05}};
  for (const Case &c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " channels " + std::to_string(c.channels));
    bvtest::TempDir dir;
    const std::string path = dir.file("tone.wav");
    bvtest::write_wav_s16(path, c.rate, c.channels,
                          tone(c.rate, c.channels, {{6.05, c.amplitude}}));
    Result<LoudnessCurve> r = loudness_curve(path.c_str());
    ASSERT_TRUE(r.ok()) << r.message();
    const LoudnessCurve &k = *r;
    EXPECT_EQ(k.sample_rate, c.rate);
    EXPECT_EQ(k.channels, c.channels);
    EXPECT_NEAR(k.duration_s, 6.05, 1.0 / c.rate);
    EXPECT_DOUBLE_EQ(k.step_s, static_cast<double>(c.rate / 10) / c.rate);
    const std::size_t steps = static_cast<std::size_t>(k.duration_s / k.step_s);
    EXPECT_EQ(k.momentary.size(), steps);
    EXPECT_EQ(k.short_term.size(), steps);
    EXPECT_EQ(k.true_peak.size(), steps);
    // A 1 kHz sine reads its RMS level plus the channel sum: the
    // K-weighting gain there (about 0.69 dB) is what the -0.691 offset of
    // the loudness formula takes away.
    const double expected = db(c.amplitude / std::sqrt(2.0)) + 10 * std::log10(c.channels);
    EXPECT_NEAR(k.integrated, expected, 0.2);
    for (std::size_t i = 0; i < steps; ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // The windows are full from the step that ends at or after 400 ms
      // and 3 s (a step is slightly below 0.1 s at 11025 Hz).
      if (static_cast<double>(i + 1) * k.step_s >= 0.4) {
        EXPECT_NEAR(k.momentary[i], k.integrated, 0.1);
      } else {
        EXPECT_EQ(k.momentary[i], kCurveFloor); // the 400 ms window not yet full
      }
      if (static_cast<double>(i + 1) * k.step_s >= 3) {
        EXPECT_NEAR(k.short_term[i], k.integrated, 0.1);
      }
      EXPECT_NEAR(k.true_peak[i], db(c.amplitude), 0.2);
    }
    EXPECT_NEAR(k.true_peak_max, db(c.amplitude), 0.2);
    EXPECT_NEAR(k.lra, 0, 0.1);
  }
}

// Quiet, then 24 dB louder: the momentary series steps up where the level
// does, the short-term series follows within its 3 s window, and the true
// peak of each step is that step's own, not the running maximum.
TEST(Curve, QuietThenLoudShowsTheStep) {
  bvtest::TempDir dir;
  const std::string path = dir.file("step.wav");
  const int rate = 48000;
  bvtest::write_wav_s16(path, rate, 1, tone(rate, 1, {{4, 0.01}, {4, 0.16}, {2, 0.01}}));
  Result<LoudnessCurve> r = loudness_curve(path.c_str());
  ASSERT_TRUE(r.ok()) << r.message();
  const LoudnessCurve &k = *r;
  ASSERT_EQ(k.momentary.size(), 100u);
  const double quiet = db(0.01 / std::sqrt(2.0));
  const double loud = db(0.16 / std::sqrt(2.0));
  // Step i covers (i * 0.1, (i + 1) * 0.1]; the 400 ms window ending at
  // step i holds only loud audio from step 43 to 79.
  EXPECT_NEAR(k.momentary[38], quiet, 0.1);
  EXPECT_NEAR(k.momentary[50], loud, 0.1);
  EXPECT_NEAR(k.momentary[79], loud, 0.1);
  EXPECT_NEAR(k.momentary[95], quiet, 0.1);
  // Half quiet, half loud: about 3 LU under the loud level.
  EXPECT_NEAR(k.momentary[41], loud - 3, 0.2);
  EXPECT_NEAR(k.short_term[38], quiet, 0.1);
  EXPECT_LT(k.short_term[50], loud - 1);
  EXPECT_NEAR(k.short_term[72], loud, 0.1);
  EXPECT_NEAR(k.true_peak[20], db(0.01), 0.2);
  EXPECT_NEAR(k.true_peak[60], db(0.16), 0.2);
  EXPECT_NEAR(k.true_peak[90], db(0.01), 0.2);
  EXPECT_NEAR(k.true_peak_max, db(0.16), 0.2);
  EXPECT_GT(k.lra, 3);
}

// Real speech (with silence around it): the same per-step figures as the
// ffmpeg tool's meter, and the same integrated loudness from the
// momentary series as the meter's own.
TEST(Curve, AgreesWithTheToolsMeter) {
  for (const char *name : {"Front_Center.wav", "Noise.wav"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("/usr/share/sounds/alsa/") + name;
    Result<LoudnessCurve> r = loudness_curve(path.c_str());
    ASSERT_TRUE(r.ok()) << r.message();
    const LoudnessCurve &k = *r;
    const std::vector<double> m = tool_series(path, "M");
    const std::vector<double> s = tool_series(path, "S");
    const std::vector<double> i = tool_series(path, "I");
    ASSERT_EQ(k.momentary.size(), m.size());
    ASSERT_EQ(k.short_term.size(), s.size());
    ASSERT_FALSE(i.empty());
    for (std::size_t n = 0; n < m.size(); ++n) {
      EXPECT_NEAR(k.momentary[n], std::fmax(m[n], kCurveFloor), 0.01) << "step " << n;
      EXPECT_NEAR(k.short_term[n], std::fmax(s[n], kCurveFloor), 0.01) << "step " << n;
    }
    EXPECT_NEAR(k.integrated, i.back(), 0.01);
    // The meter bins block loudness by 0.01 LU; the series holds three
    // decimals, so the two agree to about that.
    const double g = gated_loudness({&k.momentary});
    EXPECT_NEAR(g, k.integrated, 0.03);
    // Two copies of a programme have its loudness.
    EXPECT_NEAR(gated_loudness({&k.momentary, &k.momentary}), g, 1e-9);
  }
}

TEST(Curve, GatedLoudnessGates) {
  const std::vector<float> empty;
  const std::vector<float> silent(50, kCurveFloor);
  const std::vector<float> a(100, -20.0f);
  std::vector<float> b(100, -20.0f);
  for (std::size_t i = 0; i < 30; ++i)
    b[i] = -45; // more than 10 LU below the rest: relative gate drops it
  const std::vector<float> c(100, -26.0f);
  EXPECT_EQ(gated_loudness({}), -70);
  EXPECT_EQ(gated_loudness({&empty, nullptr, &silent}), -70);
  EXPECT_NEAR(gated_loudness({&a, &silent}), -20, 1e-4);
  EXPECT_NEAR(gated_loudness({&b}), -20, 1e-4);
  // Equal block counts at -20 and -26: the power mean, not the mean of
  // the figures.
  EXPECT_NEAR(gated_loudness({&a, &c}), 10 * std::log10((1 + std::pow(10, -0.6)) / 2) - 20, 1e-4);
}

TEST(Curve, RefusesWhatItCannotMeasure) {
  bvtest::TempDir dir;
  const std::string text = dir.file("text.wav");
  {
    FILE *f = std::fopen(text.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not audio at all\n", f);
    std::fclose(f);
  }
  for (const std::string &path : {dir.file("missing.wav"), text, dir.path()}) {
    Result<LoudnessCurve> r = loudness_curve(path.c_str());
    EXPECT_FALSE(r.ok()) << path;
    EXPECT_FALSE(r.message().empty());
  }
  EXPECT_FALSE(loudness_curve(nullptr).ok());
}
