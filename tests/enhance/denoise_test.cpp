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

#include "api/error.h"
#include "enhance/rn_state.h"
#include "enhance/stages.h"
#include "media/decoder.h"
#include "support/testutil.h"

using namespace bv;

namespace {

PcmBuffer to_buffer(const std::vector<int16_t> &v) {
  PcmBuffer b;
  b.samples.reset(static_cast<int16_t *>(std::malloc(std::max<std::size_t>(v.size(), 1) * 2)));
  std::copy(v.begin(), v.end(), b.samples.get());
  return b;
}

std::vector<int16_t> channel_of(const PcmBuffer &b, int channels, int c) {
  std::vector<int16_t> v(b.frames);
  for (int64_t i = 0; i < b.frames; ++i)
    v[i] = b.samples.get()[i * channels + c];
  return v;
}

// A linear sweep from 200 Hz to 12 kHz: broadband and never periodic.
std::vector<int16_t> chirp(int64_t n, int rate, double amp) {
  std::vector<int16_t> v(n);
  const double t_end = static_cast<double>(n) / rate;
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase = 2 * M_PI * (200 * t + (12000 - 200) * t * t / (2 * t_end));
    v[i] = static_cast<int16_t>(std::lround(amp * 32767 * std::sin(phase)));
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

double rms_db(const std::vector<int16_t> &v, int64_t from, int64_t to) {
  double e = 0;
  for (int64_t i = from; i < to; ++i)
    e += static_cast<double>(v[i]) * v[i];
  return 10 * std::log10(e / static_cast<double>(to - from) + 1e-12);
}

std::vector<int16_t> load_mono(const std::string &path) {
  Decoder d;
  EXPECT_EQ(decode_open(&d, path.c_str()), 0) << g_err;
  EXPECT_EQ(d.channels, 1);
  EXPECT_EQ(d.sample_rate, 48000);
  int16_t *s = nullptr;
  int64_t n = 0;
  EXPECT_EQ(decode_all(&d, &s, &n), 0) << g_err;
  std::vector<int16_t> v(s, s + n);
  std::free(s);
  return v;
}

class DenoiseTest : public ::testing::Test {
protected:
  void SetUp() override { release_denoiser(); }
  void TearDown() override { release_denoiser(); }
};

// RNNoise's lag, measured on a fresh state fed a chirp in the 16-bit range:
// the output's cross-correlation with the input peaks two frames late.
TEST_F(DenoiseTest, RnnoiseLagIsTwoFrames) {
  ASSERT_EQ(rnnoise_get_frame_size(), kRnFrame);
  const std::vector<int16_t> x = chirp(48000, 48000, 0.3);
  const int64_t frames = static_cast<int64_t>(x.size()) / kRnFrame + 3;
  std::vector<float> in(frames * kRnFrame, 0.0f), out(frames * kRnFrame);
  std::copy(x.begin(), x.end(), in.begin());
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
// output for input sample i (scaled to -1..1 and joined by 32767), the last
// samples after the final full frame included.
TEST_F(DenoiseTest, EverySampleGoesThroughSuppressorInTime) {
  const std::vector<int16_t> x = chirp(1000, 48000, 0.5);
  const int64_t frames = (1000 + kRnLag + kRnFrame - 1) / kRnFrame;
  std::vector<float> in(frames * kRnFrame, 0.0f), out(frames * kRnFrame);
  for (std::size_t i = 0; i < x.size(); ++i)
    in[i] = static_cast<float>(x[i]);
  DenoiseState *st = rnnoise_create(nullptr);
  ASSERT_NE(st, nullptr);
  for (int64_t k = 0; k < frames; ++k)
    rnnoise_process_frame(st, &out[k * kRnFrame], &in[k * kRnFrame]);
  rnnoise_destroy(st);

  PcmBuffer work = to_buffer(x);
  work.frames = 1000;
  AppliedList applied;
  ASSERT_EQ(denoise_pcm(&work, 48000, 1, 10, &applied), 0) << g_err;
  ASSERT_EQ(work.frames, 1000);
  int mismatches = 0;
  for (int64_t i = 0; i < 1000; ++i) {
    const float y = out[i + kRnLag] / 32768.0f * 32767.0f;
    const int16_t want = y > 32767.0f ? 32767 : y < -32768.0f ? -32768 : static_cast<int16_t>(y);
    mismatches += work.samples.get()[i] != want;
  }
  EXPECT_EQ(mismatches, 0);
  ASSERT_EQ(applied.count, 1);
  EXPECT_STREQ(applied.labels[0], "denoise");
  EXPECT_NE(g_rn, nullptr); // kept for the rest of the call
}

// Clean speech comes out aligned with its input: the cross-correlation
// peaks at lag 0 and shows no delayed copy (a comb filter) at the lag.
TEST_F(DenoiseTest, OutputIsAlignedWithInput) {
  const std::vector<int16_t> x = load_mono("/usr/share/sounds/alsa/Front_Center.wav");
  for (int strength : {5, 10}) {
    SCOPED_TRACE(strength);
    release_denoiser();
    PcmBuffer work = to_buffer(x);
    work.frames = static_cast<int64_t>(x.size());
    ASSERT_EQ(denoise_pcm(&work, 48000, 1, strength, nullptr), 0) << g_err;
    ASSERT_EQ(work.frames, static_cast<int64_t>(x.size()));
    const std::vector<int16_t> y = channel_of(work, 1, 0);
    EXPECT_EQ(peak_lag(x, y, 2 * kRnLag), 0);
    const double at0 = xcorr(x, y, 0);
    EXPECT_LT(std::fabs(xcorr(x, y, kRnLag)), 0.1 * at0);
    EXPECT_LT(std::fabs(xcorr(x, y, -kRnLag)), 0.1 * at0);
  }
}

// Front_Center.wav mixed with white noise, with a second of noise alone at
// each end: strength 10 takes the noise in the gaps down by 20 dB or more
// and keeps the voice; strength 5 mixes half of it back (about 6 dB).
TEST_F(DenoiseTest, RemovesNoiseFromSpeech) {
  const std::vector<int16_t> speech = load_mono("/usr/share/sounds/alsa/Front_Center.wav");
  const int64_t pad = 48000;
  const int64_t n = static_cast<int64_t>(speech.size()) + 2 * pad;
  std::vector<int16_t> x(n);
  uint32_t seed = 12345;
  for (int64_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const int noise = static_cast<int>(seed >> 16) % 601 - 300; // RMS about -40 dBFS
    const int voice =
        i >= pad && i < pad + static_cast<int64_t>(speech.size()) ? speech[i - pad] : 0;
    x[i] = static_cast<int16_t>(std::clamp(voice + noise, -32768, 32767));
  }
  const int64_t g1a = 4800, g1b = pad - 4800, g2a = n - pad + 4800, g2b = n - 4800;
  const int64_t sa = pad, sb = pad + static_cast<int64_t>(speech.size());
  struct Case {
    int strength;
    double min_drop, max_drop;
  };
  for (const Case c : {Case{10, 20.0, 200.0}, Case{5, 5.0, 7.0}}) {
    SCOPED_TRACE(c.strength);
    release_denoiser();
    PcmBuffer work = to_buffer(x);
    work.frames = n;
    ASSERT_EQ(denoise_pcm(&work, 48000, 1, c.strength, nullptr), 0) << g_err;
    const std::vector<int16_t> y = channel_of(work, 1, 0);
    const double drop1 = rms_db(x, g1a, g1b) - rms_db(y, g1a, g1b);
    const double drop2 = rms_db(x, g2a, g2b) - rms_db(y, g2a, g2b);
    EXPECT_GE(drop1, c.min_drop);
    EXPECT_LE(drop1, c.max_drop);
    EXPECT_GE(drop2, c.min_drop);
    EXPECT_LE(drop2, c.max_drop);
    EXPECT_NEAR(rms_db(y, sa, sb), rms_db(x, sa, sb), 3.0); // the voice stays
  }
}

// 44.1 kHz mono and stereo go to 48 kHz and back: the result has at most
// F + 64 frames (and about F), the voice stays aligned, and in stereo each
// channel stays where it was (a silent right channel stays silent).
TEST_F(DenoiseTest, NonNativeRateKeepsLengthAndChannels) {
  const int rate = 44100;
  const int64_t f = 66150 + 37;
  const std::vector<int16_t> left = chirp(f, rate, 0.3);
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    std::vector<int16_t> x(f * channels, 0);
    for (int64_t i = 0; i < f; ++i)
      x[i * channels] = left[i];
    PcmBuffer work = to_buffer(x);
    work.frames = f;
    AppliedList applied;
    ASSERT_EQ(denoise_pcm(&work, rate, channels, 6, &applied), 0) << g_err;
    EXPECT_LE(work.frames, f + 64);
    EXPECT_GE(work.frames, f - 64);
    EXPECT_EQ(applied.count, 1);
    const std::vector<int16_t> y0 = channel_of(work, channels, 0);
    EXPECT_LE(std::abs(peak_lag(left, y0, 2 * kRnLag)), 2);
    if (channels == 2) {
      const std::vector<int16_t> y1 = channel_of(work, channels, 1);
      int peak = 0;
      for (int16_t v : y1)
        peak = std::max(peak, std::abs(static_cast<int>(v)));
      EXPECT_LT(peak, 100);
    }
  }
}

// Failures: at 48 kHz the working buffer stays as it was; at other rates a
// failed up-resampling leaves it in place (its samples one step nearer to
// zero, as the stage rebuilds them before resampling).
TEST_F(DenoiseTest, Failures) {
  struct Case {
    int rate, channels;
    int64_t frames;
    const char *err;
    int16_t after; // every sample afterwards
  };
  const Case cases[] = {
      {48000, 1, 0, "denoise produced no samples", 1000},
      {44100, 2, 0, "denoise up-resample graph failed", 1000},
      {44100, 3, 4800, "denoise up-resample graph failed", 999}, // graphs take mono or stereo
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    const std::vector<int16_t> x(c.frames * c.channels, 1000);
    PcmBuffer work = to_buffer(x);
    work.frames = c.frames;
    const int16_t *before = work.samples.get();
    AppliedList applied;
    clear_err();
    EXPECT_EQ(denoise_pcm(&work, c.rate, c.channels, 5, &applied), -1);
    EXPECT_STREQ(g_err, c.err);
    EXPECT_EQ(work.samples.get(), before);
    EXPECT_EQ(work.frames, c.frames);
    EXPECT_TRUE(std::all_of(work.samples.get(), work.samples.get() + x.size(),
                            [&](int16_t v) { return v == c.after; }));
    EXPECT_EQ(applied.count, 0);
  }
}

} // namespace
