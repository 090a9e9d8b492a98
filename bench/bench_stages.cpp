// Stage benchmark on a 10-minute 44.1 kHz stereo wav: loudnorm's first pass
// against the ffmpeg tool's first pass, the denoise stage at strength 6, and
// a correction chain with every piece against the same chain run by the
// ffmpeg tool. Each stage runs in a child process of its own (the input
// decoded there first, untimed), so that its peak resident memory is its
// own.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analysis/measure.h"
#include "api/error.h"
#include "bench_util.h"
#include "enhance/rn_state.h"
#include "enhance/stages.h"
#include "media/decoder.h"

namespace {

constexpr int kSeconds = 600;
constexpr int kRate = 44100;

// What a child reports: the time its stage took and the chain it ran.
struct Report {
  double seconds = 0;
  char chain[bv::kChainSize] = {};
};

struct Run {
  Report report;
  long rss_kib = 0;
};

// Decodes path in a child process, untimed, then runs stage(work,
// channels, &report) there, timed, unless the stage set report.seconds
// itself (the full chain times its run alone).
template <class F> Run in_child(const std::string &path, F stage) {
  const auto child = [&](Report *r) {
    bv::Decoder d;
    bv::PcmBuffer work;
    int16_t *samples = nullptr;
    if (bv::decode_open(&d, path.c_str()) != 0 || bv::decode_all(&d, &samples, &work.frames) != 0) {
      std::fprintf(stderr, "decode: %s\n", bv::g_err);
      return 1;
    }
    work.samples.reset(samples);
    const int channels = d.channels;
    bv::decode_release(&d);
    const double t0 = bvbench::now();
    if (stage(work, channels, r) != 0) {
      std::fprintf(stderr, "stage: %s\n", bv::g_err);
      return 1;
    }
    if (r->seconds == 0)
      r->seconds = bvbench::now() - t0;
    bv::release_denoiser();
    return 0;
  };
  Run run;
  run.rss_kib = bvbench::in_child(child, &run.report).rss_kib;
  return run;
}

// Speech over pink noise: the alsa prompt looped for ten minutes.
void make_input(const std::string &path) {
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i "
      "/usr/share/sounds/alsa/Front_Center.wav"
      " -f lavfi -i anoisesrc=c=pink:a=0.02:r=48000:d=" +
      std::to_string(kSeconds) +
      " -filter_complex \"[0][1]amix=inputs=2:normalize=0:duration=shortest\" -t " +
      std::to_string(kSeconds) + " -ar 44100 -ac 2 -c:a pcm_s16le " + path;
  bvbench::make_or_exit(cmd, path);
}

void print_rss(const Run &r, double pcm_mib) {
  std::printf("  peak RSS %.1f MiB = %.2f x PCM (%.1f MiB)\n", r.rss_kib / 1024.0,
              r.rss_kib / 1024.0 / pcm_mib, pcm_mib);
}

} // namespace

int main() {
  char dir_tmpl[] = "/tmp/bvbench_stages.XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  const std::string in = dir + "/ten_min.wav";
  make_input(in);
  const double pcm_mib = static_cast<double>(kSeconds) * kRate * 2 * 2 / 1048576.0;
  std::printf("input: %d s of speech over pink noise, 44.1 kHz stereo wav\n", kSeconds);

  // loudnorm's first pass.
  const Run first = in_child(in, [](const bv::PcmBuffer &work, int channels, Report *) {
    bv::LoudnormFirstPass fp;
    return bv::loudnorm_measure(work, kRate, channels, -14, &fp, nullptr);
  });
  const double ff_first = bvbench::timed_system(
      "ffmpeg -nostdin -hide_banner -loglevel error -nostats -i " + in +
      " -af loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json -f null - 2>/dev/null");
  std::printf("first loudness pass: library %.2f s, ffmpeg %.2f s, ratio %.3f (target <= 1.1)\n",
              first.report.seconds, ff_first, first.report.seconds / ff_first);
  print_rss(first, pcm_mib);

  // Denoise at strength 6.
  const Run dn = in_child(in, [](bv::PcmBuffer &work, int channels, Report *) {
    return bv::denoise_pcm(&work, kRate, channels, 6, nullptr);
  });
  std::printf("denoise, strength 6: %.2f s, %.1f x real time\n", dn.report.seconds,
              kSeconds / dn.report.seconds);
  print_rss(dn, pcm_mib);

  // A chain with every piece, after the measurement and the first pass
  // (untimed) over the pieces that set the level.
  const Run chain = in_child(in, [](bv::PcmBuffer &work, int channels, Report *r) {
    bv::EnhanceOptions opts;
    opts.denoise = 9;
    opts.repair_clicks = 1;
    std::snprintf(opts.eq, sizeof opts.eq, "podcast");
    opts.normalize_peak = 1;
    bv::LoudnessStats st;
    if (bv::measure_pcm(work.samples.get(), work.frames, kRate, channels, &st) != 0)
      return -1;
    char pieces[bv::kChainSize];
    bv::build_level_pieces(opts, st.true_peak, st.true_peak, pieces);
    bv::LoudnormFirstPass fp;
    if (bv::loudnorm_measure(work, kRate, channels, -14, &fp, nullptr, pieces) != 0)
      return -1;
    bv::build_chain(opts, st.true_peak, st.true_peak, &fp, r->chain, nullptr);
    const double t0 = bvbench::now();
    const int rc = bv::run_chain(r->chain, &work, kRate, channels);
    r->seconds = bvbench::now() - t0;
    return rc;
  });
  // The tool runs the same text, brought back to the input's rate as the
  // library does when loudnorm works dynamically.
  const double ff_chain = bvbench::timed_system(
      "ffmpeg -nostdin -hide_banner -loglevel error -nostats -i " + in + " -af \"" +
      chain.report.chain + ",aresample=44100\" -f null - 2>/dev/null");
  std::printf("full chain: %s\n", chain.report.chain);
  std::printf("  library %.2f s, ffmpeg %.2f s, ratio %.3f\n", chain.report.seconds, ff_chain,
              chain.report.seconds / ff_chain);
  print_rss(chain, pcm_mib);

  std::system(("rm -rf " + dir).c_str());
  return 0;
}
