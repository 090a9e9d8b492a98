// A long recording to m4a on one encoder thread and cut into segments on
// several: wall and CPU time of each, and the loudness and true peak of
// both files (ffmpeg's ebur128). The input (18 copies of a 10-minute
// programme of speech and music: 3 hours at 48 kHz stereo, as float) is
// made in $TMPDIR and deleted at the end.
//
//   bench_segment_long [hours] [threads]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "segment_audio.h"
#include "segmented_encode.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
  av_log_set_level(AV_LOG_ERROR);
  const double hours = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bv-seglong.XXXXXX";
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  // The files and the folder go on every way out (the encoder removes its
  // own temporaries).
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      for (const char *name : {"/seq.m4a", "/seg.m4a"})
        unlink((dir + name).c_str());
      rmdir(dir.c_str());
    }
  } cleanup{dir};
  const std::string raw = dir + "/input.f32";
  const int fd = open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  unlink(raw.c_str()); // gone on every way out
  const int64_t frames = static_cast<int64_t>(hours * 3600 * kRate);
  {
    const std::vector<float> piece = bvseg::make_programme(600.0);
    const int64_t piece_frames = static_cast<int64_t>(piece.size() / kChannels);
    for (int64_t at = 0; at < frames; at += piece_frames) {
      const std::size_t bytes =
          static_cast<std::size_t>(std::min(piece_frames, frames - at)) * kChannels * sizeof(float);
      if (write(fd, piece.data(), bytes) != static_cast<ssize_t>(bytes)) {
        std::perror("write");
        return 1;
      }
    }
  }
  const bv::FloatReader read = [fd, frames](int64_t at, float *dst,
                                            int64_t n) -> bv::Result<int64_t> {
    const int64_t k = std::max<int64_t>(0, std::min(n, frames - at));
    const std::size_t bytes = static_cast<std::size_t>(k) * kChannels * sizeof(float);
    if (pread(fd, dst, bytes, static_cast<off_t>(at) * kChannels * sizeof(float)) !=
        static_cast<ssize_t>(bytes))
      return bv::fail(bv::ErrorKind::Io, "short read");
    return k;
  };

  struct Run {
    const char *name;
    int threads;
    double wall = 0, cpu = 0;
    bvseg::Ebur128 l;
    std::string path;
  } runs[] = {{"one encoder thread", 1, 0, 0, {}, {}}, {"segmented", threads, 0, 0, {}, {}}};
  for (Run &r : runs) {
    r.path = dir + "/" + (r.threads == 1 ? "seq" : "seg") + ".m4a";
    bv::SegmentSettings s;
    s.threads = r.threads;
    const double c0 = cpu_seconds(), t0 = bvbench::now();
    if (bv::Status st = bv::segmented_encode(r.path.c_str(), kRate, kChannels, frames, read, s);
        !st.ok()) {
      std::fprintf(stderr, "%s: %s\n", r.name, st.message().c_str());
      return 1;
    }
    r.wall = bvbench::now() - t0;
    r.cpu = cpu_seconds() - c0;
    std::fprintf(stderr, "%s: %.1f s\n", r.name, r.wall);
  }
  for (Run &r : runs)
    r.l = bvseg::ebur128_of(r.path);
  close(fd);
  bv::SegmentSettings def;
  def.threads = threads;
  const size_t segments = bv::plan_segments(frames, kRate, kChannels, 192000, def).size();
  std::printf("%.1f h at 48 kHz stereo to m4a (AAC 192 kb/s), %zu segments\n\n", hours, segments);
  std::printf("| encode | threads | wall s | CPU s | integrated LUFS | true peak dBTP |\n"
              "|---|---|---|---|---|---|\n");
  for (const Run &r : runs)
    std::printf("| %s | %d | %.1f | %.1f | %.2f | %.2f |\n", r.name, r.threads, r.wall, r.cpu,
                r.l.integrated, r.l.true_peak);
  std::printf("\nspeed-up %.2fx; loudness %+.2f LU, true peak %+.2f dB from the one-thread "
              "encode\n",
              runs[0].wall / runs[1].wall, runs[1].l.integrated - runs[0].l.integrated,
              runs[1].l.true_peak - runs[0].l.true_peak);
  return 0;
}
