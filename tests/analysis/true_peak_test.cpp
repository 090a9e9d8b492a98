// The true peak computed here against ebur128's own figure.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/measure.h"
#include "analysis/peak_screen.h"
#include "analysis/true_peak.h"
#include "graph/graph.h"

using namespace bv;

namespace {

double filter_peak(const std::vector<float> &s, int rate, int channels) {
  CapturedRun run;
  EXPECT_TRUE(run.setup("ebur128=peak=true:framelog=verbose", rate, channels).ok());
  EXPECT_TRUE(run.push(s.data(), static_cast<int64_t>(s.size()) / channels).ok());
  EXPECT_TRUE(run.finish().ok());
  LoudnessStats stats;
  parse_measurement(run.text().c_str(), run.text().size(), &stats);
  return stats.true_peak;
}

// Pushed in uneven pieces; with `skip`, also checked against the run that
// resamples every block, to the bit of the largest magnitude.
double own_peak(const std::vector<float> &s, int rate, int channels, bool skip = true) {
  TruePeak tp;
  EXPECT_TRUE(tp.start(rate, channels, skip).ok());
  const int64_t frames = static_cast<int64_t>(s.size()) / channels;
  int64_t done = 0;
  for (int64_t piece = 5; done < frames; piece = piece * 2 + 11) {
    const int64_t n = std::min(piece, frames - done);
    EXPECT_TRUE(tp.push(s.data() + done * channels, n).ok());
    done += n;
  }
  Result<double> r = tp.finish();
  EXPECT_TRUE(r.ok());
  if (skip) {
    TruePeak every;
    EXPECT_TRUE(every.start(rate, channels, false).ok());
    EXPECT_TRUE(every.push(s.data(), frames).ok());
    EXPECT_TRUE(every.finish().ok());
    EXPECT_EQ(tp.linear(), every.linear());
    EXPECT_LE(tp.resampled_frames(), every.resampled_frames());
  }
  return r.ok() ? *r : 0;
}

// Each channel measured alone, the loudest kept.
double own_peak_per_channel(const std::vector<float> &s, int rate, int channels) {
  double loudest = -INFINITY;
  const std::size_t frames = s.size() / static_cast<std::size_t>(channels);
  for (int c = 0; c < channels; ++c) {
    std::vector<float> one(frames);
    for (std::size_t i = 0; i < frames; ++i)
      one[i] = s[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    loudest = std::max(loudest, own_peak(one, rate, 1));
  }
  return loudest;
}

// Bursts of tones near full scale between quiet noise: the true peak falls
// between samples, and a channel may be much louder than the other.
std::vector<float> bursts(int rate, int channels, double seconds, double level) {
  const int64_t n = static_cast<int64_t>(rate * seconds);
  std::vector<float> v(static_cast<std::size_t>(n * channels));
  uint32_t state = 99;
  for (int64_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) {
      state = state * 1103515245u + 12345u;
      const double noise = (static_cast<double>(state >> 8) / (1u << 24) - 0.5) * 0.01;
      const bool burst = (i / (rate / 4)) % 3 == 1;
      const double tone =
          burst ? level / (c + 1) * std::sin(2 * M_PI * (rate / 4.1) * i / rate) : 0.0;
      v[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(tone + noise);
    }
  return v;
}

// A steady tone whose level swells and falls over noise: every block is
// within the gain bound of the peak, so only the estimate can leave blocks
// out.
std::vector<float> swelling_tone(int rate, double seconds) {
  const int64_t n = static_cast<int64_t>(rate * seconds);
  std::vector<float> v(static_cast<std::size_t>(n * 2));
  uint32_t state = 5;
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double level = 0.5 + 0.3 * std::sin(2 * M_PI * t / 1.5);
    for (int c = 0; c < 2; ++c) {
      state = state * 1103515245u + 12345u;
      const double noise = (static_cast<double>(state >> 8) / (1u << 24) - 0.5) * 0.02;
      v[static_cast<std::size_t>(i * 2 + c)] =
          static_cast<float>(level * std::sin(2 * M_PI * (997.0 + 500 * c) * t) + noise);
    }
  }
  return v;
}

} // namespace

TEST(TruePeak, GivesTheFiltersFigure) {
  struct Case {
    const char *name;
    std::vector<float> samples;
    int rate;
    int channels;
  };
  const std::vector<Case> cases = {
      {"stereo 44.1 kHz", bursts(44100, 2, 3.0, 0.95), 44100, 2},
      {"stereo 48 kHz, over full scale", bursts(48000, 2, 2.0, 1.3), 48000, 2},
      {"mono 22.05 kHz", bursts(22050, 1, 2.0, 0.7), 22050, 1},
      {"mono 8 kHz", bursts(8000, 1, 2.0, 0.9), 8000, 1},
      {"stereo 96 kHz", bursts(96000, 2, 1.0, 0.5), 96000, 2},
      {"an odd rate", bursts(44056, 2, 1.0, 0.8), 44056, 2},
      {"three channels", bursts(16000, 3, 1.0, 0.6), 16000, 3},
      {"shorter than a graph's input", bursts(44100, 2, 0.004, 0.9), 44100, 2},
      {"a partial last step", bursts(48000, 1, 1.234, 0.9), 48000, 1},
      {"digital silence", std::vector<float>(48000 * 2, 0.0f), 48000, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const double want = filter_peak(c.samples, c.rate, c.channels);
    EXPECT_EQ(own_peak(c.samples, c.rate, c.channels), want);
    EXPECT_EQ(own_peak_per_channel(c.samples, c.rate, c.channels), want);
  }
}

// Quiet stretches far below the peak found are not resampled, at rates
// whose grids meet often, nor steady stretches whose estimate stays under
// it; the figure is that of resampling everything (checked in own_peak).
TEST(TruePeak, LeavesOutWhatCannotReachThePeak) {
  for (int rate : {44100, 48000, 22050}) {
    for (bool steady : {false, true}) {
      SCOPED_TRACE(std::to_string(rate) + (steady ? " steady" : " bursts"));
      const std::vector<float> s = steady ? swelling_tone(rate, 3.0) : bursts(rate, 2, 3.0, 0.9);
      TruePeak tp;
      ASSERT_TRUE(tp.start(rate, 2).ok());
      ASSERT_TRUE(tp.push(s.data(), static_cast<int64_t>(s.size()) / 2).ok());
      ASSERT_TRUE(tp.finish().ok());
      // Steady, about a sixth is resampled: the blocks that set the peak.
      const int64_t frames = static_cast<int64_t>(s.size()) / 2;
      EXPECT_LT(tp.resampled_frames(), steady ? frames / 3 : frames * 3 / 4);
      EXPECT_EQ(own_peak(s, rate, 2), filter_peak(s, rate, 2));
    }
  }
}

// The estimate of each block's resampled samples is within its room of the
// resampler's own, block by block, at rates with every kind of grid.
TEST(PeakScreen, EstimatesEachBlockWithinItsRoom) {
  for (int rate : {44100, 48000, 22050, 32000, 8000, 96000, 88200, 11025, 37800}) {
    SCOPED_TRACE(rate);
    PeakScreen screen;
    ASSERT_TRUE(screen.start(rate).ok());
    const int g = std::gcd(rate, kPeakRate);
    const int64_t p = rate / g, q = kPeakRate / g;
    int block = 1;
    while (!screen.fits(block) || block < 1000)
      ++block;
    const std::vector<float> x = bursts(rate, 1, 12000.0 / rate + 0.25, 0.9);
    const std::vector<double> in(x.begin(), x.end());
    Result<SwrPtr> swr = make_peak_resampler(rate, 1);
    ASSERT_TRUE(swr.ok());
    std::vector<double> y;
    Result<int> got = resample_into(swr->get(), in.data(), static_cast<int>(in.size()), 1, &y);
    ASSERT_TRUE(got.ok());
    for (int64_t start = block; start + 2 * block < static_cast<int64_t>(x.size());
         start += block) {
      double exact = 0;
      for (int64_t j = start * q / p; j < (start + block) * q / p; ++j)
        exact = std::max(exact, std::fabs(y[static_cast<std::size_t>(j)]));
      double loudest = 0;
      for (int64_t i = start - screen.reach_before(); i < start + block + screen.reach_after(); ++i)
        loudest = std::max(loudest, std::fabs(in[static_cast<std::size_t>(i)]));
      const double estimate = screen.largest(x.data() + start, block);
      EXPECT_LE(std::fabs(estimate - exact), screen.room() * loudest) << "block at " << start;
    }
  }
}
