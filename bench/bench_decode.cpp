// Decode benchmark: a 10-minute 44.1 kHz stereo wav and a 10-minute m4a,
// each decoded whole with decode_open/decode_all, against
// `ffmpeg -nostats -i FILE -f null -` on the same file. Every run is a
// child process of its own, so that its peak resident memory is its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/error.h"
#include "media/decoder.h"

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
  int64_t frames = 0;
  int channels = 0;
};

// Runs fn in a child process, timed from fork to exit. fn writes the
// decoded sample-frame count and channel count into the pipe given.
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
  int64_t info[2] = {0, 0};
  if (read(fds[0], info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    r.frames = info[0];
    r.channels = static_cast<int>(info[1]);
  }
  close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (status %d)\n", status);
    std::exit(1);
  }
  return r;
}

Run decode_once(const std::string &path) {
  return in_child([&](int out) {
    bv::Decoder d;
    if (bv::decode_open(&d, path.c_str()) != 0) {
      std::fprintf(stderr, "%s\n", bv::g_err);
      return 1;
    }
    int16_t *samples = nullptr;
    int64_t frames = 0;
    if (bv::decode_all(&d, &samples, &frames) != 0) {
      std::fprintf(stderr, "%s\n", bv::g_err);
      bv::decode_release(&d);
      return 1;
    }
    const int64_t info[2] = {frames, d.channels};
    bv::decode_release(&d);
    std::free(samples);
    return write(out, info, sizeof info) == static_cast<ssize_t>(sizeof info) ? 0 : 1;
  });
}

Run ffmpeg_once(const std::string &path) {
  return in_child([&](int) {
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-i",
           path.c_str(), "-f", "null", "-", static_cast<char *>(nullptr));
    return 127;
  });
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

void make(const std::string &path, const std::string &codec) {
  if (exists(path))
    return;
  const std::string d = std::to_string(kSeconds);
  // Two tones, one per channel, with pink noise: a signal that lossy
  // codecs cannot make trivially small.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y"
                          " -f lavfi -i sine=f=220:r=44100:d=" +
                          d + " -f lavfi -i sine=f=331:r=44100:d=" + d +
                          " -f lavfi -i anoisesrc=c=pink:a=0.05:r=44100:d=" + d +
                          " -filter_complex \"[0][1]amerge=inputs=2[t];"
                          "[2]pan=stereo|c0=c0|c1=c0[n];[t][n]amix=inputs=2:normalize=0\" " +
                          codec + " '" + path + ".part' && mv '" + path + ".part' '" + path + "'";
  std::printf("making %s\n", path.c_str());
  std::fflush(stdout);
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot make %s\n", path.c_str());
    std::exit(1);
  }
}

// Returns true when both targets are met.
bool bench(const char *label, const std::string &path) {
  double ours = 1e9, theirs = 1e9;
  long rss = 0, ff_rss = 0;
  int64_t frames = 0;
  int channels = 0;
  for (int i = 0; i < kRuns; ++i) {
    const Run a = decode_once(path);
    const Run b = ffmpeg_once(path);
    ours = std::min(ours, a.seconds);
    theirs = std::min(theirs, b.seconds);
    rss = std::max(rss, a.rss_kib);
    ff_rss = std::max(ff_rss, b.rss_kib);
    frames = a.frames;
    channels = a.channels;
  }
  const double pcm_mib = static_cast<double>(frames) * channels * 2 / 1048576.0;
  const double rss_mib = rss / 1024.0;
  const double limit_mib = 1.2 * pcm_mib + 64;
  const double ratio = ours / theirs;
  const bool ok = ratio <= 1.2 && rss_mib <= limit_mib;
  std::printf("%s: %lld sample frames x %d channels\n", label, static_cast<long long>(frames),
              channels);
  std::printf("  time: decode %.3f s, ffmpeg %.3f s, ratio %.2f (target <= 1.20)\n", ours, theirs,
              ratio);
  std::printf("  peak RSS: %.1f MiB for %.1f MiB of PCM, %.2f x PCM; limit 1.2 x PCM + 64 = %.1f "
              "MiB (ffmpeg itself: %.1f MiB)\n",
              rss_mib, pcm_mib, rss_mib / pcm_mib, limit_mib, ff_rss / 1024.0);
  std::printf("  %s\n", ok ? "targets met" : "TARGET MISSED");
  return ok;
}

} // namespace

int main() {
  const std::string dir = "/tmp/bv_bench_decode";
  mkdir(dir.c_str(), 0755);
  const std::string wav = dir + "/ten_minutes.wav", m4a = dir + "/ten_minutes.m4a";
  make(wav, "-c:a pcm_s16le -f wav");
  make(m4a, "-c:a aac -b:a 192k -f ipod");
  std::printf("best of %d runs each, every run in its own process\n", kRuns);
  bool ok = bench("wav (pcm_s16le)", wav);
  ok = bench("m4a (aac)", m4a) && ok;
  return ok ? 0 : 1;
}
