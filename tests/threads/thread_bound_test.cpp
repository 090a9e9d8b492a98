// "threads": N bounds the threads an enhance call runs: at most N + 1 are
// alive at once (the calling thread and N more), FFmpeg's own included.
// This program counts every thread the process starts by standing in for
// pthread_create, so it runs alone and not under a sanitizer (which
// intercepts pthread_create itself).
#include <dlfcn.h>
#include <pthread.h>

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
