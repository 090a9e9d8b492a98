/*
 * Builds Error values. Both fail() overloads and wrap() format through make(), the one place that
 * cuts the text and echoes it in debug mode; the cancelled and oom errors are built directly and
 * so leave no trace.
 */
#include "base/error.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/error.h>
}

#include "base/debug.h"

namespace bv {

const std::string &Status::message() const {
  // A success holds no Error, so the returned reference needs a string that outlives the call.
  static const std::string empty;
  return error_ ? error_->message : empty;
}

namespace {

Error make(ErrorKind kind, const char *fmt, va_list ap) {
  char text[kErrSize];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (debug_enabled())
    std::fprintf(stderr, "[BV] %s\n", text);
  return Error{text, kind};
}

} // namespace

const char *error_kind_name(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::Cancelled: return "cancelled";
  case ErrorKind::NotFound: return "not found";
  case ErrorKind::Unsupported: return "unsupported";
  case ErrorKind::OutOfMemory: return "out of memory";
  case ErrorKind::Io: return "io";
  case ErrorKind::InvalidOptions: return "invalid options";
  // Leaves the switch for the return below, which also covers a value outside the enum.
  case ErrorKind::Internal: break;
  }
  return "internal";
}

Error fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Error e = make(ErrorKind::Internal, fmt, ap);
  va_end(ap);
  return e;
}

Error fail(ErrorKind kind, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Error e = make(kind, fmt, ap);
  va_end(ap);
  return e;
}

Error cancelled_error() { return Error{"cancelled", ErrorKind::Cancelled}; }

Error oom_error() { return Error{"oom", ErrorKind::OutOfMemory}; }

Error wrap(const Error &cause, const char *fmt, ...) {
  if (cause.kind == ErrorKind::Cancelled)
    return cause;
  va_list ap;
  va_start(ap, fmt);
  Error e = make(cause.kind, fmt, ap);
  va_end(ap);
  return e;
}

std::string av_err_text(int code) {
  char text[64] = {};
  // The result can be ignored: for an unknown code av_strerror still writes a generic text.
  av_strerror(code, text, sizeof text);
  return text;
}

} // namespace bv
