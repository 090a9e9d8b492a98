// A process killed outright (SIGKILL) at any point of an enhance leaves the
// destination as it was, and whatever it leaves beside it is gone after the
// next call for the same destination.
#include <csignal>
#include <cstdint>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/brevane_core.h"
#include "reliability/rel_util.h"

using namespace bv;
using reltest::names_in;

namespace {

// The size of the destination's temporary in dir (-1 when there is none).
int64_t temporary_size(const std::string &dir) {
  for (const std::string &n : names_in(dir))
    if (n.rfind(".out.wav.bv-", 0) == 0) {
      struct stat st;
      if (stat((dir + "/" + n).c_str(), &st) == 0)
        return st.st_size;
    }
  return -1;
}

} // namespace

TEST(Kill, NineAtAnyPointLeavesNothingAfterTheNextCall) {
  bvtest::TempDir src;
  // 20 s of stereo: 3.5 MB of wav output, written over a good part of the
  // call, so each point below is passed while the process runs.
  const std::string in = reltest::tone_wav(src.file("in.wav"), 20 * 44100, 44100, 2);
  // Killed: at once; once the temporary exists; with 256 KB written; with
  // 2 MB written.
  for (const int64_t point : {int64_t{-2}, int64_t{0}, int64_t{256 << 10}, int64_t{2 << 20}}) {
    SCOPED_TRACE(point);
    bvtest::TempDir dir;
    const std::string out = dir.file("out.wav");
    ASSERT_EQ(bvtest::run("echo previous > '" + out + "'"), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(BV_HOST_TOOL, BV_HOST_TOOL, "enhance", in.c_str(), out.c_str(),
            "{\"denoise\":3,\"threads\":4}", static_cast<char *>(nullptr));
      _exit(127);
    }
    bool reached = point < -1;
    int status = 0;
    // Polled until the point is passed or the call ends (which a fast
    // machine may reach first: then nothing is killed).
    while (!reached && waitpid(pid, &status, WNOHANG) == 0) {
      reached = temporary_size(dir.path()) >= point;
      if (!reached)
        usleep(500);
    }
    if (reached) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(bvtest::read_file(out), "previous\n");
      if (point >= 0) {
        EXPECT_EQ(names_in(dir.path()).size(), 2u) << "the temporary is left";
      }
    }
    // The next call for the destination succeeds and leaves only its
    // output.
    Result<core::EnhanceReport> r = core::enhance(in, out, EnhanceOptions());
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.wav"});
  }
}

// A batch resumed keeps an output that is already there, and removes the
// temporary a killed run left beside it (nobody holds it).
TEST(Kill, ResumeRemovesLeftoverTemporaries) {
  bvtest::TempDir src, dst;
  reltest::tone_wav(src.file("a.wav"), 22050, 44100, 2);
  Result<core::BatchReport> first = core::batch(src.path(), dst.path(), "{\"loudnorm\":false}");
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_EQ(names_in(dst.path()), std::set<std::string>{"a.wav"});
  const std::string leftover = dst.file(".a.wav.bv-Zq3xK9pL");
  ASSERT_EQ(bvtest::run("echo partial > '" + leftover + "'"), 0);
  BatchSelection resume;
  resume.resume = true;
  Result<core::BatchReport> again =
      core::batch(src.path(), dst.path(), "{\"loudnorm\":false}", nullptr, 1, resume);
  ASSERT_TRUE(again.ok()) << again.message();
  ASSERT_EQ(again->files.size(), 1u);
  EXPECT_TRUE(again->files[0].resumed);
  EXPECT_EQ(names_in(dst.path()), std::set<std::string>{"a.wav"});
}
