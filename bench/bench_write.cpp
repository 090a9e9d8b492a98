// Writer speed: a 10-minute 44.1 kHz stereo buffer written as m4a and as
// flac, whole with write_output and in 4096-frame blocks through a Writer
// (as the chain's output reaches it), each timed against the ffmpeg tool
// encoding the same raw samples in the same run. Usage: bench_write [runs]
// (the best of each is kept).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "bench_util.h"
#include "media/writer.h"

namespace {

// Writes the buffer through a Writer in blocks of 4096 sample frames.
bv::Status write_in_blocks(const float *pcm, int64_t frames, int rate, int channels,
                           const char *path) {
  bv::Writer w;
  BV_TRY(w.open(path, rate, channels));
  constexpr int64_t kBlock = 4096;
  for (int64_t at = 0; at < frames; at += kBlock)
    BV_TRY(w.write(pcm + at * channels, std::min(kBlock, frames - at)));
  return w.finish();
}

} // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const std::string dir = "/tmp/bv_bench_write";
  const std::string raw = dir + "/in.raw";
  const int rate = 44100, channels = 2;
  const int64_t frames = int64_t{rate} * 600;

  std::system(("mkdir -p " + dir).c_str());
  if (bvbench::file_size(raw) != frames * channels * 2) {
    // Two independent pink noise channels with a tone: content that keeps
    // both encoders busy, unlike silence or a pure tone.
    const std::string make = "ffmpeg -nostdin -v error -y "
                             "-f lavfi -i anoisesrc=d=600:c=pink:r=44100:a=0.25:s=1 "
                             "-f lavfi -i anoisesrc=d=600:c=pink:r=44100:a=0.25:s=2 "
                             "-f lavfi -i sine=f=440:r=44100:d=600 "
                             "-filter_complex \"[0][2]amix=inputs=2[l];[1][2]amix=inputs=2[r];"
                             "[l][r]join=inputs=2:channel_layout=stereo\" "
                             "-f s16le -c:a pcm_s16le " +
                             raw;
    bvbench::make_or_exit(make, raw);
  }

  // The raw 16-bit samples as the library takes them (x / 32768), read a
  // piece at a time so that the buffer is the only copy held.
  std::vector<float> pcm(static_cast<size_t>(frames * channels));
  {
    FILE *f = std::fopen(raw.c_str(), "rb");
    std::vector<int16_t> piece(65536);
    std::size_t at = 0;
    while (f && at < pcm.size()) {
      const std::size_t n = std::fread(piece.data(), 2, std::min(piece.size(), pcm.size() - at), f);
      if (n == 0)
        break;
      for (std::size_t i = 0; i < n; ++i)
        pcm[at + i] = piece[i] / 32768.0f;
      at += n;
    }
    if (!f || at != pcm.size()) {
      std::fprintf(stderr, "cannot read %s\n", raw.c_str());
      return 1;
    }
    std::fclose(f);
  }
  av_log_set_level(AV_LOG_ERROR);

  struct Format {
    const char *ext;
    const char *codec_args;
  };
  const Format formats[] = {{"m4a", "-c:a aac -b:a 192k"}, {"flac", "-c:a flac"}};
  for (const Format &fm : formats) {
    const std::string ours = dir + "/brevane." + fm.ext;
    const std::string theirs = dir + "/ffmpeg." + fm.ext;
    const std::string cmd = "ffmpeg -nostdin -v error -y -f s16le -ar 44100 -ac 2 -i " + raw + " " +
                            fm.codec_args + " " + theirs;
    double best_whole = 1e9, best_blocks = 1e9, best_theirs = 1e9;
    for (int r = 0; r < runs; ++r) {
      best_theirs = std::min(best_theirs, bvbench::timed_system(cmd));
      double t0 = bvbench::now();
      if (const bv::Status s = bv::write_output(pcm.data(), frames, rate, channels, ours.c_str());
          !s.ok()) {
        std::fprintf(stderr, "write_output failed: %s\n", s.message().c_str());
        return 1;
      }
      best_whole = std::min(best_whole, bvbench::now() - t0);
      t0 = bvbench::now();
      if (const bv::Status s = write_in_blocks(pcm.data(), frames, rate, channels, ours.c_str());
          !s.ok()) {
        std::fprintf(stderr, "Writer failed: %s\n", s.message().c_str());
        return 1;
      }
      best_blocks = std::min(best_blocks, bvbench::now() - t0);
    }
    std::printf("%-4s  write_output %.2f s, ratio %.3f; Writer in blocks %.2f s, ratio %.3f; "
                "ffmpeg %.2f s (target <= 1.1); sizes %lld / %lld bytes\n",
                fm.ext, best_whole, best_whole / best_theirs, best_blocks,
                best_blocks / best_theirs, best_theirs, bvbench::file_size(ours),
                bvbench::file_size(theirs));
  }

  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  const double pcm_mb = static_cast<double>(pcm.size()) * sizeof(float) / 1048576.0;
  const double rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::printf("peak resident %.1f MiB, PCM buffer %.1f MiB, ratio %.2f\n", rss_mb, pcm_mb,
              rss_mb / pcm_mb);
  return 0;
}
