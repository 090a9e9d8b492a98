#include "graph/log_capture.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

namespace bv {

thread_local constinit char t_logbuf[kLogSize] = {};
thread_local constinit uint64_t t_logpos = 0;
char g_logbuf[kLogSize];
uint64_t g_logpos;

void log_cb(void *, int level, const char *fmt, va_list args) {
  // Keep only what FFmpeg's own handler would print at the level in force:
  // the low byte is the level, the bits above it carry colour hints.
  if (level >= 0 && (level & 0xff) > av_log_get_level())
    return;
  if (t_logpos > kLogSize - 2)
    return;
  const std::size_t room = kLogSize - t_logpos;
  const int len = std::vsnprintf(t_logbuf + t_logpos, room, fmt, args);
  if (len <= 0)
    return;
  t_logpos += static_cast<std::size_t>(len) < room ? static_cast<std::size_t>(len) : room - 1;
}

void capture_start() {
  t_logpos = 0;
  t_logbuf[0] = '\0';
  av_log_set_level(AV_LOG_INFO);
  av_log_set_callback(log_cb);
}

void capture_end() {
  av_log_set_callback(nullptr);
  g_logpos = t_logpos;
  std::memcpy(g_logbuf, t_logbuf, t_logpos + 1);
}

} // namespace bv
