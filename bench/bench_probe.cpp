// Probe benchmark: a 10-minute 44.1 kHz stereo wav probed whole (decode,
// ebur128 and astats measurement, report) against
// `ffmpeg -nostats -i FILE -af ebur128=peak=true,astats=metadata=0 -f null -`
// on the same file. Every run is a child process of its own, so that its
// peak resident memory is its own.
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <yyjson.h>

#include "api/entry.h"
#include "bench_util.h"

namespace {

constexpr int kRuns = 3;
constexpr int kSeconds = 600;

struct Run {
  bvbench::ChildCost cost;
  double pcm_bytes = 0;
};

// The child sends back the decoded PCM size in bytes, from the report.
Run probe_once(const std::string &path) {
  Run r;
  r.cost = bvbench::in_child(
      [&](double *pcm_bytes) {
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
        *pcm_bytes = duration * rate * channels * 2;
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
  const double limit_mib = 1.3 * pcm_mib + 64;
  const double ratio = ours.seconds / theirs.seconds;
  const bool ok = ratio <= 1.1 && rss_mib <= limit_mib;
  std::printf("probe of a 10-minute 44.1 kHz stereo wav (%.1f MiB of PCM)\n", pcm_mib);
  std::printf("  time: probe %.3f s, ffmpeg %.3f s, ratio %.2f (target <= 1.10)\n", ours.seconds,
              theirs.seconds, ratio);
  std::printf("  peak RSS: %.1f MiB, %.2f x PCM; limit 1.3 x PCM + 64 = %.1f MiB (ffmpeg itself: "
              "%.1f MiB)\n",
              rss_mib, rss_mib / pcm_mib, limit_mib, theirs.rss_kib / 1024.0);
  std::printf("  %s\n", ok ? "targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
