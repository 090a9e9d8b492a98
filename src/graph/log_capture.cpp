#include "graph/log_capture.h"

#include "base/debug.h"

#include <cstdio>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace bv {

namespace {

// The capture in scope on this thread. A plain pointer, constant
// initialized, so no thread-local initialization call is involved.
thread_local constinit LogCapture *t_current = nullptr;
// How many library calls are under way on this thread.
thread_local constinit int t_library_calls = 0;

} // namespace

void LogCapture::append(const char *fmt, va_list args) {
  if (text_.size() >= kLogSize - 1)
    return;
  // Most messages fit the stack buffer; a longer one is formatted again
  // into a buffer of its size.
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  const int len = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (len <= 0)
    return;
  const std::size_t room = kLogSize - 1 - text_.size();
  const std::size_t keep =
      static_cast<std::size_t>(len) < room ? static_cast<std::size_t>(len) : room;
  if (static_cast<std::size_t>(len) < sizeof small) {
    text_.append(small, keep);
    return;
  }
  std::vector<char> big(static_cast<std::size_t>(len) + 1);
  va_copy(copy, args);
  std::vsnprintf(big.data(), big.size(), fmt, copy);
  va_end(copy);
  text_.append(big.data(), keep);
}

LogCapture::Scope::Scope(LogCapture &capture) : previous_(t_current) {
  // Installing the handler again is harmless; FFmpeg's log level is left
  // as the host set it.
  av_log_set_callback(log_cb);
  t_current = &capture;
}

LogCapture::Scope::~Scope() { t_current = previous_; }

LogCapture *current_capture() { return t_current; }

LibraryCall::LibraryCall() {
  av_log_set_callback(log_cb);
  ++t_library_calls;
}

LibraryCall::~LibraryCall() { --t_library_calls; }

void log_cb(void *ctx, int level, const char *fmt, va_list args) noexcept {
  LogCapture *capture = t_current;
  if (!capture) {
    // The library's own objects report through its results; their
    // messages reach FFmpeg's handler only with the debug switch on.
    if (t_library_calls == 0 || debug_enabled())
      av_log_default_callback(ctx, level, fmt, args);
    return;
  }
  // The low byte is the level, the bits above it carry colour hints.
  if (level >= 0 && (level & 0xff) > AV_LOG_INFO)
    return;
  // Called from FFmpeg's C frames: nothing may be thrown through them. A
  // message that cannot be kept (no memory for it) is dropped; the failure
  // that follows it, if any, is reported by its own result.
  try {
    capture->append(fmt, args);
  } catch (...) {
  }
}

} // namespace bv
