// A recording with damage in the middle is rescued whole: 2 KB of random
// bytes over the middle of a file in each compressed format still probes
// and enhances, as long as the clean file (within one of its packets) and
// as loud (within 0.5 LU), and both reports say how many packets were lost.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/brevane_core.h"
#include "core/report_json.h"
#include "support/testutil.h"

using namespace bv;

TEST(DamagedMiddle, ProbesAndEnhancesWithTheLossCounted) {
  bvtest::TempDir dir;
  struct Case {
    const char *ext, *args;
    int packet; // sample frames in one packet (the largest)
  } cases[] = {
      {"flac", "-c:a flac", 4608},
      {"mp3", "-c:a libmp3lame -b:a 128k", 1152},
      {"m4a", "-c:a aac -b:a 96k -movflags +faststart", 1024},
      {"ogg", "-c:a libvorbis -q:a 3", 2048},
      {"opus", "-ar 48000 -c:a libopus -b:a 64k", 960},
  };
  std::mt19937 random(5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ext);
    // 12 s of pink noise: an Ogg page lost whole (about a second of opus)
    // is then short beside the rest.
    const std::string clean = dir.file(std::string("clean.") + c.ext);
    ASSERT_EQ(bvtest::run(std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                      "anoisesrc=c=pink:a=0.1:seed=4:r=44100:d=12 -ac 2 ") +
                          c.args + " " + clean),
              0);
    std::string body = bvtest::read_file(clean);
    for (std::size_t i = body.size() / 2, k = 0; k < 2048; ++i, ++k)
      body[i] = static_cast<char>(random() & 0xff);
    const std::string damaged = dir.file(std::string("damaged.") + c.ext);
    FILE *f = std::fopen(damaged.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(body.data(), 1, body.size(), f), body.size());
    std::fclose(f);

    Result<core::ProbeReport> pc = core::probe(clean);
    Result<core::ProbeReport> pd = core::probe(damaged);
    ASSERT_TRUE(pc.ok()) << pc.message();
    ASSERT_TRUE(pd.ok()) << pd.message();
    const double rate = pc->sample_rate, packet = c.packet / rate;
    EXPECT_FALSE(pc->input_damaged);
    EXPECT_EQ(pc->packets_lost, 0);
    EXPECT_EQ(core::to_json(*pc)->find("packets_lost"), std::string::npos);
    EXPECT_TRUE(pd->input_damaged);
    EXPECT_GE(pd->packets_lost, 1);
    EXPECT_NEAR(pd->duration_s, pc->duration_s, packet);
    EXPECT_NEAR(pd->loudness_lufs, pc->loudness_lufs, 0.5);
    const std::string json = *core::to_json(*pd);
    EXPECT_NE(
        json.find("\"input_damaged\":true,\"packets_lost\":" + std::to_string(pd->packets_lost)),
        std::string::npos)
        << json;

    // Enhanced without loudness normalization, the loudness passes through.
    EnhanceOptions o;
    o.loudnorm = 0;
    const std::string out_clean = dir.file(std::string("out_clean_") + c.ext + ".wav");
    const std::string out_damaged = dir.file(std::string("out_damaged_") + c.ext + ".wav");
    Result<core::EnhanceReport> ec = core::enhance(clean, out_clean, o);
    Result<core::EnhanceReport> ed = core::enhance(damaged, out_damaged, o);
    ASSERT_TRUE(ec.ok()) << ec.message();
    ASSERT_TRUE(ed.ok()) << ed.message();
    EXPECT_TRUE(ed->input_damaged);
    EXPECT_EQ(ed->packets_lost, pd->packets_lost);
    EXPECT_NE(core::to_json(*ed)->find("\"packets_lost\":"), std::string::npos);
    EXPECT_NEAR(ed->duration_s, ec->duration_s, packet);
    EXPECT_NEAR(ed->after_lufs, ec->after_lufs, 0.5);
    Result<core::ProbeReport> written = core::probe(out_damaged);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_NEAR(written->duration_s, pc->duration_s, packet);
  }
}
