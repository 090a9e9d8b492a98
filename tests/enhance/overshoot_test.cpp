// A lossy encoder's overshoot foreseen on excerpts: the loudest stretches
// of limited speech, encoded alone, carry the true peak of the whole
// encode.
#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/file_meter.h"
#include "enhance/overshoot.h"
#include "support/testutil.h"

using namespace bv;

namespace {

const char *kFf = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

// Files in dir whose names start with `prefix`.
int count_named(const std::string &dir, const std::string &prefix) {
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d))
      n += std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0;
    closedir(d);
  }
  return n;
}

} // namespace

TEST(Overshoot, ExcerptsCarryTheTruePeakOfTheWholeEncode) {
  bvtest::TempDir dir;
  // Twenty seconds of the prompts, raised 14 dB into a limiter at -1.5
  // dBFS: many peaks sit at the ceiling, where the encoders overshoot it.
  const std::string a = "/usr/share/sounds/alsa/", raw = dir.file("limited.f32");
  ASSERT_EQ(bvtest::run(std::string(kFf) + "-i " + a + "Front_Center.wav -i " + a +
                        "Rear_Right.wav -i " + a +
                        "Side_Left.wav -filter_complex "
                        "'concat=n=3:v=0:a=1,apad=pad_dur=1,aloop=loop=3:size=480000,"
                        "volume=14dB,alimiter=limit=0.84:level=false:attack=1:release=20' "
                        "-t 20 -ar 48000 -ac 1 -f f32le " +
                        raw),
            0);
  const std::string bytes = bvtest::read_file(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  Result<SpillFile> spill = SpillFile::create(dir.path(), 1, 0);
  ASSERT_TRUE(spill.ok());
  ASSERT_TRUE(spill->append(samples.data(), static_cast<int64_t>(samples.size())).ok());

  for (const char *ext : {"m4a", "mp3"}) {
    SCOPED_TRACE(ext);
    const std::string whole = dir.file(std::string("whole.") + ext);
    ASSERT_TRUE(
        write_output(samples.data(), static_cast<int64_t>(samples.size()), 48000, 1, whole.c_str())
            .ok());
    LoudnessStats full;
    bool measured = false;
    ASSERT_TRUE(measure_file(whole.c_str(), nullptr, 1, &full, &measured).ok());
    ASSERT_TRUE(measured);
    ASSERT_GT(full.true_peak, -1.45) << "the fixture no longer overshoots";
    const std::string out = dir.file(std::string("out.") + ext);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(threads);
      Result<double> tp = excerpt_true_peak(*spill, 48000, out.c_str(), {}, -1.5, threads, nullptr);
      ASSERT_TRUE(tp.ok()) << tp.message();
      // Both figures are the meter's, to 0.1 dB: one step apart at most.
      EXPECT_NEAR(*tp, full.true_peak, 0.15);
    }
    // The excerpts' file is gone again, and nothing was put at out.
    EXPECT_EQ(count_named(dir.path(), std::string(".out.") + ext), 0);
    EXPECT_FALSE(bvtest::file_exists(out));
  }
  // Nothing near a level far above the audio: nothing to measure.
  Result<double> none =
      excerpt_true_peak(*spill, 48000, dir.file("n.m4a").c_str(), {}, 12, 1, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_LT(*none, -900);
}
