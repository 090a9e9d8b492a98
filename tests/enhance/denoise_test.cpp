// The denoise stage: RNNoise's lag and its compensation, the mix, noise
// removed from real speech, the 44.1 kHz path with its length bounds, and
// the failures.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rnnoise.h>

#include "enhance/stages.h"
#include "media/decoder.h"
#include "support/testutil.h"

using namespace bv;

namespace {

PcmBlock to_block(const std::vector<float> &v, int channels) {
  PcmBlock b(channels);
  EXPECT_TRUE(b.append(v.data(), static_cast<int64_t>(v.size()) / channels));
  return b;
}

std::vector<float> channel_of(const PcmBlock &b, int c) {
  std::vector<float> v(b.frames());
  for (int64_t i = 0; i < b.frames(); ++i)
    v[i] = b.data()[i * b.channels() + c];
  return v;
}

// A linear sweep from 200 Hz to 12 kHz: broadband and never periodic.
std::vector<float> chirp(int64_t n, int rate, double amp) {
  std::vector<float> v(n);
  const double t_end = static_cast<double>(n) / rate;
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase = 2 * M_PI * (200 * t + (12000 - 200) * t * t / (2 * t_end));
    v[i] = static_cast<float>(amp * std::sin(phase));
  }
  return v;
}

// Cross-correlation of y against x at lag d: sum of x[i] * y[i + d].
template <class A, class B> double xcorr(const A &x, const B &y, int64_t d) {
  double sum = 0;
  const int64_t nx = static_cast<int64_t>(x.size()), ny = static_cast<int64_t>(y.size());
  for (int64_t i = std::max<int64_t>(0, -d); i < nx && i + d < ny; ++i)
    sum += static_cast<double>(x[i]) * static_cast<double>(y[i + d]);
  return sum;
}

template <class A, class B> int64_t peak_lag(const A &x, const B &y, int64_t range) {
  int64_t best = 0;
  double best_v = -1;
  for (int64_t d = -range; d <= range; ++d) {
    const double v = std::fabs(xcorr(x, y, d));
    if (v > best_v) {
      best_v = v;
      best = d;
    }
  }
  return best;
}

// In 16-bit units.
double rms_db(const std::vector<float> &v, int64_t from, int64_t to) {
  double e = 0;
  for (int64_t i = from; i < to; ++i) {
    const double x = static_cast<double>(v[i]) * 32768;
    e += x * x;
  }
  return 10 * std::log10(e / static_cast<double>(to - from) + 1e-12);
}

std::vector<float> load_mono(const std::string &path) {
  Decoder d;
  const Status opened = d.open(path.c_str());
  EXPECT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(d.channels(), 1);
  EXPECT_EQ(d.sample_rate(), 48000);
  Result<PcmBlock> all = d.read_all();
  EXPECT_TRUE(all.ok()) << all.message();
  if (!all.ok())
    return {};
  return std::vector<float>(all->data(), all->data() + all->frames());
}

// RNNoise's lag, measured on a fresh state fed a chirp in the 16-bit range:
// the output's cross-correlation with the input peaks two frames late.
TEST(Denoise, RnnoiseLagIsTwoFrames) {
  ASSERT_EQ(rnnoise_get_frame_size(), kRnFrame);
  const std::vector<float> x = chirp(48000, 48000, 0.3);
  const int64_t frames = static_cast<int64_t>(x.size()) / kRnFrame + 3;
  std::vector<float> in(frames * kRnFrame, 0.0f), out(frames * kRnFrame);
  for (std::size_t i = 0; i < x.size(); ++i)
    in[i] = x[i] * 32768.0f;
  DenoiseState *st = rnnoise_create(nullptr);
  ASSERT_NE(st, nullptr);
  for (int64_t k = 0; k < frames; ++k)
    rnnoise_process_frame(st, &out[k * kRnFrame], &in[k * kRnFrame]);
  rnnoise_destroy(st);
  EXPECT_EQ(peak_lag(in, out, 3 * kRnFrame), kRnLag);
  EXPECT_EQ(kRnLag, 960);
}

// At 48 kHz every sample goes through the suppressor, lag compensated, the
// length kept: at strength 10 output sample i is exactly the suppressor's
// output for input sample i (fed in the 16-bit range and scaled back to
// -1..1), the last samples after the final full frame included.
TEST(Denoise, EverySampleGoesThroughSuppressorInTime) {
  const std::vector<float> x = chirp(1000, 48000, 0.5);
  const int64_t frames = (1000 + kRnLag + kRnFrame - 1) / kRnFrame;
  std::vector<float> in(frames * kRnFrame, 0.0f), out(frames * kRnFrame);
  for (std::size_t i = 0; i < x.size(); ++i)
    in[i] = x[i] * 32768.0f;
  DenoiseState *st = rnnoise_create(nullptr);
  ASSERT_NE(st, nullptr);
  for (int64_t k = 0; k < frames; ++k)
    rnnoise_process_frame(st, &out[k * kRnFrame], &in[k * kRnFrame]);
  rnnoise_destroy(st);

  PcmBlock work = to_block(x, 1);
  AppliedList applied;
  const Status done = denoise_pcm(&work, 48000, 1, 10, &applied);
  ASSERT_TRUE(done.ok()) << done.message();
  ASSERT_EQ(work.frames(), 1000);
  int mismatches = 0;
  for (int64_t i = 0; i < 1000; ++i)
    mismatches += work.data()[i] != out[i + kRnLag] / 32768.0f;
  EXPECT_EQ(mismatches, 0);
  ASSERT_EQ(applied.count, 1);
  EXPECT_STREQ(applied.labels[0], "denoise");
}

