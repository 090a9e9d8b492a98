// A cancel part-way through any stage, at any thread count, ends the call
// with exactly "cancelled" (of kind Cancelled), leaves no file behind and
// an existing destination as it was.
#include <dirent.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enhance/driver.h"
#include "support/testutil.h"

using namespace bv;

namespace {

// Counts the reports of each stage, and cancels at the n-th report of one.
struct Canceller : Progress {
  // Only read when at is above 0; a default Canceller just counts.
  Stage stage = Stage::Decode;
  int at = 0; // 0: never
  std::map<Stage, int> seen;
  bool update(const ProgressInfo &info) override {
    // A stage's entry starts at zero on first use, so its first report is number 1.
    const int n = ++seen[info.stage];
    // False is returned for that one report only. Later reports get true again, so the call has to
    // stop on a single refusal.
    return !(at > 0 && info.stage == stage && n == at);
  }
};

// Hidden names are kept, so a dot-named temporary shows up too. A directory that can't be opened
// gives an empty list, which fails the comparison with o.m4a below.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

} // namespace

TEST(Cancel, PartWayThroughEveryStageAtOneTwoAndFourThreads) {
  bvtest::TempDir dir;
  const std::string in = dir.file("in.wav");
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                        "'sine=frequency=300:sample_rate=44100:duration=12' -f lavfi -i "
                        "'anoisesrc=seed=5:amplitude=0.05:sample_rate=44100:duration=12' "
                        "-filter_complex '[0][1]amix=inputs=2:normalize=0,volume=-20dB' -ac 2 "
                        "-c:a pcm_s16le " +
                        in),
            0);
  // The input stays outside this folder, so a listing shows only what the calls wrote.
  const std::string out_dir = dir.file("out");
  ASSERT_EQ(bvtest::run("mkdir -p " + out_dir), 0);
  const std::string out = out_dir + "/o.m4a";
  const std::string old = "an earlier output";
  for (int threads : {1, 2, 4}) {
    EnhanceOptions opts;
    ASSERT_TRUE(parse_options("{\"denoise\":4,\"repair_clicks\":true}", &opts).ok());
    opts.threads = threads;
    // An uncancelled run at this thread count supplies the report totals from which the cancel
    // points are worked out.
    Canceller count;
    ASSERT_TRUE(enhance_file(in.c_str(), (out_dir + "/full.m4a").c_str(), opts, &count).ok());
    ASSERT_EQ(bvtest::run("rm -f " + out_dir + "/full.m4a"), 0);
    for (Stage stage : {Stage::Measure, Stage::Denoise, Stage::FirstPass, Stage::SecondPass,
                        Stage::MeasureAfter}) {
      // A stage that never reported reads as 0 and stops the test, since at = 0 would mean no
      // cancel. With 12 reports the cancel falls on the 7th, with 2 on the 2nd.
      const int reports = count.seen[stage];
      ASSERT_GT(reports, 0) << stage_name(stage);
      Canceller cancel;
      cancel.stage = stage;
      // Part-way where the stage reports more than once.
      cancel.at = reports > 2 ? reports / 2 + 1 : reports;
      SCOPED_TRACE(std::string(stage_name(stage)) + " at report " + std::to_string(cancel.at) +
                   " of " + std::to_string(reports) + ", " + std::to_string(threads) + " threads");
      {
        // Written afresh each round and closed before the call, so the old text is on disk to
        // compare with.
        FILE *f = std::fopen(out.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs(old.c_str(), f);
        std::fclose(f);
      }
      Result<EnhanceReport> r = enhance_file(in.c_str(), out.c_str(), opts, &cancel);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), "cancelled");
      EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
      EXPECT_TRUE(bvtest::read_file(out) == old) << "the destination was replaced";
      EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"o.m4a"});
    }
  }
}
