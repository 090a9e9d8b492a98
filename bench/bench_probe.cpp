// Probe benchmark: a 10-minute 44.1 kHz stereo wav probed with
// bv::core::probe (decoded block by block into the ebur128 and astats
// measurement, report) against
// `ffmpeg -nostats -i FILE -af ebur128=peak=true,astats=metadata=0 -f null -`
// on the same file. Every run is a child process of its own, so that its
// peak resident memory is its own.
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_util.h"
#include "core/brevane_core.h"
#include "core/report_json.h"

namespace {

constexpr int kRuns = 3;
constexpr int kSeconds = 600;

struct Run {
  bvbench::ChildCost cost;
  double pcm_bytes = 0;
};

// The child probes and writes the report as JSON, as the exported call
// does, and sends back the decoded PCM size in bytes, from the report.
Run probe_once(const std::string &path) {
  Run r;
  r.cost = bvbench::in_child(
      [&](double *pcm_bytes) {
        const bv::Result<bv::core::ProbeReport> rep = bv::core::probe(path);
        if (!rep.ok()) {
          std::fprintf(stderr, "probe: %s\n", rep.message().c_str());
          return 1;
        }
        if (!bv::core::to_json(rep.value())) {
          std::fprintf(stderr, "probe: the report is not valid JSON\n");
          return 1;
        }
        *pcm_bytes = rep->duration_s * rep->sample_rate * rep->channels * sizeof(float);
        return 0;
      },
      &r.pcm_bytes);
  return r;
}

bvbench::ChildCost ffmpeg_once(const std::string &path) {
  return bvbench::in_child([&] {
    // The filters' summaries go to standard error, like the library's
    // measurement they are formatted but not looked at.
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", path.c_str(), "-af",
           "ebur128=peak=true,astats=metadata=0", "-f", "null", "-", static_cast<char *>(nullptr));
    return 127;
  });
}

void make(const std::string &path) {
  bvbench::make_cached(bvbench::tones_over_noise(kSeconds) + " -c:a pcm_s16le -f wav", path);
}

} // namespace

int main() {
  const std::string dir = "/tmp/bv_bench_probe";
  mkdir(dir.c_str(), 0755);
  const std::string wav = dir + "/ten_minutes.wav";
  make(wav);
  std::printf("best of %d runs each, every run in its own process\n", kRuns);

  bvbench::BestOf ours, theirs;
  double pcm_bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    const Run a = probe_once(wav);
    ours.add(a.cost);
    theirs.add(ffmpeg_once(wav));
    pcm_bytes = a.pcm_bytes;
  }
  const double pcm_mib = pcm_bytes / 1048576.0;
  const double rss_mib = ours.rss_kib / 1024.0;
  // Probe streams: its memory does not depend on the input's length.
  const double limit_mib = 64;
  const double ratio = ours.seconds / theirs.seconds;
  const bool ok = ratio <= 1.1 && rss_mib <= limit_mib;
  std::printf("probe of a 10-minute 44.1 kHz stereo wav (%.1f MiB of PCM)\n", pcm_mib);
  std::printf("  time: probe %.3f s, ffmpeg %.3f s, ratio %.2f (target <= 1.10)\n", ours.seconds,
              theirs.seconds, ratio);
  std::printf("  peak RSS: %.1f MiB, %.2f x PCM; limit %.0f MiB (ffmpeg itself: %.1f MiB)\n",
              rss_mib, rss_mib / pcm_mib, limit_mib, theirs.rss_kib / 1024.0);
  std::printf("  %s\n", ok ? "targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