// Clean speech comes out aligned with its input: the cross-correlation
// peaks at lag 0 and shows no delayed copy (a comb filter) at the lag.
TEST(Denoise, OutputIsAlignedWithInput) {
  const std::vector<float> x = load_mono("/usr/share/sounds/alsa/Front_Center.wav");
  for (int strength : {5, 10}) {
    SCOPED_TRACE(strength);
    PcmBlock work = to_block(x, 1);
    const Status st = denoise_pcm(&work, 48000, 1, strength, nullptr);
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(work.frames(), static_cast<int64_t>(x.size()));
    const std::vector<float> y = channel_of(work, 0);
    EXPECT_EQ(peak_lag(x, y, 2 * kRnLag), 0);
    const double at0 = xcorr(x, y, 0);
    EXPECT_LT(std::fabs(xcorr(x, y, kRnLag)), 0.1 * at0);
    EXPECT_LT(std::fabs(xcorr(x, y, -kRnLag)), 0.1 * at0);
  }
}

// Front_Center.wav mixed with white noise, with a second of noise alone at
// each end: strength 10 takes the noise in the gaps down by 20 dB or more
// and keeps the voice; strength 5 mixes half of it back (about 6 dB).
TEST(Denoise, RemovesNoiseFromSpeech) {
  const std::vector<float> speech = load_mono("/usr/share/sounds/alsa/Front_Center.wav");
  const int64_t pad = 48000;
  const int64_t n = static_cast<int64_t>(speech.size()) + 2 * pad;
  std::vector<float> x(n);
  uint32_t seed = 12345;
  for (int64_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const int noise = static_cast<int>(seed >> 16) % 601 - 300; // RMS about -40 dBFS
    const float voice =
        i >= pad && i < pad + static_cast<int64_t>(speech.size()) ? speech[i - pad] : 0.0f;
    x[i] = voice + static_cast<float>(noise) / 32768.0f;
  }
  const int64_t g1a = 4800, g1b = pad - 4800, g2a = n - pad + 4800, g2b = n - 4800;
  const int64_t sa = pad, sb = pad + static_cast<int64_t>(speech.size());
  struct Case {
    int strength;
    double min_drop, max_drop;
  };
  for (const Case c : {Case{10, 20.0, 200.0}, Case{5, 5.0, 7.0}}) {
    SCOPED_TRACE(c.strength);
    PcmBlock work = to_block(x, 1);
    const Status st = denoise_pcm(&work, 48000, 1, c.strength, nullptr);
    ASSERT_TRUE(st.ok()) << st.message();
    const std::vector<float> y = channel_of(work, 0);
    const double drop1 = rms_db(x, g1a, g1b) - rms_db(y, g1a, g1b);
    const double drop2 = rms_db(x, g2a, g2b) - rms_db(y, g2a, g2b);
    EXPECT_GE(drop1, c.min_drop);
    EXPECT_LE(drop1, c.max_drop);
    EXPECT_GE(drop2, c.min_drop);
    EXPECT_LE(drop2, c.max_drop);
    EXPECT_NEAR(rms_db(y, sa, sb), rms_db(x, sa, sb), 3.0); // the voice stays
  }
}

// 44.1 kHz mono and stereo go to 48 kHz and back: the result has exactly
// the input's F frames, the voice stays aligned, and in stereo each
// channel stays where it was (a silent right channel stays silent).
TEST(Denoise, NonNativeRateKeepsLengthAndChannels) {
  const int rate = 44100;
  const int64_t f = 66150 + 37;
  const std::vector<float> left = chirp(f, rate, 0.3);
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    std::vector<float> x(f * channels, 0.0f);
    for (int64_t i = 0; i < f; ++i)
      x[i * channels] = left[i];
    PcmBlock work = to_block(x, channels);
    AppliedList applied;
    const Status st = denoise_pcm(&work, rate, channels, 6, &applied);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(work.channels(), channels);
    EXPECT_EQ(work.frames(), f);
    EXPECT_EQ(applied.count, 1);
    const std::vector<float> y0 = channel_of(work, 0);
    EXPECT_LE(std::abs(peak_lag(left, y0, 2 * kRnLag)), 2);
    if (channels == 2) {
      const std::vector<float> y1 = channel_of(work, 1);
      float peak = 0;
      for (float v : y1)
        peak = std::max(peak, std::fabs(v));
      EXPECT_LT(peak, 100 / 32768.0f);
    }
  }
}

// Failures leave the working block as it was, samples included: the stage
// works on a spill of it, and at other rates than 48 kHz rebuilds the
// samples on their way into the up-resampler, not in place.
TEST(Denoise, Failures) {
  struct Case {
    int rate, channels;
    int64_t frames;
    const char *err;
  };
  const Case cases[] = {
      {48000, 1, 0, "denoise produced no samples"},
      {44100, 2, 0, "denoise up-resample graph failed"},
      {-1, 2, 4800, "denoise up-resample graph failed"}, // no graph takes that rate
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    const float level = 1000 / 32768.0f;
    const std::vector<float> x(c.frames * c.channels, level);
    PcmBlock work = to_block(x, c.channels);
    const float *before = work.data();
    AppliedList applied;
    const Status st = denoise_pcm(&work, c.rate, c.channels, 5, &applied);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.err);
    EXPECT_EQ(work.data(), before);
    EXPECT_EQ(work.frames(), c.frames);
    EXPECT_TRUE(
        std::all_of(work.data(), work.data() + x.size(), [level](float v) { return v == level; }));
    EXPECT_EQ(applied.count, 0);
  }
}

} // namespace
