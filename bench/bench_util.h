// Helpers the benchmark programs share: a steady clock, running a piece of
// work in a child process of its own so that its wall time and peak
// resident memory are its own, running shell commands, and making the
// long inputs with the ffmpeg tool.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

namespace bvbench {

// Seconds on the steady clock; only differences mean anything.
inline double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// What a child process cost: wall time from fork to exit, and its peak
// resident memory (wait4's ru_maxrss, in KiB).
struct ChildCost {
  double seconds = 0;
  long rss_kib = 0;
};

// The best of several runs: the shortest time and the largest peak memory.
struct BestOf {
  double seconds = 1e9;
  long rss_kib = 0;
  void add(const ChildCost &c) {
    seconds = std::min(seconds, c.seconds);
    rss_kib = std::max(rss_kib, c.rss_kib);
  }
};

namespace detail {

inline pid_t fork_or_exit() {
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  return pid;
}

// Waits for the child pid forked at t0 and returns what it cost. A child
// that did not exit with 0, or whose payload did not arrive whole, ends the
// program: a figure from a failed run would mean nothing.
inline ChildCost wait_child(pid_t pid, double t0, bool payload_ok) {
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  ChildCost c;
  c.seconds = now() - t0;
  c.rss_kib = ru.ru_maxrss;
  if (!payload_ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (status %d)\n", status);
    std::exit(1);
  }
  return c;
}

} // namespace detail

// Runs fn() in a child process, whose exit status is fn's return value
// (fn may also exec another program), timed from fork to exit.
template <class F> ChildCost in_child(F fn) {
  const double t0 = now();
  const pid_t pid = detail::fork_or_exit();
  if (pid == 0)
    _exit(fn());
  return detail::wait_child(pid, t0, true);
}

// Runs fn(&value) in a child process, timed from fork to exit. When fn
// returns 0 the child sends the value it filled in back through a pipe,
// into *payload; any other return is the child's exit status.
template <class T, class F> ChildCost in_child(F fn, T *payload) {
  static_assert(std::is_trivially_copyable_v<T>, "the payload is sent as raw bytes");
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const double t0 = now();
  const pid_t pid = detail::fork_or_exit();
  if (pid == 0) {
    close(fds[0]);
    T value{};
    const int rc = fn(&value);
    if (rc != 0)
      _exit(rc);
    const ssize_t n = write(fds[1], &value, sizeof value);
    _exit(n == static_cast<ssize_t>(sizeof value) ? 0 : 1);
  }
  close(fds[1]);
  // Read before waiting, so that a payload larger than the pipe's buffer
  // cannot leave the child blocked in write; the read ends at the child's
  // exit at the latest, when the pipe's last write end closes.
  T value{};
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = read(fds[0], reinterpret_cast<char *>(&value) + got, sizeof value - got);
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  const ChildCost c = detail::wait_child(pid, t0, got == sizeof value);
  *payload = value;
  return c;
}

// Runs cmd through the shell and returns its wall time; a failing command
// ends the program.
inline double timed_system(const std::string &cmd) {
  const double t0 = now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return now() - t0;
}

// Runs cmd through the shell with its standard output read into *out, when
// out is given, and thrown away otherwise. Returns pclose's status, or -1
// when the command cannot be started.
inline int run_capture(const std::string &cmd, std::string *out = nullptr) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    text.append(buf, n);
  if (out)
    *out = text;
  return pclose(p);
}

// The file's size in bytes, or -1 when it is not there.
inline long long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Runs cmd, which makes path; a failure ends the program.
inline void make_or_exit(const std::string &cmd, const std::string &path) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot make %s\n", path.c_str());
    std::exit(1);
  }
}

// An ffmpeg command, without its output arguments, for a stereo 44.1 kHz
// signal of the given length: a 220 Hz and a 331 Hz tone, one per channel,
// passed as a pair through tone_filter (empty, or filters starting with a
// comma), over pink noise; a signal lossy codecs cannot make trivially
// small.
inline std::string tones_over_noise(int seconds, const std::string &tone_filter = "") {
  const std::string d = std::to_string(seconds);
  return "ffmpeg -nostdin -loglevel error -y"
         " -f lavfi -i sine=f=220:r=44100:d=" +
         d + " -f lavfi -i sine=f=331:r=44100:d=" + d +
         " -f lavfi -i anoisesrc=c=pink:a=0.05:r=44100:d=" + d +
         " -filter_complex \"[0][1]amerge=inputs=2" + tone_filter +
         "[t];[2]pan=stereo|c0=c0|c1=c0[n];[t][n]amix=inputs=2:normalize=0\"";
}

// Makes path by running cmd with the output file appended, unless a
// non-empty file is there from an earlier run. The command writes to a
// temporary name beside path and moves the file into place only once
// done, so that an interrupted run leaves nothing to be taken for the
// input.
inline void make_cached(const std::string &cmd, const std::string &path) {
  if (file_size(path) > 0)
    return;
  std::printf("making %s\n", path.c_str());
  std::fflush(stdout);
  make_or_exit(cmd + " '" + path + ".part' && mv '" + path + ".part' '" + path + "'", path);
}

// The value after "key" in loudnorm's JSON summary (the last one in text),
// or "0" when the key is absent.
inline std::string loudnorm_field(const std::string &text, const std::string &key) {
  std::size_t p = text.rfind("\"" + key + "\"");
  if (p == std::string::npos)
    return "0";
  p = text.find(':', p);
  const std::size_t q = text.find('"', p);
  const std::size_t r = text.find('"', q + 1);
  return text.substr(q + 1, r - q - 1);
}

// The two-pass normalization a script would run with the ffmpeg tool, at
// -14 LUFS: the first pass's JSON summary, read from its standard error,
// sets the second (linear) pass's measured values, which encodes in into
// out as aac at 192 kb/s. Returns the wall time of both passes; a failing
// pass ends the program.
inline double ffmpeg_two_pass(const std::string &in, const std::string &out) {
  const double t0 = now();
  std::string log;
  if (run_capture("ffmpeg -nostdin -hide_banner -nostats -i '" + in +
                      "' -af loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json -f null - 2>&1",
                  &log) != 0) {
    std::fprintf(stderr, "ffmpeg first pass failed on %s\n", in.c_str());
    std::exit(1);
  }
  const std::string second =
      "loudnorm=I=-14:TP=-1.5:LRA=11:measured_I=" + loudnorm_field(log, "input_i") +
      ":measured_TP=" + loudnorm_field(log, "input_tp") +
      ":measured_LRA=" + loudnorm_field(log, "input_lra") +
      ":measured_thresh=" + loudnorm_field(log, "input_thresh") +
      ":offset=" + loudnorm_field(log, "target_offset") + ":linear=true";
  if (run_capture("ffmpeg -nostdin -loglevel error -y -i '" + in + "' -af " + second +
                  " -c:a aac -b:a 192k '" + out + "'") != 0) {
    std::fprintf(stderr, "ffmpeg second pass failed on %s\n", in.c_str());
    std::exit(1);
  }
  return now() - t0;
}

} // namespace bvbench
