// The allocation-failure sweep: operator new is replaced so that the i-th
// allocation of a call throws std::bad_alloc, whichever thread makes it
// (the library's own included: it takes operator new from the program).
// The calls are the exported functions, as a host makes them.
// The allocations of a probe and of a threaded enhance of a short file are
// counted, then each call runs again in a child process for a spread of i
// (every one of the first ones, then evenly across the rest, so every
// stage and thread is reached). Each run must end with success or a
// failure with a message, never abort, and leave nothing beside the
// destination, which a failure leaves as it was. Under the address
// sanitizer the child's exit runs the leak check too.
//
// Usage: bv_alloc_sweep [SAMPLES] (default 160 per call), or
// bv_alloc_sweep probe|enhance INDEX for one run in this process.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "brevane/brevane.h"
#include "support/testutil.h"

namespace {

std::atomic<long long> g_count{0};
std::atomic<long long> g_fail_at{-1};

// Counts an allocation; true when it is the one to fail.
bool failing() {
  const long long i = g_count.fetch_add(1, std::memory_order_relaxed);
  return i == g_fail_at.load(std::memory_order_relaxed);
}

void *allocate(std::size_t n) {
  if (failing())
    throw std::bad_alloc();
  if (void *p = std::malloc(n ? n : 1))
    return p;
  throw std::bad_alloc();
}

void *allocate_aligned(std::size_t n, std::align_val_t a) {
  if (failing())
    throw std::bad_alloc();
  const std::size_t align = static_cast<std::size_t>(a);
  const std::size_t size = n == 0 ? align : (n + align - 1) / align * align;
  if (void *p = std::aligned_alloc(align, size))
    return p;
  throw std::bad_alloc();
}

} // namespace

void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void *operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

enum class Call { Probe, Enhance };

// One call in a fresh folder, with the i-th allocation failing (-1: none).
// Returns 0 when it behaved, else 1 after saying why.
int run_call(Call call, const std::string &in, long long fail_at) {
  char templ[] = "/tmp/bv_sweep.XXXXXX";
  if (!mkdtemp(templ))
    return 1;
  const std::string dir = templ, out = dir + "/out.m4a";
  if (FILE *f = std::fopen(out.c_str(), "w")) {
    std::fputs("previous\n", f);
    std::fclose(f);
  }
  const char *report = nullptr;
  g_count.store(0);
  g_fail_at.store(fail_at);
  const int rc = call == Call::Probe
                     ? brevane_probe(in.c_str(), &report)
                     : brevane_enhance(in.c_str(), out.c_str(), "{\"threads\":4}", &report);
  g_fail_at.store(-1);
  const bool ok = rc == 0;
  const std::string message = ok ? "" : brevane_last_error();
  if (rc != 0 && rc != -1) {
    std::printf("allocation %lld: returned %d\n", fail_at, rc);
    return 1;
  }
  int bad = 0;
  if (!ok && message.empty()) {
    std::printf("allocation %lld: failed without a message\n", fail_at);
    bad = 1;
  }
  if (names_in(dir) != std::set<std::string>{"out.m4a"}) {
    std::printf("allocation %lld: files left beside the destination (%s)\n", fail_at,
                message.c_str());
    bad = 1;
  }
  if (!ok && bvtest::read_file(out) != "previous\n") {
    std::printf("allocation %lld: the destination changed (%s)\n", fail_at, message.c_str());
    bad = 1;
  }
  for (const std::string &n : names_in(dir))
    unlink((dir + "/" + n).c_str());
  rmdir(dir.c_str());
  return bad;
}

// The allocations a call makes when none fails.
long long count_allocations(Call call, const std::string &in) {
  g_fail_at.store(-1);
  if (run_call(call, in, -1) != 0)
    return -1;
  return g_count.load();
}

} // namespace

int main(int argc, char **argv) {
  const long long samples = argc == 2 ? std::atoll(argv[1]) : 160;
  char templ[] = "/tmp/bv_sweep_in.XXXXXX";
  if (!mkdtemp(templ))
    return 1;
  const std::string in = std::string(templ) + "/in.wav";
  std::vector<int16_t> tone(static_cast<std::size_t>(44100) * 2);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(((i / 2) % 100 < 50 ? 6000 : -6000) + (i * 7919) % 401 - 200);
  bvtest::write_wav_s16(in, 44100, 2, tone);

  if (argc > 2) {
    // One run in this process (for a debugger): probe|enhance INDEX.
    const Call call = std::strcmp(argv[1], "probe") == 0 ? Call::Probe : Call::Enhance;
    (void)count_allocations(call, in);
    return run_call(call, in, std::atoll(argv[2]));
  }
  int failures = 0;
  for (Call call : {Call::Probe, Call::Enhance}) {
    const char *name = call == Call::Probe ? "probe" : "enhance";
    // Warm once (FFmpeg's and the allocator's first-use state), then count.
    (void)count_allocations(call, in);
    const long long total = count_allocations(call, in);
    if (total <= 0) {
      std::printf("%s: the call fails without a failing allocation\n", name);
      return 1;
    }
    std::vector<long long> picks;
    const long long first = std::min<long long>(total, 40);
    for (long long i = 0; i < first; ++i)
      picks.push_back(i);
    for (long long k = 0; k < samples && first < total; ++k)
      picks.push_back(first + (total - first) * k / samples);
    picks.push_back(total - 1);
    std::printf("%s: %lld allocations, %zu runs\n", name, total, picks.size());
    std::fflush(stdout);

    // Four children at a time.
    std::size_t next = 0, running = 0;
    std::vector<std::pair<pid_t, long long>> index_of;
    int aborted = 0, misbehaved = 0;
    while (next < picks.size() || running > 0) {
      while (running < 4 && next < picks.size()) {
        const long long at = picks[next++];
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
          alarm(120);
          std::exit(run_call(call, in, at));
        }
        if (pid > 0) {
          ++running;
          index_of.emplace_back(pid, at);
        }
      }
      int status = 0;
      const pid_t done = wait(&status);
      if (done <= 0)
        break;
      --running;
      long long at = -1;
      for (const auto &[pid, i] : index_of)
        if (pid == done)
          at = i;
      if (WIFSIGNALED(status)) {
        ++aborted;
        std::printf("%s: allocation %lld: the run died of signal %d\n", name, at, WTERMSIG(status));
      } else if (WEXITSTATUS(status) != 0) {
        ++misbehaved;
      }
    }
    std::printf("%s: %d runs died, %d misbehaved\n", name, aborted, misbehaved);
    failures += aborted + misbehaved;
  }
  unlink(in.c_str());
  rmdir(templ);
  return failures == 0 ? 0 : 1;
}
