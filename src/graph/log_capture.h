// Capture of FFmpeg's log text while a graph is built, run and released.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace bv {

inline constexpr std::size_t kLogSize = 1048576;

// Zero-initialized static storage (constinit: no dynamic initialization, so
// other files reach them without a thread-local init call).
extern thread_local constinit char t_logbuf[kLogSize];
extern thread_local constinit uint64_t t_logpos;
extern char g_logbuf[kLogSize];
extern uint64_t g_logpos;

// FFmpeg log handler: appends the formatted message to this thread's
// buffer, cut at its end, when the message's level is within the log level
// in force.
void log_cb(void *ctx, int level, const char *fmt, va_list args);

// Empties this thread's buffer, sets FFmpeg's log level to info and
// installs log_cb.
void capture_start();

// Installs no log handler at all and copies this thread's text into
// g_logbuf/g_logpos.
void capture_end();

} // namespace bv
