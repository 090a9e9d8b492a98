// loudnorm's dynamic mode computed by the library: the chain run with it
// puts out the same samples, to the bit, as the chain with FFmpeg's
// loudnorm at its end.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
extern "C" {
#include <libavutil/channel_layout.h>
}

#include "enhance/loudnorm_dynamic.h"
#include "enhance/stages.h"
#include "media/spill.h"

using namespace bv;

namespace {

// Programme material that takes every path of the dynamic mode: a quiet
// opening (under the measured threshold, so the gain waits for the output
// to reach the target), level steps the gain follows, and sharp bursts
// that the gain pushes over the ceiling (the limiter attacks, sustains and
// releases), different in each channel.
std::vector<float> programme(int rate, int channels, double seconds, double quiet_seconds) {
  const auto frames = static_cast<int64_t>(seconds * rate);
  std::vector<float> v(static_cast<std::size_t>(frames * channels));
  uint32_t seed = 777;
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    double gain = t < quiet_seconds ? 0.004 : 0.06 + 0.05 * std::sin(t * 1.3);
    if (t >= quiet_seconds && std::fmod(t, 1.7) < 0.02)
      gain = 0.7; // a burst
    for (int c = 0; c < channels; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 8) / (1u << 24) - 0.5) * 0.4;
      const double tone = std::sin(2 * M_PI * (180.0 + 70.0 * c) * t);
      v[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(gain * (tone + noise));
    }
  }
  return v;
}

std::vector<float> run(const char *chain, const SpillFile &work, int rate, int channels,
                       const LoudnormDynamicSettings *dynamic) {
  std::vector<float> out;
  const Status st = run_chain(
      chain, work, rate, channels,
      [&](const float *s, int64_t n, int k) -> Status {
        out.insert(out.end(), s, s + n * k);
        return {};
      },
      nullptr, 1, dynamic);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

struct Case {
  const char *name;
  int rate;
  int channels;
  uint64_t mask;
  double seconds;
  double quiet_seconds;
  const char *pieces;
};

} // namespace

TEST(LoudnormDynamic, TheChainPutsOutLoudnormsSamples) {
  const double target = -16, ceiling = -1.5;
  const Case cases[] = {
      {"mono 48k, quiet opening", 48000, 1, AV_CH_LAYOUT_MONO, 14, 5, ""},
      {"stereo 44.1k, EQ ahead, odd length", 44100, 2, AV_CH_LAYOUT_STEREO, 9.37, 0,
       "highpass=f=80,equalizer=f=3000:t=q:w=1:g=3"},
      {"stereo at 192k", 192000, 2, AV_CH_LAYOUT_STEREO, 4.2, 0, ""},
      {"5.1 48k", 48000, 6, AV_CH_LAYOUT_5POINT1, 5, 1, ""},
      {"3 s exactly", 48000, 1, AV_CH_LAYOUT_MONO, 3, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> in = programme(c.rate, c.channels, c.seconds, c.quiet_seconds);
    Result<SpillFile> work = SpillFile::create("", c.channels, c.mask);
    ASSERT_TRUE(work.ok());
    ASSERT_TRUE(work->append(in.data(), static_cast<int64_t>(in.size()) / c.channels).ok());
    LoudnormFirstPass fp;
    ASSERT_TRUE(
        loudnorm_measure(*work, c.rate, c.channels, target, ceiling, &fp, nullptr, c.pieces).ok());
    ASSERT_FALSE(second_pass_is_linear(fp, target, ceiling));

    char pass[512];
    loudnorm_second_pass_text(target, ceiling, fp, pass, sizeof pass);
    const std::string whole = *c.pieces ? std::string(c.pieces) + "," + pass : pass;
    const LoudnormDynamicSettings settings = loudnorm_dynamic_settings(target, ceiling, fp);
    const std::vector<float> theirs = run(whole.c_str(), *work, c.rate, c.channels, nullptr);
    const std::vector<float> ours = run(c.pieces, *work, c.rate, c.channels, &settings);
    ASSERT_EQ(theirs.size(), in.size());
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(0, std::memcmp(ours.data(), theirs.data(), ours.size() * sizeof(float)));
  }
}

TEST(LoudnormDynamic, MetersItsOutputOnlyUntilTheGainStopsReadingIt) {
  // At 192 kHz directly: a quiet opening keeps the output meter running
  // until the output comes up to the target; a loud one drops it at once.
  const int rate = 192000;
  for (const double quiet : {0.0, 4.0}) {
    SCOPED_TRACE(quiet);
    const std::vector<float> f = programme(rate, 1, 14, quiet);
    const std::vector<double> in(f.begin(), f.end());
    LoudnormDynamicSettings s;
    s.target_i = -16;
    s.target_lra = 11;
    s.target_tp = -1.5;
    s.measured_i = -30;
    s.measured_thresh = -40;
    LoudnormDynamic pass(1, rate, s);
    int64_t out = 0;
    bool metered_after_first = false;
    const LoudnormDynamic::Sink count = [&](const double *, int64_t n) -> Status {
      if (out == 0)
        metered_after_first = pass.metering_output();
      out += n;
      return {};
    };
    ASSERT_TRUE(pass.push(in.data(), static_cast<int64_t>(in.size()), count).ok());
    ASSERT_TRUE(pass.finish(count).ok());
    EXPECT_EQ(out, static_cast<int64_t>(in.size()));
    EXPECT_EQ(metered_after_first, quiet > 0);
    EXPECT_FALSE(pass.metering_output());
  }
}
