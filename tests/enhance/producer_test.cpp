// The producer's stages as steps of an enhance call: hum removal, silence
// trimming and the speech leveler run in their place, say what they did in
// the report, and the written file is as long as what they kept.
#include <string>

#include <gtest/gtest.h>

#include "enhance/driver.h"
#include "enhance/plan.h"
#include "media/decoder.h"
#include "support/testutil.h"

using namespace bv;

// Checks the plan first, with no audio, then runs the same options on a generated file, and last
// repeats the call with only the hum frequency changed.
TEST(ProducerStages, RunInTheirPlaceAndReportWhatTheyDid) {
  EnhanceOptions opts;
  ASSERT_TRUE(parse_options("{\"dehum\":\"auto\",\"trim_silence\":true,\"level_speech\":5,"
                            "\"denoise\":3}",
                            &opts)
                  .ok());
  opts.threads = 4;
  std::string kinds;
  for (const PlannedStep &s : plan_call(opts, {48000, 1, 0, "wav"}).steps)
    kinds += std::to_string(static_cast<int>(s.kind)) + ",";
  // Spells a kind as the loop above does, number and comma, so one string comparison checks which
  // steps there are and their order.
  const auto k = [](StepKind kind) { return std::to_string(static_cast<int>(kind)) + ","; };
  EXPECT_EQ(kinds, k(StepKind::Decode) + k(StepKind::Dehum) + k(StepKind::Trim) +
                       k(StepKind::Denoise) + k(StepKind::Level) + k(StepKind::MeasureWorking) +
                       k(StepKind::FirstPass) + k(StepKind::Write) + k(StepKind::MeasureAfter) +
                       k(StepKind::Hold));

  // Speech between 2 s and 3 s of silence, all under 50 Hz hum.
  bvtest::TempDir dir;
  // The recordings come from the system's ALSA sounds; without them or ffmpeg the command below
  // returns non-zero and the test stops there.
  const std::string a = "/usr/share/sounds/alsa/";
  const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
  // Inputs 0 and 2 are the silences and input 1 the speech, resampled so that the joined parts
  // share one rate. The 30 s hum outlasts the speech track, so duration=first sets the length, and
  // normalize=0 keeps amix from scaling both down.
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                        "anullsrc=r=48000:cl=mono:d=2 -i " +
                        a +
                        "Front_Center.wav -f lavfi -i anullsrc=r=48000:cl=mono:d=3 "
                        "-filter_complex '[1]aresample=48000[t];[0][t][2]concat=n=3:v=0:a=1[s];"
                        "sine=frequency=50:sample_rate=48000:duration=30,volume=-40dB[h];"
                        "[s][h]amix=inputs=2:duration=first:normalize=0' -c:a pcm_s16le " +
                        in),
            0);
  opts.dehum = kDehumAuto;
  Result<EnhanceReport> r = enhance_file(in.c_str(), out.c_str(), opts);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->dehum_asked);
  ASSERT_TRUE(r->hum_hz.has_value());
  EXPECT_NEAR(*r->hum_hz, 50, 1);
  EXPECT_GE(r->hum_harmonics, 1);
  ASSERT_TRUE(r->trimmed_s.has_value());
  // 5 s of silence were added, but the bound is looser because the stage may keep some of it
  // beside the speech.
  EXPECT_GT(*r->trimmed_s, 2.0);
  // Only the two ends should be cut here; an inner cut would make the total larger than their sum.
  EXPECT_NEAR(*r->trimmed_s, r->trim_start_s + r->trim_end_s, 0.011);
  for (const char *label : {"dehum", "trim_silence", "denoise"})
    EXPECT_NE(std::find(r->applied.begin(), r->applied.end(), label), r->applied.end()) << label;
  Decoder dec;
  ASSERT_TRUE(dec.open(out.c_str()).ok());
  std::vector<float> buf(48000);
  int64_t frames = 0;
  // A read of 0 frames is the end of the file. A failed read ends the loop too, and the short
  // count then fails the check below.
  for (Result<int64_t> n = dec.read(buf.data(), 48000); n.ok() && *n > 0;
       n = dec.read(buf.data(), 48000))
    frames += *n;
  EXPECT_NEAR(static_cast<double>(frames) / 48000, r->duration_s - *r->trimmed_s, 0.01);

  // Asked for 60 Hz, the 50 Hz hum is not found there: the nominal notches
  // run, and the report names no fundamental rather than 0 Hz.
  opts.dehum = 60;
  r = enhance_file(in.c_str(), out.c_str(), opts);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_NE(std::find(r->applied.begin(), r->applied.end(), "dehum"), r->applied.end());
  // The streamed value is evaluated only when the expectation fails, which is when hum_hz holds
  // one.
  EXPECT_FALSE(r->hum_hz.has_value()) << *r->hum_hz;
  EXPECT_EQ(r->hum_harmonics, 0);
}

// The source's chapters move with the silence cut from the start.
TEST(ProducerStages, ChaptersMoveWithTheTrim) {
  bvtest::TempDir dir;
  const std::string a = "/usr/share/sounds/alsa/";
  // The chapter times are in milliseconds, so the second chapter starts at 3 s, past the 2 s of
  // silence that can be cut.
  const std::string meta = dir.file("meta.txt"), in = dir.file("in.m4a"), out = dir.file("out.m4a");
  {
    FILE *f = std::fopen(meta.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=3000\ntitle=Open\n"
               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=6000\ntitle=Talk\n",
               f);
    // Closing flushes the text to disk before ffmpeg reads it.
    std::fclose(f);
  }
  // Input 2 is the metadata file, hence -map_chapters 2.
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                        "anullsrc=r=48000:cl=mono:d=2 -i " +
                        a + "Front_Center.wav -i '" + meta +
                        "' -filter_complex '[1]aresample=48000[t];[0][t]concat=n=2:v=0:a=1' "
                        "-map_chapters 2 -c:a aac -b:a 96k " +
                        in),
            0);
  EnhanceOptions opts;
  ASSERT_TRUE(parse_options("{\"trim_silence\":true,\"keep_metadata\":true}", &opts).ok());
  Result<EnhanceReport> r = enhance_file(in.c_str(), out.c_str(), opts);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->trimmed_s.has_value());
  // Without a real cut at the start, chapters left where they were would pass the checks below.
  ASSERT_GT(r->trim_start_s, 1.0);
  std::string starts;
  // ffprobe prints one start time to a line; the space in the sscanf format also matches the line
  // break.
  ASSERT_EQ(
      bvtest::run("ffprobe -v error -show_entries chapter=start_time -of csv=p=0 '" + out + "'",
                  &starts),
      0);
  double first = -1, second = -1;
  ASSERT_EQ(std::sscanf(starts.c_str(), "%lf %lf", &first, &second), 2) << starts;
  // The first chapter began inside the cut silence, so it stays at 0 and does not go negative.
  EXPECT_NEAR(first, 0, 0.011);
  // With 1.5 s cut from the start, for example, the chapter at 3.0 s has to be at 1.5 s.
  EXPECT_NEAR(second, 3.0 - r->trim_start_s, 0.011);
}
