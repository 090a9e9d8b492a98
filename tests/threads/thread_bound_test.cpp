// "threads": N bounds the threads an enhance call runs: at most N + 1 are
// alive at once (the calling thread and N more), FFmpeg's own included.
// This program counts every thread the process starts by standing in for
// pthread_create, so it runs alone and not under a sanitizer (which
// intercepts pthread_create itself).
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/brevane_core.h"
#include "options/options.h"
#include "support/testutil.h"

namespace {

std::atomic<int> g_alive{1}; // the main thread
std::atomic<int> g_peak{1};
std::atomic<int> g_created{0};

struct Start {
  void *(*fn)(void *);
  void *arg;
};

void *counted(void *p) {
  const Start s = *static_cast<Start *>(p);
  delete static_cast<Start *>(p);
  void *r = s.fn(s.arg);
  g_alive.fetch_sub(1);
  return r;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  g_created.fetch_add(1);
  const int now = g_alive.fetch_add(1) + 1;
  for (int peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
  const int rc = real(t, attr, counted, new Start{fn, arg});
  if (rc != 0)
    g_alive.fetch_sub(1);
  return rc;
}

namespace {

// Five seconds of a tone with some noise at 44.1 kHz in the layout given.
std::string make_input(const bvtest::TempDir &dir, const char *name, const char *layout) {
  const std::string path = dir.file(name);
  const std::string cmd =
      std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                  "'sine=frequency=330:sample_rate=44100:duration=5' -f lavfi -i "
                  "'anoisesrc=seed=3:amplitude=0.02:sample_rate=44100:duration=5' "
                  "-filter_complex '[0][1]amix=inputs=2:normalize=0,volume=-20dB,"
                  "aformat=channel_layouts=") +
      layout + "' -c:a pcm_s16le " + path;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return path;
}

} // namespace

TEST(ThreadBound, NoCallRunsMoreThanItsThreadsAndOne) {
  bvtest::TempDir dir;
  const struct {
    const char *name, *layout;
  } inputs[] = {{"mono.wav", "mono"}, {"stereo.wav", "stereo"}, {"surround.wav", "5.1"}};
  const struct {
    const char *options, *ext;
  } work[] = {
      {"{}", "m4a"},
      {"{\"denoise\":4,\"repair_clicks\":true,\"eq\":\"podcast\"}", "flac"},
      {"{\"loudness_passes\":1,\"normalize_peak\":true}", "ogg"},
      // Levelled dynamically: the encode follows the chain on a thread of
      // its own while the encoder's overshoot is foreseen beside it.
      {"{\"loudness_passes\":1,\"target_lufs\":-6}", "opus"},
  };
  for (const auto &in : inputs) {
    const std::string src = make_input(dir, in.name, in.layout);
    for (const auto &w : work) {
      for (int threads : {1, 2, 4}) {
        bv::EnhanceOptions opts;
        ASSERT_TRUE(bv::parse_options(w.options, &opts).ok());
        opts.threads = threads;
        const std::string dst = dir.file(std::string("out.") + w.ext);
        g_peak = g_alive.load();
        const int before = g_alive.load();
        bv::Result<bv::core::EnhanceReport> r = bv::core::enhance(src, dst, opts);
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_LE(g_peak.load() - before, threads)
            << in.layout << " " << w.options << " at " << threads << " threads: " << g_peak.load()
            << " alive at most";
        EXPECT_EQ(g_alive.load(), before) << "a thread of the call outlived it";
      }
    }
  }
}

namespace {

// Restricts the process to at most `want` of the cores it may use while it
// lives, so that the batch shares a known number of cores.
class FewCores {
public:
  explicit FewCores(int want) {
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0)
      return;
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int c = 0; c < CPU_SETSIZE && cores_ < want; ++c)
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &few);
        ++cores_;
      }
    restricted_ = sched_setaffinity(0, sizeof few, &few) == 0;
  }
  ~FewCores() {
    if (restricted_)
      sched_setaffinity(0, sizeof saved_, &saved_);
  }
  FewCores(const FewCores &) = delete;
  FewCores &operator=(const FewCores &) = delete;
  // The cores the process now runs on, or 0 when it could not be set.
  int cores() const { return restricted_ ? cores_ : 0; }

private:
  cpu_set_t saved_;
  int cores_ = 0;
  bool restricted_ = false;
};

} // namespace

// A batch of J jobs keeps its threads within the cores it may use when the
// document does not give "threads" (or within J when the jobs alone are
// more than the cores), and within J x (T + 1) when it gives T: every job
// thread and each call's own threads counted, FFmpeg's included. The
// bound is checked on the peak of every thread started, so it holds
// whatever the machine's load.
TEST(ThreadBound, BatchJobsTimesThreadsWithinTheCores) {
  FewCores few(4);
  const int cores = few.cores();
  if (cores < 1)
    GTEST_SKIP() << "cannot set the CPU affinity here";
  ASSERT_EQ(bv::usable_cores(), cores);
  bvtest::TempDir in;
  constexpr int kFiles = 6;
  for (int i = 0; i < kFiles; ++i)
    make_input(in, ("f" + std::to_string(i) + ".wav").c_str(), i % 2 ? "stereo" : "mono");
  const struct {
    const char *options;
    int jobs;
    int bound; // new threads alive at most; 0: the cores
  } cases[] = {
      {"{}", 1, 0},
      {"{}", 2, 0},
      {"{}", cores, 0},
      {"{}", 2 * cores, std::max(cores, std::min(2 * cores, kFiles))},
      {"{\"denoise\":4,\"eq\":\"podcast\"}", 2, 0},
      {"{\"threads\":2}", 2, 2 * (2 + 1)},
      {"{\"threads\":3,\"loudness_passes\":1}", 3, 3 * (3 + 1)},
  };
  for (const auto &c : cases) {
    bvtest::TempDir out;
    bv::core::BatchSelection sel;
    sel.format = "m4a";
    const int before = g_alive.load();
    g_peak = before;
    bv::Result<bv::core::BatchReport> r =
        bv::core::batch(in.path(), out.path(), c.options, nullptr, c.jobs, sel);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->processed, kFiles) << c.options << " -j " << c.jobs;
    const int bound = c.bound > 0 ? c.bound : cores;
    EXPECT_LE(g_peak.load() - before, bound)
        << c.options << " -j " << c.jobs << " on " << cores << " cores: " << g_peak.load() - before
        << " threads alive at most";
    EXPECT_EQ(g_alive.load(), before) << "a thread of the batch outlived it";
  }
}

// Fewer files than jobs share the cores between them: one file with more
// jobs than cores still gets a call with threads of its own.
TEST(ThreadBound, OneFileOfABatchGetsTheCores) {
  FewCores few(4);
  if (few.cores() < 3)
    GTEST_SKIP() << "needs 3 cores to give a call threads";
  bvtest::TempDir in, out;
  make_input(in, "one.wav", "stereo");
  const int created = g_created.load();
  const int before = g_alive.load();
  g_peak = before;
  bv::Result<bv::core::BatchReport> r = bv::core::batch(in.path(), out.path(), "{}", nullptr, 8);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->processed, 1);
  EXPECT_GT(g_created.load(), created) << "the call ran on one thread";
  EXPECT_LE(g_peak.load() - before, few.cores());
}
