// The writer keeps a surround layout in every format that states it,
// remixes it to the format's own where the format states another, labels
// samples without a layout with the format's, and refuses a count the
// format cannot hold before anything is written.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "media/decoder.h"
#include "media/pcm.h"
#include "media/writer.h"
#include "support/testutil.h"

using namespace bv;

namespace {

// Channel k: a tone of its own; the fourth is low enough for an LFE.
double tone_hz(int k) { return k == 3 ? 70.0 : 300.0 + 170.0 * k; }

std::vector<float> tones(int64_t frames, int rate, int channels) {
  std::vector<float> s(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; ++i)
    for (int k = 0; k < channels; ++k)
      s[static_cast<size_t>(i * channels + k)] =
          static_cast<float>(0.275 * std::sin(2.0 * M_PI * tone_hz(k) * i / rate));
  return s;
}

// Share of channel k's energy at hz, over the middle half.
double share(const PcmBlock &b, int k, int rate, double hz) {
  const int64_t n = b.frames(), from = n / 4, to = n * 3 / 4;
  const int c = b.channels();
  const double w = 2.0 * M_PI * hz / rate;
  double s1 = 0, s2 = 0, total = 0;
  for (int64_t i = from; i < to; ++i) {
    const double x = b.data()[i * c + k];
    total += x * x;
    const double s0 = x + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
  return total > 0 ? 2.0 * power / (static_cast<double>(to - from) * total) : 0.0;
}

struct Back {
  bool ok = false;
  std::string err;
  int channels = 0, rate = 0;
  uint64_t mask = 0;
  PcmBlock block;
};

Back decode_back(const std::string &path) {
  Back b;
  Decoder d;
  if (Status st = d.open(path.c_str()); !st.ok()) {
    b.err = st.message();
    return b;
  }
  b.channels = d.channels();
  b.rate = d.sample_rate();
  b.mask = d.channel_mask();
  Result<PcmBlock> all = d.read_all();
  d.close();
  b.ok = all.ok();
  if (all.ok())
    b.block = std::move(*all);
  else
    b.err = all.message();
  return b;
}

constexpr uint64_t k50 = AV_CH_LAYOUT_5POINT0_BACK, k51 = AV_CH_LAYOUT_5POINT1_BACK,
                   k51s = AV_CH_LAYOUT_5POINT1, k61 = AV_CH_LAYOUT_6POINT1,
                   k71 = AV_CH_LAYOUT_7POINT1;

} // namespace

TEST(OutputLayout, SurroundLayoutsSurviveEveryFormatThatHoldsThem) {
  struct Case {
    const char *ext;
    uint64_t in, out; // the layout written and the one read back
  };
  const Case cases[] = {
      {"wav", k51, k51},
      {"wav", k51s, k51s},
      {"wav", k71, k71},
      {"flac", k51, k51},
      {"flac", k51s, k51s},
      {"flac", k71, k71},
      {"m4a", k51, k51},
      {"m4a", k51s, k51},
      {"m4a", k71, k71},
      {"ogg", k51, k51},
      {"ogg", k51s, k51},
      {"ogg", k71, k71},
      {"opus", k51, k51},
      {"opus", k51s, k51},
      {"opus", k71, k71},
      // Five and seven channels: FFmpeg's libopus wrapper put them out of
      // place in its default mapping.
      {"ogg", k50, k50},
      {"opus", k50, k50},
      {"ogg", k61, k61},
      {"opus", k61, k61},
      {"flac", k61, k61},
  };
  bvtest::TempDir dir;
  const int rate = 48000;
  for (const Case &c : cases) {
    char name[64];
    AVChannelLayout in{};
    av_channel_layout_from_mask(&in, c.in);
    av_channel_layout_describe(&in, name, sizeof name);
    SCOPED_TRACE(std::string(c.ext) + " " + name);
    const int channels = in.nb_channels;
    const std::string path = dir.file(std::string("out_") + name + "." + c.ext);

    Result<OutputPlan> plan = plan_output(path.c_str(), rate, channels, c.in);
    ASSERT_TRUE(plan.ok()) << plan.message();
    EXPECT_EQ(plan->channel_mask, c.out);
    EXPECT_EQ(plan->remixed, c.in != c.out);

    const int64_t frames = rate;
    const std::vector<float> s = tones(frames, rate, channels);
    Writer w;
    WriteExtras extras;
    extras.channel_mask = c.in;
    ASSERT_TRUE(w.open(path.c_str(), rate, channels, extras).ok());
    EXPECT_EQ(w.channel_mask(), c.out);
    ASSERT_TRUE(w.write(s.data(), frames).ok());
    ASSERT_TRUE(w.finish().ok());

    const Back b = decode_back(path);
    ASSERT_TRUE(b.ok) << b.err;
    EXPECT_EQ(b.channels, channels);
    EXPECT_EQ(b.mask, c.out);
    // Every channel keeps its own tone in its place (a side channel
    // remixed to a back one included).
    for (int k = 0; k < channels; ++k)
      EXPECT_GT(share(b.block, k, b.rate, tone_hz(k)), 0.8) << "channel " << k;
  }
}

TEST(OutputLayout, OtherLayoutsAndCounts) {
  bvtest::TempDir dir;
  const int rate = 44100;
  // Six channels without a layout: labelled with the format's layout for
  // the count, the samples in place (no remix).
  {
    const std::string path = dir.file("plain.ogg");
    const std::vector<float> s = tones(rate, rate, 6);
    Writer w;
    ASSERT_TRUE(w.open(path.c_str(), rate, 6).ok());
    ASSERT_TRUE(w.write(s.data(), rate).ok());
    ASSERT_TRUE(w.finish().ok());
    const Back b = decode_back(path);
    ASSERT_TRUE(b.ok) << b.err;
    EXPECT_EQ(b.mask, k51);
    for (int k = 0; k < 6; ++k)
      EXPECT_GT(share(b.block, k, rate, tone_hz(k)), 0.8) << "channel " << k;
  }
  // A layout a format cannot state is remixed to the format's layout of the
  // count (hexagonal's back centre goes into the back pair); where every
  // layout is stated it is kept.
  {
    Result<OutputPlan> opus = plan_output("x.opus", rate, 6, AV_CH_LAYOUT_HEXAGONAL);
    ASSERT_TRUE(opus.ok());
    EXPECT_EQ(opus->channel_mask, k51);
    EXPECT_TRUE(opus->remixed);
    Result<OutputPlan> flac = plan_output("x.flac", rate, 6, AV_CH_LAYOUT_HEXAGONAL);
    ASSERT_TRUE(flac.ok());
    EXPECT_EQ(flac->channel_mask, static_cast<uint64_t>(AV_CH_LAYOUT_HEXAGONAL));
    EXPECT_FALSE(flac->remixed);
    // A mask that does not name one position per channel is no layout.
    Result<OutputPlan> odd = plan_output("x.wav", rate, 2, k51);
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ(odd->channel_mask, static_cast<uint64_t>(AV_CH_LAYOUT_STEREO));
  }
  // Refusals, before any file is made.
  struct Refusal {
    const char *path;
    int channels;
    uint64_t mask;
    const char *message;
  };
  const Refusal refusals[] = {
      {"six.mp3", 6, k51, "mp3 output holds at most 2 channels, not 6"},
      {"three.mp3", 3, 0, "mp3 output holds at most 2 channels, not 3"},
      {"eight.mp3", 8, k71, "mp3 output holds at most 2 channels, not 8"},
      {"take.aiff", 2, 0, "unsupported output extension .aiff (use wav/m4a/mp3/ogg/opus/flac)"},
      {"nine.wav", 9, 0, "unsupported output settings: 44100 Hz, 9 channels"},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.path);
    const std::string path = dir.file(r.path);
    Result<OutputPlan> plan = plan_output(path.c_str(), rate, r.channels, r.mask);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.message(), r.message);
    Writer w;
    WriteExtras extras;
    extras.channel_mask = r.mask;
    const Status st = w.open(path.c_str(), rate, r.channels, extras);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), r.message);
    EXPECT_FALSE(bvtest::file_exists(path));
  }
}
