// Decode benchmark: a 10-minute 44.1 kHz stereo wav and a 10-minute m4a,
// each decoded whole with open/read_all, and read in half-second
// blocks with read() as the operations now do, against
// `ffmpeg -nostats -i FILE -f null -` on the same file. Every run is a child
// process of its own, so that its peak resident memory is its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// Decodes path in a child process of its own: whole into one block, or
// block by block into a buffer of half a second that is reused.
Run decode_once(const std::string &path, bool whole) {
  Run r;
  r.cost = bvbench::in_child(
      [&](Decoded *out) {
        bv::Decoder d;
        if (const bv::Status s = d.open(path.c_str()); !s.ok()) {
          std::fprintf(stderr, "%s\n", s.message().c_str());
          return 1;
        }
        out->channels = d.channels();
        if (whole) {
          bv::Result<bv::PcmBlock> block = d.read_all();
          if (!block.ok()) {
            std::fprintf(stderr, "%s\n", block.message().c_str());
            return 1;
          }
          out->frames = block->frames();
        } else {
          const int64_t n = d.sample_rate() / 2;
          std::vector<float> buf(static_cast<std::size_t>(n * d.channels()));
          for (;;) {
            bv::Result<int64_t> got = d.read(buf.data(), n);
            if (!got.ok()) {
              std::fprintf(stderr, "%s\n", got.message().c_str());
              return 1;
            }
            if (*got == 0)
              break;
            out->frames += *got;
          }
        }
        d.close();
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
  bvbench::BestOf whole, blocks, theirs;
  Decoded decoded, streamed;
  for (int i = 0; i < kRuns; ++i) {
    const Run a = decode_once(path, true);
    const Run b = decode_once(path, false);
    whole.add(a.cost);
    blocks.add(b.cost);
    theirs.add(ffmpeg_once(path));
    decoded = a.decoded;
    streamed = b.decoded;
  }
  const int64_t frames = decoded.frames;
  const int channels = static_cast<int>(decoded.channels);
  // The decoded block: floats.
  const double pcm_mib = static_cast<double>(frames) * channels * sizeof(float) / 1048576.0;
  const double rss_mib = whole.rss_kib / 1024.0;
  const double limit_mib = 1.2 * pcm_mib + 64;
  const double ratio = whole.seconds / theirs.seconds;
  const double block_ratio = blocks.seconds / theirs.seconds;
  const bool same = streamed.frames == frames;
  const bool ok = ratio <= 1.2 && block_ratio <= 1.2 && rss_mib <= limit_mib && same;
  std::printf("%s: %lld sample frames x %d channels\n", label, static_cast<long long>(frames),
              channels);
  std::printf("  read_all:    %.3f s, ffmpeg %.3f s, ratio %.2f (target <= 1.20)\n", whole.seconds,
              theirs.seconds, ratio);
  std::printf("  read:        %.3f s, ratio %.2f (target <= 1.20)%s\n", blocks.seconds, block_ratio,
              same ? "" : "; FRAME COUNT DIFFERS FROM read_all");
  std::printf("  peak RSS: read_all %.1f MiB for %.1f MiB of PCM, %.2f x PCM; limit 1.2 x PCM + "
              "64 = %.1f MiB\n",
              rss_mib, pcm_mib, rss_mib / pcm_mib, limit_mib);
  std::printf("            read %.1f MiB; ffmpeg itself %.1f MiB\n", blocks.rss_kib / 1024.0,
              theirs.rss_kib / 1024.0);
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
