// The fast first pass: loudnorm's meter without its dynamic processing
// gives the measuring pass's input figures exactly, and the follower runs
// a graph over a spill file that is still being written.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
extern "C" {
#include <libavutil/channel_layout.h>
}

#include "enhance/first_pass.h"
#include "enhance/stages.h"
#include "media/spill.h"

using namespace bv;

namespace {

// Deterministic programme material: a tone over noise whose level steps
// up and down (so the tail the measuring pass sees twice changes the
// figures), different in each channel.
std::vector<float> programme(int rate, int channels, double seconds, double loud_tail) {
  const auto frames = static_cast<int64_t>(seconds * rate);
  std::vector<float> v(static_cast<std::size_t>(frames * channels));
  uint32_t seed = 12345;
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    double gain = 0.05 + 0.04 * std::sin(t * 0.7);
    if (t > seconds - 4)
      gain *= loud_tail;
    for (int c = 0; c < channels; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 8) / (1u << 24) - 0.5) * 0.3;
      const double tone = std::sin(2 * M_PI * (220.0 + 110.0 * c) * t);
      v[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(gain * (tone + noise));
    }
  }
  return v;
}

SpillFile spill_with(const std::vector<float> &v, int channels, uint64_t mask) {
  Result<SpillFile> s = SpillFile::create("", channels, mask);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s->append(v.data(), static_cast<int64_t>(v.size()) / channels).ok());
  return std::move(*s);
}

// loudnorm's own measuring pass, the filter itself: its captured text.
std::string filter_measuring_text(const SpillFile &work, int rate, int channels,
                                  const char *pieces) {
  CapturedRun run;
  const std::string desc = figure_pass_description(-16, -1.5, pieces, false);
  EXPECT_TRUE(run.setup(desc.c_str(), rate, channels, work.channel_mask()).ok());
  EXPECT_TRUE(each_block(work, work.frames(), rate, [&](const float *s, int64_t n) {
                return run.push(s, n);
              }).ok());
  EXPECT_TRUE(run.finish().ok());
  return run.text();
}

// The JSON object in a captured text.
std::string json_of(const std::string &text) {
  const std::size_t from = text.find('{'), to = text.find('}');
  return from == std::string::npos || to == std::string::npos ? text
                                                              : text.substr(from, to - from + 1);
}

struct Case {
  const char *name;
  int rate;
  int channels;
  uint64_t mask;
  double seconds;
  double loud_tail;
  const char *pieces;
};

} // namespace

