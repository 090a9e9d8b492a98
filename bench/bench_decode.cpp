// Decode benchmark: a 10-minute 44.1 kHz stereo wav and a 10-minute m4a,
// each decoded whole with decode_open/decode_all, against
// `ffmpeg -nostats -i FILE -f null -` on the same file. Every run is a
// child process of its own, so that its peak resident memory is its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "api/error.h"
#include "bench_util.h"
#include "media/decoder.h"

namespace {

constexpr int kRuns = 3;
constexpr int kSeconds = 600;

// What a decoding child sends back: the sample frames and channels decoded.
struct Decoded {
  int64_t frames = 0;
  int64_t channels = 0;
};

struct Run {
  bvbench::ChildCost cost;
  Decoded decoded;
};

// Decodes path whole in a child process of its own.
Run decode_once(const std::string &path) {
  Run r;
  r.cost = bvbench::in_child(
      [&](Decoded *out) {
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
        out->frames = frames;
        out->channels = d.channels;
        bv::decode_release(&d);
        std::free(samples);
        return 0;
      },
      &r.decoded);
  return r;
}

bvbench::ChildCost ffmpeg_once(const std::string &path) {
  return bvbench::in_child([&] {
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-i",
           path.c_str(), "-f", "null", "-", static_cast<char *>(nullptr));
    return 127;
  });
}

// Makes the input once, with codec as the ffmpeg tool's output arguments.
void make(const std::string &path, const std::string &codec) {
  bvbench::make_cached(bvbench::tones_over_noise(kSeconds) + " " + codec, path);
}

// Returns true when both targets are met.
bool bench(const char *label, const std::string &path) {
  bvbench::BestOf ours, theirs;
  Decoded decoded;
  for (int i = 0; i < kRuns; ++i) {
    const Run a = decode_once(path);
    ours.add(a.cost);
    theirs.add(ffmpeg_once(path));
    decoded = a.decoded;
  }
  const int64_t frames = decoded.frames;
  const int channels = static_cast<int>(decoded.channels);
  const double pcm_mib = static_cast<double>(frames) * channels * 2 / 1048576.0;
  const double rss_mib = ours.rss_kib / 1024.0;
  const double limit_mib = 1.2 * pcm_mib + 64;
  const double ratio = ours.seconds / theirs.seconds;
  const bool ok = ratio <= 1.2 && rss_mib <= limit_mib;
  std::printf("%s: %lld sample frames x %d channels\n", label, static_cast<long long>(frames),
              channels);
  std::printf("  time: decode %.3f s, ffmpeg %.3f s, ratio %.2f (target <= 1.20)\n", ours.seconds,
              theirs.seconds, ratio);
  std::printf("  peak RSS: %.1f MiB for %.1f MiB of PCM, %.2f x PCM; limit 1.2 x PCM + 64 = %.1f "
              "MiB (ffmpeg itself: %.1f MiB)\n",
              rss_mib, pcm_mib, rss_mib / pcm_mib, limit_mib, theirs.rss_kib / 1024.0);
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
