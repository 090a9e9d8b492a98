// Probe benchmark: a 10-minute 44.1 kHz stereo wav probed whole (decode,
// ebur128 and astats measurement, report) against
// `ffmpeg -nostats -i FILE -af ebur128=peak=true,astats=metadata=0 -f null -`
// on the same file. Every run is a child process of its own, so that its
// peak resident memory is its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <yyjson.h>

#include "api/entry.h"

namespace {

constexpr int kRuns = 3;
constexpr int kSeconds = 600;

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Run {
  double seconds = 0;
  long rss_kib = 0;
  double pcm_bytes = 0;
};

// Runs fn in a child process, timed from fork to exit. fn may write the
// decoded PCM size in bytes into the pipe given.
template <class F> Run in_child(F fn) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const double t0 = now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(fn(fds[1]));
  }
  close(fds[1]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = now() - t0;
  r.rss_kib = ru.ru_maxrss;
  double bytes = 0;
  if (read(fds[0], &bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes))
    r.pcm_bytes = bytes;
  close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (status %d)\n", status);
    std::exit(1);
  }
  return r;
}

Run probe_once(const std::string &path) {
  return in_child([&](int out) {
    const char *json = nullptr;
    if (bv::op_probe(path.c_str(), &json) != 0) {
      std::fprintf(stderr, "probe: %s\n", bv::last_error());
      return 1;
    }
    yyjson_doc *doc = yyjson_read(json, std::char_traits<char>::length(json), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    const double duration = yyjson_get_num(yyjson_obj_get(root, "duration_s"));
    const double rate = yyjson_get_num(yyjson_obj_get(root, "sample_rate"));
    const double channels = yyjson_get_num(yyjson_obj_get(root, "channels"));
    yyjson_doc_free(doc);
    const double bytes = duration * rate * channels * 2;
    return write(out, &bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) ? 0 : 1;
  });
}

Run ffmpeg_once(const std::string &path) {
  return in_child([&](int) {
    // The filters' summaries go to standard error, like the library's
    // measurement they are formatted but not looked at.
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", path.c_str(), "-af",
           "ebur128=peak=true,astats=metadata=0", "-f", "null", "-", static_cast<char *>(nullptr));
    return 127;
  });
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

void make(const std::string &path) {
  if (exists(path))
    return;
  const std::string d = std::to_string(kSeconds);
  // Two tones, one per channel, with pink noise.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y"
                          " -f lavfi -i sine=f=220:r=44100:d=" +
                          d + " -f lavfi -i sine=f=331:r=44100:d=" + d +
                          " -f lavfi -i anoisesrc=c=pink:a=0.05:r=44100:d=" + d +
                          " -filter_complex \"[0][1]amerge=inputs=2[t];"
                          "[2]pan=stereo|c0=c0|c1=c0[n];[t][n]amix=inputs=2:normalize=0\" "
                          "-c:a pcm_s16le -f wav '" +
                          path + ".part' && mv '" + path + ".part' '" + path + "'";
  std::printf("making %s\n", path.c_str());
  std::fflush(stdout);
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot make %s\n", path.c_str());
    std::exit(1);
  }
}

} // namespace

int main() {
  const std::string dir = "/tmp/bv_bench_probe";
  mkdir(dir.c_str(), 0755);
  const std::string wav = dir + "/ten_minutes.wav";
  make(wav);
  std::printf("best of %d runs each, every run in its own process\n", kRuns);

  double ours = 1e9, theirs = 1e9, pcm_bytes = 0;
  long rss = 0, ff_rss = 0;
  for (int i = 0; i < kRuns; ++i) {
    const Run a = probe_once(wav);
    const Run b = ffmpeg_once(wav);
    ours = std::min(ours, a.seconds);
    theirs = std::min(theirs, b.seconds);
    rss = std::max(rss, a.rss_kib);
    ff_rss = std::max(ff_rss, b.rss_kib);
    pcm_bytes = a.pcm_bytes;
  }
  const double pcm_mib = pcm_bytes / 1048576.0;
  const double rss_mib = rss / 1024.0;
  const double limit_mib = 1.3 * pcm_mib + 64;
  const double ratio = ours / theirs;
  const bool ok = ratio <= 1.1 && rss_mib <= limit_mib;
  std::printf("probe of a 10-minute 44.1 kHz stereo wav (%.1f MiB of PCM)\n", pcm_mib);
  std::printf("  time: probe %.3f s, ffmpeg %.3f s, ratio %.2f (target <= 1.10)\n", ours, theirs,
              ratio);
  std::printf("  peak RSS: %.1f MiB, %.2f x PCM; limit 1.3 x PCM + 64 = %.1f MiB (ffmpeg itself: "
              "%.1f MiB)\n",
              rss_mib, rss_mib / pcm_mib, limit_mib, ff_rss / 1024.0);
  std::printf("  %s\n", ok ? "targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
