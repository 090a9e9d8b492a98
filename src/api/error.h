// Process-wide error text and debug output.
#pragma once

#include <cstddef>

namespace bv {

inline constexpr std::size_t kErrSize = 1024;

// The error text: empty, or the message of the last failure.
extern char g_err[kErrSize];

// Formats a message like printf (cut to 1023 bytes) and records it as the
// error text. The arguments may include g_err itself. With BV_DEBUG present
// the message is echoed to standard error as "[BV] <message>".
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Empties the error text.
void clear_err();

// True while the environment variable BV_DEBUG is present (any value).
bool debug_enabled();

// Writes "[BV] " and the formatted text to standard error when BV_DEBUG is
// present. The text carries its own line break.
void debug_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// FFmpeg's text for an error code, as av_strerror gives it.
struct AvErrText {
  char text[64];
};
AvErrText av_err_text(int code);

} // namespace bv
