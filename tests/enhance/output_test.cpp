// What an enhance call writes, beyond the audio's level: the input's channel
// layout, its tags, the rate the format takes, and the part of a damaged
// input that decodes.
#include <cmath>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "enhance/driver.h"
#include "media/decoder.h"
#include "options/options.h"
#include "support/testutil.h"

using bvtest::TempDir;

namespace {

const std::string kFfmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

// A layout name as a part of a file name: "5.1(side)" -> "5.1_side_".
std::string file_part(std::string name) {
  for (char &c : name)
    if (c == '(' || c == ')')
      c = '_';
  return name;
}

// Four seconds of a different tone per channel, in the named layout.
std::string surround_input(const TempDir &dir, const std::string &layout, int channels) {
  std::string expr;
  for (int k = 0; k < channels; ++k)
    expr += (k ? "|" : "") + std::string("0.05*sin(2*PI*") + std::to_string(200 + 70 * k) + "*t)";
  const std::string path = dir.file("in_" + file_part(layout) + ".wav");
  EXPECT_EQ(bvtest::run(kFfmpeg + "-f lavfi -i \"aevalsrc=" + expr + ":s=48000:d=4:c=" + layout +
                        "\" -c:a pcm_s16le " + path),
            0);
  return path;
}

uint64_t mask_of(const std::string &path) {
  bv::Decoder d;
  EXPECT_TRUE(d.open(path.c_str()).ok()) << path;
  return d.channel_mask();
}

std::string ffprobe_tag(const std::string &path, const std::string &key) {
  std::string out;
  bvtest::run(
      "ffprobe -v error -show_entries format_tags=" + key + " -of default=nw=1:nk=1 " + path, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

bv::EnhanceOptions with_target(double target) {
  bv::EnhanceOptions o;
  o.target_lufs = target;
  return o;
}

} // namespace

// Surround inputs are measured with their layout, reach the target and keep
// the layout in every format that holds it.
TEST(EnhanceOutput, SurroundLayoutsReachTheTargetAndStay) {
  struct Case {
    const char *layout;
    int channels;
    const char *ext;
  };
  const Case cases[] = {{"5.1", 6, "m4a"},       {"5.1", 6, "flac"}, {"5.1(side)", 6, "wav"},
                        {"7.1", 8, "m4a"},       {"7.1", 8, "ogg"},  {"7.1", 8, "wav"},
                        {"hexagonal", 6, "flac"}};
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " -> " + c.ext);
    const std::string in = surround_input(dir, c.layout, c.channels);
    const std::string out = dir.file("out_" + file_part(c.layout) + "." + c.ext);
    bv::Result<bv::EnhanceReport> r = bv::enhance_file(in.c_str(), out.c_str(), with_target(-16));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_NEAR(r->after_lufs, -16, 1.0);
    EXPECT_EQ(mask_of(out), mask_of(in));
  }
}

// The same samples declared 5.1 and hexagonal (which has no LFE) measure
// differently: the meter is given the layout, not a guess from the count.
TEST(EnhanceOutput, LayoutDecidesWhatIsMeasured) {
  TempDir dir;
  const std::string five = surround_input(dir, "5.1", 6);
  const std::string hex = surround_input(dir, "hexagonal", 6);
  bv::EnhanceOptions off;
  off.loudnorm = 0;
  bv::Result<bv::EnhanceReport> a = bv::enhance_file(five.c_str(), dir.file("a.wav").c_str(), off);
  bv::Result<bv::EnhanceReport> b = bv::enhance_file(hex.c_str(), dir.file("b.wav").c_str(), off);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_GT(std::fabs(a->before_lufs - b->before_lufs), 0.5);
}

// A format that cannot hold the input fails the call with its reason before
// anything is written.
TEST(EnhanceOutput, FormatThatCannotHoldTheInputFailsFirst) {
  TempDir dir;
  const std::string in = surround_input(dir, "5.1", 6);
  const std::string out = dir.file("six.mp3");
  bv::Result<bv::EnhanceReport> r = bv::enhance_file(in.c_str(), out.c_str(), with_target(-16));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "mp3 output holds at most 2 channels, not 6");
  EXPECT_FALSE(bvtest::file_exists(out));
  std::string listing;
  bvtest::run("ls -A " + dir.path(), &listing);
  EXPECT_EQ(listing.find("six"), std::string::npos) << listing;
}

// Tags and the cover go with the audio only when asked for; the stale
// loudness tags never do.
TEST(EnhanceOutput, KeepMetadataOnRequest) {
  TempDir dir;
  const std::string in = dir.file("tagged.m4a");
  ASSERT_EQ(bvtest::run(kFfmpeg +
                        "-f lavfi -i \"sine=f=440:d=4\" -f lavfi -i "
                        "\"color=c=red:s=32x32:d=1\" -map 0 -map 1 -frames:v 1 -c:a aac "
                        "-c:v png -disposition:v attached_pic -metadata title=Episode "
                        "-metadata artist=Host -metadata REPLAYGAIN_TRACK_GAIN=-3 " +
                        in),
            0);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    bv::EnhanceOptions o = with_target(-16);
    o.keep_metadata = keep;
    const std::string out = dir.file(keep ? "kept.m4a" : "plain.m4a");
    bv::Result<bv::EnhanceReport> r = bv::enhance_file(in.c_str(), out.c_str(), o);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(ffprobe_tag(out, "title"), keep ? "Episode" : "");
    EXPECT_EQ(ffprobe_tag(out, "artist"), keep ? "Host" : "");
    EXPECT_EQ(ffprobe_tag(out, "REPLAYGAIN_TRACK_GAIN"), "");
    std::string streams;
    bvtest::run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + out, &streams);
    EXPECT_EQ(streams.find("video") != std::string::npos, keep) << streams;
  }
}

// An input cut short is enhanced up to the cut, and the outcome says so.
TEST(EnhanceOutput, DamagedInputGivesItsDecodablePart) {
  TempDir dir;
  const std::string whole = dir.file("whole.flac");
  ASSERT_EQ(bvtest::run(kFfmpeg + "-f lavfi -i \"sine=f=440:d=6:r=44100\" " + whole), 0);
  const std::string cut = dir.file("cut.flac");
  struct stat st {};
  ASSERT_EQ(stat(whole.c_str(), &st), 0);
  ASSERT_EQ(
      bvtest::run("head -c " + std::to_string(st.st_size * 55 / 100) + " " + whole + " > " + cut),
      0);
  const std::string out = dir.file("cut.wav");
  bv::Result<bv::EnhanceReport> r = bv::enhance_file(cut.c_str(), out.c_str(), with_target(-16));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->input_damaged);
  EXPECT_GT(r->duration_s, 2.0);
  EXPECT_LT(r->duration_s, 4.5);
  bv::Decoder d;
  ASSERT_TRUE(d.open(out.c_str()).ok());
  EXPECT_NEAR(d.duration(), r->duration_s, 0.05);

  bv::Result<bv::EnhanceReport> clean =
      bv::enhance_file(whole.c_str(), dir.file("whole.wav").c_str(), with_target(-16));
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE(clean->input_damaged);
  EXPECT_NEAR(clean->duration_s, 6.0, 0.01);
}
