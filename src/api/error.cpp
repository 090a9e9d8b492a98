/*
 * Formats failure messages into one process-wide buffer, each replacing the last, and echoes them
 * to standard error when debugging is on.
 */
#include "api/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace bv {

char g_err[kErrSize];

void set_err(const char *fmt, ...) {
  // Format into a local buffer first so that g_err may be one of the values.
  char local[kErrSize];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(local, sizeof local, fmt, ap);
  va_end(ap);
  // Copying through "%s" keeps percent signs in the finished message from being read as
  // conversions.
  std::snprintf(g_err, sizeof g_err, "%s", local);
  if (debug_enabled())
    std::fprintf(stderr, "[BV] %s\n", g_err);
}

void clear_err() { g_err[0] = '\0'; }

bool debug_enabled() { return std::getenv("BV_DEBUG") != nullptr; }

void debug_print(const char *fmt, ...) {
  if (!debug_enabled())
    return;
  va_list ap;
  va_start(ap, fmt);
  std::fputs("[BV] ", stderr);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// Returned by value, so one expression can use several texts without them sharing a buffer.
AvErrText av_err_text(int code) {
  AvErrText t;
  std::memset(t.text, 0, sizeof t.text);
  av_strerror(code, t.text, sizeof t.text);
  return t;
}

} // namespace bv
