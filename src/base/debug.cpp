/*
 * Answers whether tracing is on from two cached flags, and prints only when the first is set. Each
 * flag moves once from -1 to 0 or 1 and then stays.
 */
#include "base/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace bv {

namespace {

// 0 or 1 once read; -1 before the first read.
std::atomic<int> g_debug{-1};
std::atomic<int> g_debug2{-1};

bool read_once(std::atomic<int> &flag, const char *name) {
  int v = flag.load(std::memory_order_relaxed);
  if (v < 0) {
    int expected = -1;
    const int now = std::getenv(name) != nullptr ? 1 : 0;
    // Threads racing on the first read agree: the loser's exchange fails and the reload below
    // picks up the winner's value.
    flag.compare_exchange_strong(expected, now, std::memory_order_relaxed);
    v = flag.load(std::memory_order_relaxed);
  }
  return v == 1;
}

} // namespace

bool debug_enabled() { return read_once(g_debug, "BV_DEBUG"); }
bool debug2_enabled() { return read_once(g_debug2, "BV_DEBUG2"); }

void debug_print(const char *fmt, ...) {
  if (!debug_enabled())
    return;
  va_list ap;
  va_start(ap, fmt);
  std::fputs("[BV] ", stderr);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

} // namespace bv
