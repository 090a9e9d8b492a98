// Enhance benchmark: a 10-minute 44.1 kHz stereo wav to m4a with default
// options, against the hand-made two-run ffmpeg pipeline on the same file;
// then a batch of eight one-minute files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/entry.h"
#include "api/error.h"

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int sh(const std::string &cmd, std::string *out = nullptr) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    text.append(buf, n);
  if (out)
    *out = text;
  return pclose(p);
}

// Runs fn in a child process; returns its wall time, and its peak resident
// memory in KiB through *rss_kib.
template <class F> double in_child(F fn, long *rss_kib) {
  const double t0 = now();
  pid_t pid = fork();
  if (pid == 0)
    _exit(fn());
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  const double t = now() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (status %d)\n", status);
    std::exit(1);
  }
  *rss_kib = ru.ru_maxrss;
  return t;
}

// The number after "key" in loudnorm's JSON summary.
std::string field(const std::string &text, const std::string &key) {
  std::size_t p = text.rfind("\"" + key + "\"");
  if (p == std::string::npos)
    return "0";
  p = text.find(':', p);
  std::size_t q = text.find('"', p);
  std::size_t r = text.find('"', q + 1);
  return text.substr(q + 1, r - q - 1);
}

void make_input(const std::string &path, int seconds) {
  const std::string d = std::to_string(seconds);
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=f=220:r=44100:d=" + d +
      " -f lavfi -i sine=f=331:r=44100:d=" + d +
      " -f lavfi -i anoisesrc=c=pink:a=0.05:r=44100:d=" + d +
      " -filter_complex "
      "\"[0][1]amerge=inputs=2,tremolo=f=1.5:d=0.6[t];[2]pan=stereo|c0=c0|c1=c0[n];"
      "[t][n]amix=inputs=2:normalize=0\" -c:a pcm_s16le " +
      path;
  if (sh(cmd) != 0) {
    std::fprintf(stderr, "cannot make %s\n", path.c_str());
    std::exit(1);
  }
}

} // namespace

int main() {
  char dir_tmpl[] = "/tmp/bvbench.XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  const std::string in = dir + "/ten_min.wav";
  make_input(in, 600);
  const double pcm_mib = 600.0 * 44100 * 2 * 2 / 1048576.0;

  long rss = 0;
  const double t_lib = in_child(
      [&] {
        const char *json = nullptr;
        const std::string out = dir + "/lib.m4a";
        if (bv::op_enhance(in.c_str(), out.c_str(), nullptr, &json) != 0) {
          std::fprintf(stderr, "enhance: %s\n", bv::g_err);
          return 1;
        }
        std::printf("report: %s\n", json);
        std::fflush(stdout);
        return 0;
      },
      &rss);

  const double t0 = now();
  std::string log;
  sh("ffmpeg -nostdin -hide_banner -nostats -i " + in +
         " -af loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json -f null - 2>&1",
     &log);
  const std::string second = "loudnorm=I=-14:TP=-1.5:LRA=11:measured_I=" + field(log, "input_i") +
                             ":measured_TP=" + field(log, "input_tp") +
                             ":measured_LRA=" + field(log, "input_lra") +
                             ":measured_thresh=" + field(log, "input_thresh") +
                             ":offset=" + field(log, "target_offset") + ":linear=true";
  sh("ffmpeg -nostdin -loglevel error -y -i " + in + " -af " + second + " -c:a aac -b:a 192k " +
     dir + "/ff.m4a");
  const double t_ff = now() - t0;

  std::printf("enhance 10 min 44.1 kHz stereo wav -> m4a, default options\n");
  std::printf("  library %.2f s, ffmpeg two passes %.2f s, ratio %.3f (target <= 1.35)\n", t_lib,
              t_ff, t_lib / t_ff);
  std::printf("  peak RSS %.1f MiB = %.2f x PCM (%.1f MiB); limit 2.2 x PCM + 100 MiB = %.1f MiB\n",
              rss / 1024.0, rss / 1024.0 / pcm_mib, pcm_mib, 2.2 * pcm_mib + 100);

  // A batch of eight one-minute files.
  const std::string bdir = dir + "/batch_in";
  sh("mkdir -p " + bdir);
  make_input(bdir + "/one.wav", 60);
  for (int i = 2; i <= 8; ++i)
    sh("cp " + bdir + "/one.wav " + bdir + "/f" + std::to_string(i) + ".wav");
  const double t_batch = in_child(
      [&] {
        const char *json = nullptr;
        const std::string out = dir + "/batch_out";
        if (bv::op_batch(bdir.c_str(), out.c_str(), nullptr, &json) != 0) {
          std::fprintf(stderr, "batch: %s\n", bv::g_err);
          return 1;
        }
        return 0;
      },
      &rss);
  std::printf(
      "batch of 8 one-minute wav files -> wav: %.2f s (%.1f x real time), peak RSS %.1f MiB\n",
      t_batch, 480.0 / t_batch, rss / 1024.0);
  sh("rm -rf " + dir);
  return 0;
}
