// The drawing on its own: escaping of any bytes, downsampling of long
// recordings and the size of their pictures.
#include "plot.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace {

using bv::cli::Curve;
using bv::cli::Plot;

TEST(Plot, EscapesAnyBytesIntoValidText) {
  const std::pair<std::string, std::string> cases[] = {
      {"talk.wav", "talk.wav"},
      {"a<b>&\"c'.wav", "a&lt;b&gt;&amp;&quot;c&#39;.wav"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"tab\tnew\nline", "tab\tnew\nline"},
      // Not UTF-8: a stray byte, an overlong form, a surrogate, a sequence
      // cut short, a code point past U+10FFFF; each bad byte one U+FFFD.
      {"x\xffy", "x\xef\xbf\xbdy"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"end\xe2\x82", "end\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // Characters XML does not allow.
      {std::string("nul\0bell\x07", 9), "nul\xef\xbf\xbd"
                                        "bell\xef\xbf\xbd"},
      {"\xef\xbf\xbe", "\xef\xbf\xbd"},
  };
  for (const auto &[raw, want] : cases)
    EXPECT_EQ(bv::cli::xml_escape(raw), want) << raw;
}

TEST(Plot, ClockLabels) {
  EXPECT_EQ(bv::cli::clock_label(0), "0:00");
  EXPECT_EQ(bv::cli::clock_label(59.6), "1:00");
  EXPECT_EQ(bv::cli::clock_label(754), "12:34");
  EXPECT_EQ(bv::cli::clock_label(3600), "1:00:00");
  EXPECT_EQ(bv::cli::clock_label(3 * 3600 + 62), "3:01:02");
}

// Buckets hold the mean of their steps' power and the highest peak.
TEST(Plot, DownsamplingKeepsPowerAndPeaks) {
  Curve c;
  c.loudness = {-20, -30, -20, -30, -120};
  c.true_peak = {-10, -1, -5, -3, -9};
  bv::cli::Buckets b = bv::cli::downsample(c, 2);
  ASSERT_EQ(b.t.size(), 2u);
  EXPECT_NEAR(b.loudness[0], 10 * std::log10((0.01 + 0.001 + 0.01) / 3), 1e-4);
  EXPECT_FLOAT_EQ(b.true_peak[0], -1);
  EXPECT_NEAR(b.loudness[1], 10 * std::log10((0.001 + 1e-12) / 2), 1e-4);
  EXPECT_FLOAT_EQ(b.true_peak[1], -3);
  EXPECT_NEAR(b.t[0], 0.15, 1e-9);
  EXPECT_NEAR(b.bucket_s, 0.3, 1e-9);
  // Short series are kept step for step.
  EXPECT_EQ(bv::cli::downsample(c, 2000).t.size(), 5u);
}

// Three hours at 100 ms steps: two curves of at most kMaxPlotPoints each,
// an over that lasts one step still marked, hour labels.
TEST(Plot, LongRecordingGivesASmallPicture) {
  constexpr std::size_t n = 3 * 36000;
  Curve c;
  for (std::size_t k = 0; k < n; ++k) {
    c.loudness.push_back(static_cast<float>(-20 + 6 * std::sin(k / 3000.0)));
    c.true_peak.push_back(k == n / 2 || k == n / 3 ? -0.3f : -6.0f);
  }
  Plot p;
  p.title = "long";
  p.series = {{"before", c}, {"after", c}};
  p.levels = {{-16, "target -16 LUFS", "target"}};
  const std::string svg = bv::cli::svg(p);
  EXPECT_LT(svg.size(), 200000u);
  std::size_t points = 0, overs = 0;
  for (std::size_t at = 0; (at = svg.find(" L", at)) != std::string::npos; ++at)
    ++points;
  for (std::size_t at = 0; (at = svg.find("class=\"over\"", at)) != std::string::npos; ++at)
    ++overs;
  EXPECT_LE(points, 2 * bv::cli::kMaxPlotPoints);
  EXPECT_GT(points, bv::cli::kMaxPlotPoints);
  EXPECT_EQ(overs, 4u);
  EXPECT_NE(svg.find(">3:00:00</text>"), std::string::npos);
}

} // namespace
