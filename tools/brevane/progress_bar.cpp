#include "progress_bar.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace bv::cli {

namespace {

std::atomic<bool> g_cancel{false};
std::atomic<bool> g_signalled{false};
std::atomic<int> g_output_error{0};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_cancel_signal(int) {
  g_signalled.store(true);
  g_cancel.store(true);
}

void write_all(const std::string &s) {
  const char *p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0)
      return; // a bar that cannot be shown is not worth failing over
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

int terminal_columns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return 80;
}

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
void cut_utf8(std::string *s, std::size_t n) {
  if (s->size() <= n)
    return;
  while (n > 0 && (static_cast<unsigned char>((*s)[n]) & 0xC0) == 0x80)
    --n;
  s->resize(n);
}

} // namespace

void install_cancel_handlers() {
  struct sigaction sa = {};
  sa.sa_handler = on_cancel_signal;
  sigemptyset(&sa.sa_mask);
  // Restarted system calls: the library never sees EINTR from a cancel.
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool cancel_requested() { return g_cancel.load(); }

void note_output_lost(int error) {
  int none = 0;
  g_output_error.compare_exchange_strong(none, error != 0 ? error : EIO);
  // A reader that went away reads nothing more: stop, as SIGPIPE would
  // have. A full disk or a closed descriptor is said as the command ends.
  if (error == EPIPE)
    g_cancel.store(true);
}

int output_lost() { return g_output_error.load(); }

bool cancelled_by_signal() { return g_signalled.load(); }

std::string clock_text(double seconds) {
  if (!(seconds >= 0) || seconds > 359999)
    seconds = 0;
  const long s = std::lround(std::floor(seconds));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

ProgressBar::ProgressBar(bool draw, bool batch)
    : draw_(draw), batch_(batch), start_(Clock::now()), last_draw_(start_) {}

std::string ProgressBar::line(const bv::core::ProgressInfo &info, double elapsed_s) const {
  const double f = std::clamp(info.fraction, 0.0, 1.0);
  constexpr int kWidth = 24;
  const int filled = static_cast<int>(f * kWidth + 0.5);
  std::string bar(kWidth + 2, '.');
  bar.front() = '[';
  bar.back() = ']';
  std::fill_n(bar.begin() + 1, filled, '#');
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(f * 100));
  // The estimate needs a little progress to mean anything: a second of
  // work, or a tenth of it done (a short call may reach that sooner).
  const bool estimate = f >= 0.1 || (f >= 0.01 && elapsed_s >= 1);
  // Rounded, not cut: "0:00 left" only in the last half second.
  const std::string rest =
      estimate ? clock_text(std::round(elapsed_s * (1 - f) / f)) + " left" : "--:-- left";
  std::string out = std::string(pct) + " " + bar + " " + bv::core::stage_name(info.stage) + "  " +
                    clock_text(elapsed_s) + " elapsed, " + rest;
  if (batch_) {
    out = std::to_string(info.files_done) + "/" + std::to_string(info.file_count) + " " + out;
    if (!info.file.empty())
      out += "  " + std::string(info.file);
  }
  cut_utf8(&out, static_cast<std::size_t>(terminal_columns() - 1));
  return out;
}

bool ProgressBar::update(const bv::core::ProgressInfo &info) {
  if (cancel_requested())
    return false;
  std::lock_guard<std::mutex> lock(mu_);
  const bool new_step = info.stage != last_stage_ || info.file_index != last_file_ || !told_;
  if (verbose_ && new_step) {
    told_ = true;
    std::string what = bv::core::stage_name(info.stage);
    if (batch_ && !info.file.empty())
      what = std::string(info.file) + ": " + what;
    if (shown_)
      write_all("\r\033[K");
    shown_ = false;
    write_all("brevane: " + what + "\n");
  }
  if (!draw_) {
    last_stage_ = info.stage;
    last_file_ = info.file_index;
    return true;
  }
  const Clock::time_point now = Clock::now();
  // Redraw on a new stage or file at once, otherwise at most ten times a
  // second: the core may report far more often than a terminal can show.
  const bool changed = !shown_ || info.stage != last_stage_ || info.file_index != last_file_;
  if (!changed && now - last_draw_ < std::chrono::milliseconds(100))
    return true;
  last_draw_ = now;
  last_stage_ = info.stage;
  last_file_ = info.file_index;
  shown_ = true;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  write_all("\r\033[K" + line(info, elapsed));
  return true;
}

void ProgressBar::clear() {
  if (shown_)
    write_all("\r\033[K");
  shown_ = false;
}

void ProgressBar::print(const std::string &text) {
  std::lock_guard<std::mutex> lock(mu_);
  clear();
  if (std::fputs((text + "\n").c_str(), stdout) < 0 || std::fflush(stdout) != 0)
    note_output_lost(errno);
}

} // namespace bv::cli
