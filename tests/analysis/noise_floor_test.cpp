// The noise floor computed here against astats' own figure, to the bit.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/measure.h"
#include "analysis/noise_floor.h"
#include "graph/graph.h"
#include "media/decoder.h"

using namespace bv;

namespace {

// astats' figure for interleaved samples, as the measurement reads it.
double astats_floor(const std::vector<float> &s, int rate, int channels) {
  CapturedRun run;
  EXPECT_TRUE(run.setup("aformat=sample_fmts=dbl,astats=metadata=0", rate, channels).ok());
  const int64_t frames = static_cast<int64_t>(s.size()) / channels;
  EXPECT_TRUE(run.push(s.data(), frames).ok());
  EXPECT_TRUE(run.finish().ok());
  double floor = -999;
  parse_noise_floor(run.text().c_str(), run.text().size(), &floor);
  return floor;
}

// The same figure computed here, the samples pushed in uneven pieces.
double own_floor(NoiseFloorMethod m, const std::vector<float> &s, int rate, int channels) {
  NoiseFloor nf(m, rate, channels);
  const int64_t frames = static_cast<int64_t>(s.size()) / channels;
  int64_t done = 0;
  for (int64_t piece = 1; done < frames; piece = piece * 3 + 7) {
    const int64_t n = std::min(piece, frames - done);
    nf.push(s.data() + done * channels, n);
    done += n;
  }
  return nf.finish();
}

// Deterministic noise on 16-bit steps (so equal magnitudes are common), at a
// level that falls and rises, with optional stretches of digital silence.
std::vector<float> stepped_noise(int rate, int channels, double seconds, bool silence) {
  const int64_t n = static_cast<int64_t>(rate * seconds);
  std::vector<float> v(static_cast<std::size_t>(n * channels));
  uint32_t state = 7;
  for (int64_t i = 0; i < n; ++i) {
    const double level = 0.002 + 0.3 * std::fabs(std::sin(3.0 * i / rate));
    for (int c = 0; c < channels; ++c) {
      state = state * 1103515245u + 12345u;
      const double u = static_cast<double>(state >> 8) / (1u << 24) * 2 - 1;
      float x = static_cast<float>(std::lrint(u * level * 32767) / 32768.0);
      if (silence && i > n / 3 && i < n / 3 + rate / 5)
        x = 0;
      v[static_cast<std::size_t>(i * channels + c)] = x;
    }
  }
  return v;
}

std::vector<float> alsa_speech(int *rate, int *channels) {
  Decoder d;
  if (!d.open("/usr/share/sounds/alsa/Front_Center.wav").ok())
    return {};
  *rate = d.sample_rate();
  *channels = d.channels();
  std::vector<float> all, buf(static_cast<std::size_t>(4096 * d.channels()));
  for (;;) {
    Result<int64_t> got = d.read(buf.data(), 4096);
    if (!got.ok() || *got == 0)
      break;
    all.insert(all.end(), buf.begin(), buf.begin() + *got * d.channels());
  }
  return all;
}

} // namespace

// The method of the linked FFmpeg is found, and gives astats' figure on
// every kind of input: noise with equal magnitudes, digital silence,
// speech, a run shorter than one window and one shorter than a graph's
// shortest input, values outside full scale, at several rates.
TEST(NoiseFloor, GivesTheFiltersFigureToTheBit) {
  const std::optional<NoiseFloorMethod> method = astats_noise_floor_method();
  ASSERT_TRUE(method.has_value());
  struct Case {
    const char *name;
    std::vector<float> samples;
    int rate;
    int channels;
  };
  std::vector<Case> cases = {
      {"stereo noise", stepped_noise(44100, 2, 3.0, false), 44100, 2},
      {"mono noise with silence", stepped_noise(48000, 1, 2.0, true), 48000, 1},
      {"stereo noise with silence", stepped_noise(22050, 2, 2.0, true), 22050, 2},
      {"three channels", stepped_noise(16000, 3, 1.0, false), 16000, 3},
      {"shorter than a window", stepped_noise(44100, 2, 0.03, false), 44100, 2},
      {"shorter than a graph's input", stepped_noise(4000, 1, 0.05, false), 4000, 1},
  };
  std::vector<float> loud = stepped_noise(8000, 1, 1.0, false);
  for (float &x : loud)
    x *= 5;
  cases.push_back({"beyond full scale", loud, 8000, 1});
  int rate = 0, channels = 0;
  std::vector<float> speech = alsa_speech(&rate, &channels);
  ASSERT_FALSE(speech.empty());
  cases.push_back({"speech", speech, rate, channels});

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const double want = astats_floor(c.samples, c.rate, c.channels);
    const double got = own_floor(*method, c.samples, c.rate, c.channels);
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(got)) << got;
    else
      EXPECT_EQ(got, want);
  }
}
