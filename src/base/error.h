// Failures as values: an operation returns a Status (or a Result holding its
// value) instead of writing a process-wide error text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace bv {

// Messages are cut to this many bytes, terminator included.
inline constexpr std::size_t kErrSize = 1024;

// What kind of failure an Error is, for callers that act on it (a host
// that maps it to an error code, a loop that stops on a cancel). Wrapping a
// failure in a longer message keeps its kind.
enum class ErrorKind {
  Internal,       // anything not listed below
  Cancelled,      // the caller asked to stop
  NotFound,       // an input that does not exist or is not a file
  Unsupported,    // a format, codec, layout or rate the library cannot handle
  OutOfMemory,    // an allocation failed
  Io,             // the operating system refused a read or a write
  InvalidOptions, // an options document or argument out of range
};

// "internal", "cancelled", "not found", "unsupported", "out of memory",
// "io", "invalid options".
const char *error_kind_name(ErrorKind kind);

// What went wrong, in the words the caller reports.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;
};

// Success, or the Error that stopped an operation.
class [[nodiscard]] Status {
public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {} // NOLINT: an Error converts to a failed Status

  bool ok() const { return !error_; }
  // The failure's message; "" for success.
  const std::string &message() const;
  const Error &error() const { return *error_; }

private:
  std::optional<Error> error_;
};

// A value, or the Error that kept an operation from making it.
template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : value_(std::move(value)) {} // NOLINT
  Result(Error e) : error_(std::move(e)) {}     // NOLINT
  // Only from a failed Status: a success has no value to hold, and
  // becomes an internal error rather than an empty result.
  Result(Status s) // NOLINT
      : error_(s.ok() ? Error{"internal error: no value", ErrorKind::Internal} : s.error()) {}

  bool ok() const { return value_.has_value(); }
  T &value() { return *value_; }
  const T &value() const { return *value_; }
  T *operator->() { return &*value_; }
  const T *operator->() const { return &*value_; }
  T &operator*() { return *value_; }
  const T &operator*() const { return *value_; }
  const Error &error() const { return *error_; }
  const std::string &message() const { return error_->message; }
  Status status() const { return ok() ? Status() : Status(*error_); }

private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

// Formats a message like printf, cut to kErrSize - 1 bytes. With the debug
// switch on, the message is echoed to standard error as "[BV] <message>".
// The kind is Internal.
Error fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same with the failure's kind.
Error fail(ErrorKind kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// "cancelled", of kind Cancelled: what a call reports when its caller
// stopped it.
Error cancelled_error();
// "oom", of kind OutOfMemory.
Error oom_error();

// The cause's message after the prefix made from fmt (e.g. "filter chain
// failed: %s" with the cause's text as the argument), keeping the cause's
// kind. A cancel is not wrapped: it stays exactly "cancelled".
Error wrap(const Error &cause, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// FFmpeg's text for an error code, as av_strerror gives it.
std::string av_err_text(int code);

} // namespace bv

// Returns from the enclosing function when the expression's Status failed.
#define BV_TRY(expr)                                                                               \
  do {                                                                                             \
    if (::bv::Status bv_try_status_ = (expr); !bv_try_status_.ok())                                \
      return bv_try_status_.error();                                                               \
  } while (0)
