// Enhance benchmark: a 10-minute 44.1 kHz stereo wav to m4a with default
// options, against the hand-made two-run ffmpeg pipeline on the same file;
// then a batch of eight one-minute files.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/entry.h"
#include "api/error.h"
#include "bench_util.h"

namespace {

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

// Tones over pink noise, with a tremolo on the tones so that the level
// moves and loudnorm has work to do.
void make_input(const std::string &path, int seconds) {
  bvbench::make_or_exit(
      bvbench::tones_over_noise(seconds, ",tremolo=f=1.5:d=0.6") + " -c:a pcm_s16le " + path, path);
}

} // namespace

int main() {
  char dir_tmpl[] = "/tmp/bvbench.XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  const std::string in = dir + "/ten_min.wav";
  make_input(in, 600);
  const double pcm_mib = 600.0 * 44100 * 2 * 2 / 1048576.0;

  const bvbench::ChildCost lib = bvbench::in_child([&] {
    const char *json = nullptr;
    const std::string out = dir + "/lib.m4a";
    if (bv::op_enhance(in.c_str(), out.c_str(), nullptr, &json) != 0) {
      std::fprintf(stderr, "enhance: %s\n", bv::g_err);
      return 1;
    }
    std::printf("report: %s\n", json);
    std::fflush(stdout);
    return 0;
  });
  const double t_lib = lib.seconds;
  const long rss = lib.rss_kib;

  // The pipeline a script would run: the first pass's JSON summary, read
  // from its standard error, sets the second pass's measured values.
  const double t0 = bvbench::now();
  std::string log;
  bvbench::run_capture("ffmpeg -nostdin -hide_banner -nostats -i " + in +
                           " -af loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json -f null - 2>&1",
                       &log);
  const std::string second = "loudnorm=I=-14:TP=-1.5:LRA=11:measured_I=" + field(log, "input_i") +
                             ":measured_TP=" + field(log, "input_tp") +
                             ":measured_LRA=" + field(log, "input_lra") +
                             ":measured_thresh=" + field(log, "input_thresh") +
                             ":offset=" + field(log, "target_offset") + ":linear=true";
  bvbench::run_capture("ffmpeg -nostdin -loglevel error -y -i " + in + " -af " + second +
                       " -c:a aac -b:a 192k " + dir + "/ff.m4a");
  const double t_ff = bvbench::now() - t0;

  std::printf("enhance 10 min 44.1 kHz stereo wav -> m4a, default options\n");
  std::printf("  library %.2f s, ffmpeg two passes %.2f s, ratio %.3f (target <= 1.35)\n", t_lib,
              t_ff, t_lib / t_ff);
  std::printf("  peak RSS %.1f MiB = %.2f x PCM (%.1f MiB); limit 2.2 x PCM + 100 MiB = %.1f MiB\n",
              rss / 1024.0, rss / 1024.0 / pcm_mib, pcm_mib, 2.2 * pcm_mib + 100);

  // A batch of eight one-minute files.
  const std::string bdir = dir + "/batch_in";
  std::system(("mkdir -p " + bdir).c_str());
  make_input(bdir + "/one.wav", 60);
  for (int i = 2; i <= 8; ++i)
    std::system(("cp " + bdir + "/one.wav " + bdir + "/f" + std::to_string(i) + ".wav").c_str());
  const bvbench::ChildCost batch = bvbench::in_child([&] {
    const char *json = nullptr;
    const std::string out = dir + "/batch_out";
    if (bv::op_batch(bdir.c_str(), out.c_str(), nullptr, &json) != 0) {
      std::fprintf(stderr, "batch: %s\n", bv::g_err);
      return 1;
    }
    return 0;
  });
  std::printf(
      "batch of 8 one-minute wav files -> wav: %.2f s (%.1f x real time), peak RSS %.1f MiB\n",
      batch.seconds, 480.0 / batch.seconds, batch.rss_kib / 1024.0);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
