// Capture of FFmpeg's log text while a filter graph is built, run and
// released.
//
// FFmpeg has one process-wide log handler. The library installs its own
// handler (log_cb) whenever a capture or a library call starts and never
// takes it away: a message logged on a thread that has a capture in scope
// goes into that capture; a message of the library's own work is dropped;
// every other message goes to FFmpeg's default handler, which prints it at
// the log level the host chose. FFmpeg's log level is never changed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace bv {

// The most text one capture keeps; a message running past it is cut and
// later ones are dropped.
inline constexpr std::size_t kLogSize = 1048576;

// The text of one capture: messages at FFmpeg's info level or more
// important, formatted as FFmpeg's default handler would print them without
// its "[name @ address]" prefix, at most kLogSize - 1 bytes.
class LogCapture {
public:
  LogCapture() = default;
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::string &text() const { return text_; }
  std::string take() { return std::move(text_); }
  void append(const char *fmt, va_list args);

  // While a Scope lives, this thread's FFmpeg messages go into the capture.
  // Scopes nest: destruction puts back the capture that was in scope before.
  class Scope {
  public:
    explicit Scope(LogCapture &capture);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

  private:
    LogCapture *previous_;
  };

private:
  std::string text_;
};

// Marks the calling thread as working for the library (a probe, an enhance,
// a batch file) while it lives. FFmpeg messages of that thread that no
// capture takes come from the library's own FFmpeg objects: they are dropped
// (with the debug switch on, FFmpeg's default handler prints them), so the
// library does not write to the host's log. Messages of other threads go to
// FFmpeg's default handler as usual.
class LibraryCall {
public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall &) = delete;
  LibraryCall &operator=(const LibraryCall &) = delete;
};

// The capture in scope on this thread, or nullptr.
LogCapture *current_capture();

// FFmpeg log handler: a message at info level or more important goes into
// the calling thread's capture; without a capture in scope the message goes
// to av_log_default_callback, unless the thread is in a library call.
void log_cb(void *ctx, int level, const char *fmt, va_list args) noexcept;

} // namespace bv
