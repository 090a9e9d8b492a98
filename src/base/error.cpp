#include "base/error.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/error.h>
}

#include "base/debug.h"

namespace bv {

const std::string &Status::message() const {
  static const std::string empty;
  return error_ ? error_->message : empty;
}

Error fail(const char *fmt, ...) {
  char text[kErrSize];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (debug_enabled())
    std::fprintf(stderr, "[BV] %s\n", text);
  return Error{text};
}

std::string av_err_text(int code) {
  char text[64] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

} // namespace bv
