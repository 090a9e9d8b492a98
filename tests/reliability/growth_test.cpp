// Many calls of every operation in one fresh process, failures included:
// resident memory stays flat once the first calls have warmed FFmpeg's and
// the allocator's caches. The batch runs with one job: the threads of a batch
// with several get allocator arenas and stacks whose resident pages come
// and go by several MiB from call to call, with the heap in use flat. Under the sanitizers the same
// calls run (so their leak check at exit sees every path) without the memory figure, which their
// own bookkeeping moves.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/brevane_core.h"
#include "core/report_json.h"
#include "reliability/rel_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BV_SANITIZED 1
#endif
#endif

using namespace bv;

namespace {

// Resident memory of this process in KiB, from /proc/self/statm, after the
// allocator has handed its free pages back (the calls' large buffers come
// and go, and which of them the allocator keeps at a given moment is
// noise, not growth).
long rss_kib() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

// The calls run in a fresh process of this program that runs this test
// alone (it is told so by BV_GROWTH_CHILD): the resident figure then
// depends on the calls measured, not on what the tests before them left in
// the allocator, and the allocator setting below stays out of the others.
TEST(Growth, RepeatedCallsKeepResidentMemoryFlat) {
  if (!std::getenv("BV_GROWTH_CHILD")) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string out;
    const int rc = bvtest::run("BV_GROWTH_CHILD=1 '" + std::string(self) +
                                   "' --gtest_filter=Growth.RepeatedCallsKeepResidentMemoryFlat "
                                   "--gtest_repeat=1 --gtest_shuffle=0 2>&1",
                               &out);
    const std::size_t figure = out.find("resident memory after call");
    if (figure != std::string::npos)
      std::printf("%s\n", out.substr(figure, out.find('\n', figure) - figure).c_str());
    EXPECT_EQ(rc, 0) << out;
    return;
  }
#ifdef BV_SANITIZED
  constexpr int kRounds = 4;
#else
  constexpr int kRounds = 25;
#endif
  constexpr int kWarm = 10;
  // Every thread a call starts (the split measurements, the encoder, the
  // output's meter) would get an allocator arena of its own, whose free
  // pages malloc_trim gives back only in part: on FFmpeg 8 the resident
  // figure then wanders by 10 to 20 MiB from call to call with the heap in
  // use flat. With one arena the figure is the heap's.
  mallopt(M_ARENA_MAX, 1);
  bvtest::TempDir dir;
  const std::string in = reltest::tone_wav(dir.file("in.wav"), 24000, 48000, 2);
  const std::string odd = reltest::tone_wav(dir.file("odd.wav"), 22050, 44100, 1);
  const std::string bad = dir.file("bad.wav");
  ASSERT_EQ(bvtest::run("echo not audio > '" + bad + "'"), 0);
  const std::string batch_in = dir.file("batch");
  ASSERT_EQ(mkdir(batch_in.c_str(), 0755), 0);
  reltest::tone_wav(batch_in + "/a.wav", 12000, 44100, 2);
  reltest::tone_wav(batch_in + "/b.flac.wav", 12000, 16000, 1);
  ASSERT_EQ(bvtest::run("echo junk > '" + batch_in + "/c.mp3'"), 0);

  EnhanceOptions plain;
  plain.loudnorm = 0;
  [[maybe_unused]] long warm = 0, peak = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(core::probe(in).ok());
    EXPECT_FALSE(core::probe(bad).ok());
    EXPECT_FALSE(core::probe(dir.file("missing.wav")).ok());
    for (const char *ext : reltest::kOutputExtensions) {
      const std::string out = dir.file(std::string("out.") + ext);
      Result<core::EnhanceReport> r =
          core::enhance(round % 2 ? odd : in, out, reltest::every_option());
      ASSERT_TRUE(r.ok()) << ext << ": " << r.message();
      ASSERT_TRUE(core::to_json(*r));
    }
    ASSERT_TRUE(core::enhance(in, dir.file("plain.wav"), plain).ok());
    EXPECT_FALSE(core::enhance(bad, dir.file("x.wav"), plain).ok());
    EXPECT_FALSE(core::enhance(in, dir.file("x.unknown"), plain).ok());
    EXPECT_FALSE(core::enhance(in, dir.file("no/such/dir/x.wav"), plain).ok());
    Result<core::BatchReport> b =
        core::batch(batch_in, dir.file("batch_out"), reltest::kEveryOptionJson);
    ASSERT_TRUE(b.ok()) << b.message();
    EXPECT_EQ(b->processed, 2);
    EXPECT_EQ(b->failed, 1);
    EXPECT_FALSE(core::batch(dir.file("missing"), dir.file("o"), nullptr).ok());
    Result<core::BatchReport> bad_doc = core::batch(batch_in, dir.file("batch_out"), "{oops");
    ASSERT_TRUE(bad_doc.ok());
    EXPECT_EQ(bad_doc->failed, 3);

    const long now = rss_kib();
    if (round + 1 == kWarm)
      warm = now;
    if (round + 1 > kWarm)
      peak = std::max(peak, now);
  }
#ifndef BV_SANITIZED
  std::printf("resident memory after call %d: %ld KiB, highest after: %ld KiB\n", kWarm, warm,
              peak);
  EXPECT_LE(peak - warm, 2048) << "resident memory grew from " << warm << " KiB to " << peak
                               << " KiB";
#endif
}
