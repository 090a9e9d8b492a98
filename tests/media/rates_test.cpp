// Every output format at every common rate, mono and stereo: the writer
// runs the encoder at the rate plan_output names (the input's where the
// encoder takes it, else the nearest it takes, preferring one above), the
// file decodes at that rate and lasts as long as the input.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/decoder.h"
#include "media/pcm.h"
#include "media/writer.h"
#include "support/testutil.h"

using namespace bv;

namespace {

struct Format {
  const char *ext;
  int frame;                 // the encoder's longest frame, in sample frames
  std::vector<int> resample; // input rates the encoder does not take...
  std::vector<int> to;       // ...and the rate each is resampled to
  // The same for mono, where it differs.
  std::vector<int> mono_resample = {}, mono_to = {};
};

} // namespace

TEST(OutputRates, EveryFormatAtEveryRate) {
  const int rates[] = {8000, 22050, 44100, 48000, 88200, 96000, 192000};
  const Format formats[] = {
      {"wav", 0, {}, {}},
      {"flac", 0, {}, {}},
      {"ogg",
       2048,
       {8000, 88200, 96000, 192000},
       {16000, 48000, 48000, 48000},
       {8000, 22050, 88200, 96000, 192000},
       {32000, 32000, 48000, 48000, 48000}},
      {"m4a", 1024, {192000}, {96000}},
      {"mp4", 1024, {192000}, {96000}},
      {"mp3", 1152, {88200, 96000, 192000}, {48000, 48000, 48000}},
      {"opus", 960, {22050, 44100, 88200, 96000, 192000}, {24000, 48000, 48000, 48000, 48000}},
  };
  bvtest::TempDir dir;
  for (const Format &f : formats)
    for (int rate : rates)
      for (int channels : {1, 2}) {
        const std::string what =
            std::string(f.ext) + " " + std::to_string(rate) + " Hz " + std::to_string(channels);
        SCOPED_TRACE(what);
        const bool own_mono = channels == 1 && !f.mono_resample.empty();
        const std::vector<int> &from = own_mono ? f.mono_resample : f.resample;
        const std::vector<int> &to = own_mono ? f.mono_to : f.to;
        const auto it = std::find(from.begin(), from.end(), rate);
        const int want = it == from.end() ? rate : to[it - from.begin()];
        const std::string path =
            dir.file("t" + std::to_string(rate) + "_" + std::to_string(channels) + "." + f.ext);

        Result<OutputPlan> plan = plan_output(path.c_str(), rate, channels, 0);
        ASSERT_TRUE(plan.ok()) << plan.message();
        EXPECT_EQ(plan->encoder_rate, want);

        // 0.2 s of a 300 Hz tone.
        const int64_t frames = rate / 5;
        std::vector<float> s(static_cast<size_t>(frames * channels));
        for (int64_t i = 0; i < frames; ++i)
          for (int k = 0; k < channels; ++k)
            s[static_cast<size_t>(i * channels + k)] =
                static_cast<float>(0.25 * std::sin(2 * M_PI * 300 * i / rate));
        Writer w;
        ASSERT_TRUE(w.open(path.c_str(), rate, channels).ok());
        EXPECT_EQ(w.encoder_rate(), want);
        ASSERT_TRUE(w.write(s.data(), frames).ok());
        const Status done = w.finish();
        ASSERT_TRUE(done.ok()) << done.message();

        Decoder d;
        ASSERT_TRUE(d.open(path.c_str()).ok());
        Result<PcmBlock> all = d.read_all();
        ASSERT_TRUE(all.ok()) << all.message();
        // Opus always decodes at 48 kHz, whatever it was encoded at.
        const int decoded_rate = std::string(f.ext) == "opus" ? 48000 : want;
        EXPECT_EQ(d.sample_rate(), decoded_rate);
        EXPECT_EQ(d.channels(), channels);
        d.close();
        const double expected = static_cast<double>(frames) * decoded_rate / rate;
        // One encoder frame of padding, and the resampler's delay.
        const double slack = f.frame * static_cast<double>(decoded_rate) / want +
                             (want != rate ? 64.0 * decoded_rate / want : 0.0);
        // FFmpeg reads a short Ogg Vorbis file (one page) up to a block
        // short or long (the ffmpeg tool's own outputs too).
        const double short_by =
            (want != rate ? slack : 0) + (f.ext == std::string("ogg") ? f.frame : 0);
        EXPECT_GE(static_cast<double>(all->frames()), expected - 2 - short_by);
        EXPECT_LE(static_cast<double>(all->frames()), expected + slack);
      }
}
