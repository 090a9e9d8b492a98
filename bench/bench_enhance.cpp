// Enhance benchmark: a 10-minute 44.1 kHz stereo wav to m4a with default
// options through bv::core::enhance, against the hand-made two-pass ffmpeg
// pipeline on the same file; then a batch of eight one-minute files through
// bv::core::batch, with one job and with eight.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench_util.h"
#include "core/brevane_core.h"
#include "core/report_json.h"

namespace {

// Tones over pink noise, with a tremolo on the tones so that the level
// moves and loudnorm has work to do.
void make_input(const std::string &path, int seconds) {
  bvbench::make_or_exit(
      bvbench::tones_over_noise(seconds, ",tremolo=f=1.5:d=0.6") + " -c:a pcm_s16le " + path, path);
}

// Runs a batch of src into dst with the given number of jobs in a child
// process; every file has to come out.
bvbench::ChildCost batch_once(const std::string &src, const std::string &dst, int jobs, int files) {
  return bvbench::in_child([&] {
    const bv::Result<bv::core::BatchReport> rep = bv::core::batch(src, dst, nullptr, nullptr, jobs);
    if (!rep.ok()) {
      std::fprintf(stderr, "batch: %s\n", rep.message().c_str());
      return 1;
    }
    if (rep->processed != files || rep->failed != 0) {
      std::fprintf(stderr, "batch: %d processed, %d failed of %d\n", rep->processed, rep->failed,
                   files);
      return 1;
    }
    return bv::core::to_json(rep.value()) ? 0 : 1;
  });
}

} // namespace

int main() {
  char dir_tmpl[] = "/tmp/bvbench.XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  const std::string in = dir + "/ten_min.wav";
  make_input(in, 600);
  // The decoded audio, stereo floats.
  const double pcm_mib = 600.0 * 44100 * 2 * sizeof(float) / 1048576.0;

  const bvbench::ChildCost lib = bvbench::in_child([&] {
    const bv::Result<bv::core::EnhanceReport> rep =
        bv::core::enhance(in, dir + "/lib.m4a", bv::EnhanceOptions{});
    if (!rep.ok()) {
      std::fprintf(stderr, "enhance: %s\n", rep.message().c_str());
      return 1;
    }
    const std::optional<std::string> json = bv::core::to_json(rep.value());
    std::printf("report: %s\n", json ? json->c_str() : "(not valid JSON)");
    std::fflush(stdout);
    return json ? 0 : 1;
  });
  const double t_ff = bvbench::ffmpeg_two_pass(in, dir + "/ff.m4a");

  std::printf("enhance 10 min 44.1 kHz stereo wav -> m4a, default options\n");
  std::printf("  library %.2f s, ffmpeg two passes %.2f s, ratio %.3f (target <= 1.35)\n",
              lib.seconds, t_ff, lib.seconds / t_ff);
  std::printf("  peak RSS %.1f MiB = %.2f x PCM (%.1f MiB); limit 200 MiB\n", lib.rss_kib / 1024.0,
              lib.rss_kib / 1024.0 / pcm_mib, pcm_mib);

  // A batch of eight one-minute files, with one job and with eight.
  constexpr int kFiles = 8;
  const std::string bdir = dir + "/batch_in";
  std::system(("mkdir -p " + bdir).c_str());
  make_input(bdir + "/f1.wav", 60);
  for (int i = 2; i <= kFiles; ++i)
    std::system(("cp " + bdir + "/f1.wav " + bdir + "/f" + std::to_string(i) + ".wav").c_str());
  for (const int jobs : {1, 8}) {
    const bvbench::ChildCost batch =
        batch_once(bdir, dir + "/batch_out" + std::to_string(jobs), jobs, kFiles);
    std::printf("batch of %d one-minute wav files -> wav, %d job%s: %.2f s (%.1f x real time), "
                "peak RSS %.1f MiB\n",
                kFiles, jobs, jobs == 1 ? "" : "s", batch.seconds, kFiles * 60.0 / batch.seconds,
                batch.rss_kib / 1024.0);
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
