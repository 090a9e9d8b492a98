// Surround inputs are measured with their own channel layout: ebur128
// weighs the surround channels up and leaves LFE out, so the figures are
// the ffmpeg tool's on the same file, and the same samples declared with
// another layout measure differently.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/version.h>
#include <libavutil/channel_layout.h>
}

#include "analysis/measure.h"
#include "analysis/probe.h"
#include "media/decoder.h"
#include "media/pcm.h"
#include "support/testutil.h"

using namespace bv;

namespace {

// The tool's loudness and true peak of a file, from its last summary.
LoudnessStats tool_figures(const std::string &path) {
  std::string out;
  bvtest::run("ffmpeg -nostdin -nostats -hide_banner -i '" + path +
                  "' -af ebur128=peak=true -f null - 2>&1",
              &out);
  LoudnessStats s;
  parse_measurement(out.c_str(), out.size(), &s);
  return s;
}

bool tool_is_library_ffmpeg() {
  std::string out;
  bvtest::run("ffmpeg -hide_banner -version", &out);
  const std::size_t p = out.find("libavformat");
  return p != std::string::npos &&
         std::atoi(out.c_str() + out.find_first_of("0123456789", p)) == LIBAVFORMAT_VERSION_MAJOR;
}

// Channel k of n: a tone of its own at its own level, the fourth (LFE in
// 5.1 and 7.1) the loudest, so where it is counted shows in the figures.
std::string make_surround(const bvtest::TempDir &dir, const std::string &name, int n,
                          const std::string &layout) {
  std::string args;
  for (int k = 0; k < n; ++k)
    args += " -f lavfi -i \"sine=f=" + std::to_string(200 + 150 * k) + ":r=48000:d=3,volume=" +
            (k == 3 ? std::string("0.9") : std::to_string(0.2 + 0.05 * k)) + "\"";
  const std::string path = dir.file(name);
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y" + args +
                          " -filter_complex \"join=inputs=" + std::to_string(n) +
                          ":channel_layout=" + layout + "\" -c:a pcm_s16le '" + path + "'";
  EXPECT_EQ(bvtest::run(cmd), 0) << cmd;
  return path;
}

} // namespace

TEST(Layout, SurroundProbesLikeTheFfmpegTool) {
  bvtest::TempDir dir;
  const bool same_ffmpeg = tool_is_library_ffmpeg();
  struct Case {
    const char *layout;
    int channels;
    uint64_t mask;
  };
  const Case cases[] = {
      {"5.1", 6, AV_CH_LAYOUT_5POINT1_BACK}, {"5.1(side)", 6, AV_CH_LAYOUT_5POINT1},
      {"7.1", 8, AV_CH_LAYOUT_7POINT1},      {"hexagonal", 6, AV_CH_LAYOUT_HEXAGONAL},
      {"quad", 4, AV_CH_LAYOUT_QUAD},
  };
  double hexagonal = 0, five_one = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout);
    const std::string path =
        make_surround(dir, std::string("in_") + c.layout + ".wav", c.channels, c.layout);
    Decoder d;
    ASSERT_TRUE(d.open(path.c_str()).ok());
    EXPECT_EQ(d.channels(), c.channels);
    EXPECT_EQ(d.channel_mask(), c.mask);
    Result<PcmBlock> all = d.read_all();
    ASSERT_TRUE(all.ok());
    d.close();

    Result<ProbeReport> p = probe_file(path.c_str());
    ASSERT_TRUE(p.ok()) << p.message();
    // The one-graph measurement (one thread) gives the same figures.
    Result<Measurement> one = measure_pcm(all->data(), all->frames(), 48000, c.channels, 1, c.mask);
    ASSERT_TRUE(one.ok());
    EXPECT_NEAR(one->stats.integrated, p->loudness_lufs, 0.05);
    EXPECT_NEAR(one->stats.true_peak, p->true_peak_db, 0.05);

    const LoudnessStats want = tool_figures(path);
    // Another FFmpeg's tool may round the last digit the other way.
    const double tolerance = same_ffmpeg ? 0.05 : 0.15;
    EXPECT_NEAR(p->loudness_lufs, want.integrated, tolerance);
    EXPECT_NEAR(p->true_peak_db, want.true_peak, tolerance);
    if (c.mask == AV_CH_LAYOUT_HEXAGONAL)
      hexagonal = p->loudness_lufs;
    if (c.mask == AV_CH_LAYOUT_5POINT1_BACK)
      five_one = p->loudness_lufs;
  }
  // The same samples: the fourth channel is a weighted back channel in
  // hexagonal and the excluded LFE in 5.1.
  EXPECT_GT(hexagonal - five_one, 2.0);
}

// A declared layout that is all LFE would measure as silence, and a mask
// that does not fit the count says nothing: both fall back to the default
// layout of the count.
TEST(Layout, UnusableMasksMeasureWithTheDefaultLayout) {
  std::vector<float> mono(48000);
  for (int i = 0; i < 48000; ++i)
    mono[static_cast<size_t>(i)] =
        static_cast<float>(8000 / 32768.0 * std::sin(2 * M_PI * 500 * i / 48000.0));
  Result<Measurement> plain = measure_pcm(mono.data(), 48000, 48000, 1);
  Result<Measurement> lfe = measure_pcm(mono.data(), 48000, 48000, 1, 1, AV_CH_LOW_FREQUENCY);
  ASSERT_TRUE(plain.ok() && lfe.ok());
  EXPECT_TRUE(lfe->found);
  EXPECT_DOUBLE_EQ(lfe->stats.integrated, plain->stats.integrated);
  EXPECT_EQ(graph_layout_mask(AV_CH_LAYOUT_STEREO, 1), 0u);
  EXPECT_EQ(graph_layout_mask(AV_CH_LAYOUT_5POINT1, 6), AV_CH_LAYOUT_5POINT1);
}
