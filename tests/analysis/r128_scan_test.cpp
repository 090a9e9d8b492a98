// The tag writer's loudness scanner against figures BS.1770 fixes: a
// stereo 1 kHz tone at -23 dBFS measures -23 LUFS at any rate, a tone at a
// quarter of the rate sampled off its crests has a true peak above its
// highest sample, and silence has no loudness.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/r128_scan.h"

namespace {

std::vector<float> tone(int rate, int channels, double freq, double amplitude, double phase,
                        double seconds) {
  const int64_t n = static_cast<int64_t>(rate * seconds);
  std::vector<float> out(static_cast<std::size_t>(n * channels));
  for (int64_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      out[i * channels + c] =
          static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate + phase));
  return out;
}

TEST(R128Scan, ToneAtMinus23DbfsIsMinus23Lufs) {
  for (int rate : {44100, 48000, 96000}) {
    SCOPED_TRACE(rate);
    const std::vector<float> s = tone(rate, 2, 1000, std::pow(10, -23 / 20.0), 0, 10);
    bv::R128Scan scan(rate, 2);
    // Pushed in uneven pieces: the blocks do not depend on them.
    scan.push(s.data(), 1234);
    scan.push(s.data() + 1234 * 2, static_cast<int64_t>(s.size() / 2) - 1234);
    EXPECT_NEAR(scan.integrated(), -23.0, 0.05);
    EXPECT_NEAR(scan.blocks().size(), 97, 1); // 400 ms blocks every 100 ms over 10 s
  }
}

TEST(R128Scan, TruePeakFindsTheCrestBetweenSamples) {
  const int rate = 48000;
  // A quarter of the rate, 45 degrees off: every sample at 0.707 of the crest.
  const std::vector<float> s = tone(rate, 1, rate / 4.0, 0.5, std::numbers::pi / 4, 2);
  bv::R128Scan scan(rate, 1);
  scan.push(s.data(), static_cast<int64_t>(s.size()));
  EXPECT_NEAR(20 * std::log10(scan.true_peak()), 20 * std::log10(0.5), 0.2);
  EXPECT_GT(scan.true_peak(), 0.5 * 0.75);
}

TEST(R128Scan, SilenceAndAlbumGating) {
  const std::vector<float> quiet(48000 * 2, 0.0f);
  bv::R128Scan silent(48000, 1);
  silent.push(quiet.data(), static_cast<int64_t>(quiet.size()));
  EXPECT_EQ(silent.integrated(), -70.0);
  EXPECT_EQ(silent.true_peak(), 0.0);

  // Two files of one album: the gated union lies between them, and equals
  // one file's loudness when the other is silent.
  const std::vector<float> a = tone(48000, 2, 1000, std::pow(10, -20 / 20.0), 0, 5);
  const std::vector<float> b = tone(48000, 2, 1000, std::pow(10, -26 / 20.0), 0, 5);
  bv::R128Scan sa(48000, 2), sb(48000, 2), ss(48000, 2);
  sa.push(a.data(), static_cast<int64_t>(a.size() / 2));
  sb.push(b.data(), static_cast<int64_t>(b.size() / 2));
  ss.push(quiet.data(), static_cast<int64_t>(quiet.size() / 2));
  const double album = bv::R128Scan::gated_loudness({&sa.blocks(), &sb.blocks()});
  // Equal durations: the power mean of -20 and -26 LUFS.
  EXPECT_NEAR(album, 10 * std::log10((std::pow(10, -2.0) + std::pow(10, -2.6)) / 2), 0.05);
  EXPECT_NEAR(bv::R128Scan::gated_loudness({&sa.blocks(), &ss.blocks()}), sa.integrated(), 1e-9);
}

} // namespace