TEST(FirstPassMeter, FiguresEqualTheMeasuringPass) {
  const Case cases[] = {
      {"stereo 44.1k, loud tail", 44100, 2, AV_CH_LAYOUT_STEREO, 12, 4, ""},
      {"stereo 48k, quiet tail", 48000, 2, AV_CH_LAYOUT_STEREO, 9, 0.2, ""},
      {"mono 22.05k", 22050, 1, AV_CH_LAYOUT_MONO, 7, 3, ""},
      {"5.1 48k", 48000, 6, AV_CH_LAYOUT_5POINT1, 6, 2, ""},
      {"stereo 96k", 96000, 2, AV_CH_LAYOUT_STEREO, 5, 2, ""},
      {"under 3 s", 44100, 2, AV_CH_LAYOUT_STEREO, 2.2, 1, ""},
      {"about 3 s", 44100, 2, AV_CH_LAYOUT_STEREO, 3.0, 2, ""},
      {"EQ ahead", 44100, 2, AV_CH_LAYOUT_STEREO, 8, 3,
       "highpass=f=80,equalizer=f=3000:t=q:w=1:g=3"},
      {"gain ahead", 8000, 1, AV_CH_LAYOUT_MONO, 6, 2, "volume=6.00dB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const SpillFile work =
        spill_with(programme(c.rate, c.channels, c.seconds, c.loud_tail), c.channels, c.mask);
    const std::string filter_text = filter_measuring_text(work, c.rate, c.channels, c.pieces);
    LoudnormFirstPass real;
    ASSERT_TRUE(parse_loudnorm_json(filter_text.c_str(), -16, &real).ok()) << filter_text;
    // The measuring pass computed here prints the filter's summary, offset
    // and output figures included.
    MeasuringPass pass;
    ASSERT_TRUE(pass.setup(c.pieces, c.rate, c.channels, c.mask, -16, -1.5).ok());
    ASSERT_TRUE(each_block(work, work.frames(), c.rate, [&](const float *s, int64_t n) {
                  return pass.push(s, n);
                }).ok());
    ASSERT_TRUE(pass.finish().ok());
    EXPECT_EQ(json_of(filter_text), json_of(pass.text()));
    Result<std::string> text = loudnorm_meter_text(work, c.rate, c.channels, c.pieces);
    ASSERT_TRUE(text.ok()) << text.message();
    LoudnormFirstPass metered;
    ASSERT_TRUE(parse_loudnorm_json(text->c_str(), -16, &metered).ok()) << *text;
    // loudnorm prints two decimals: equal figures print the same.
    EXPECT_EQ(real.input_i, metered.input_i);
    EXPECT_EQ(real.input_tp, metered.input_tp);
    EXPECT_EQ(real.input_lra, metered.input_lra);
    EXPECT_EQ(real.input_thresh, metered.input_thresh);
  }
}

TEST(FirstPassMeter, TheTailMatters) {
  // Without sending the tail again the figures of a loud ending differ: the
  // case above would pass with a meter that only resamples otherwise.
  const int rate = 44100;
  const SpillFile work = spill_with(programme(rate, 2, 12, 4), 2, AV_CH_LAYOUT_STEREO);
  LoudnormFirstPass real;
  ASSERT_TRUE(
      parse_loudnorm_json(filter_measuring_text(work, rate, 2, "").c_str(), -16, &real).ok());
  CapturedRun plain;
  ASSERT_TRUE(plain
                  .setup("aresample=192000,loudnorm=I=-24:TP=-2:LRA=11:measured_I=-24:"
                         "measured_TP=-10:measured_LRA=1:measured_thresh=-34:linear=true:"
                         "print_format=json",
                         rate, 2, AV_CH_LAYOUT_STEREO)
                  .ok());
  ASSERT_TRUE(each_block(work, work.frames(), rate, [&](const float *s, int64_t n) {
                return plain.push(s, n);
              }).ok());
  ASSERT_TRUE(plain.finish().ok());
  LoudnormFirstPass untailed;
  ASSERT_TRUE(parse_loudnorm_json(plain.text().c_str(), -16, &untailed).ok());
  EXPECT_NE(real.input_i, untailed.input_i);
}

TEST(SpillFollower, ReadsAsTheFileGrowsAndStopsWhenCancelled) {
  const int rate = 16000;
  const std::vector<float> v = programme(rate, 1, 6, 1);
  const auto frames = static_cast<int64_t>(v.size());
  const SpillFile whole = spill_with(v, 1, 0);
  CapturedRun direct;
  ASSERT_TRUE(direct.setup("ebur128", rate, 1).ok());
  ASSERT_TRUE(direct.push(v.data(), frames).ok());
  ASSERT_TRUE(direct.finish().ok());

  Result<SpillFile> growing = SpillFile::create("", 1);
  ASSERT_TRUE(growing.ok());
  SpillFollower follower;
  follower.start(&*growing, "ebur128", rate, 1, 0);
  for (int64_t at = 0; at < frames; at += 3001) {
    const int64_t n = std::min<int64_t>(3001, frames - at);
    ASSERT_TRUE(growing->append(v.data() + at, n).ok());
    follower.publish(growing->frames());
  }
  std::string text;
  ASSERT_TRUE(follower.finish(&text).ok());
  // The summary is the same as one run over the whole input.
  const std::string summary = direct.text().substr(direct.text().find("Summary"));
  ASSERT_NE(text.find("Summary"), std::string::npos);
  EXPECT_EQ(text.substr(text.find("Summary")), summary);

  // A cancelled follower stops without the rest of the input.
  SpillFollower stopped;
  stopped.start(&whole, "loudnorm=print_format=json", rate, 1, 0);
  stopped.publish(frames / 2);
  stopped.cancel();
  EXPECT_FALSE(stopped.started());
}
