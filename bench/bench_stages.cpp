// Stage benchmark on a 10-minute 44.1 kHz stereo wav: loudnorm's first pass
// against the ffmpeg tool's first pass, the denoise stage at strength 6, and
// a correction chain with every piece against the same chain run by the
// ffmpeg tool. Each stage runs in a child process of its own (the input
// decoded there first, untimed), so that its peak resident memory is its
// own.
//
// By default the stages run over the whole input decoded into one block
// (read_all and the PcmBlock forms). With --spill the input is decoded
// block by block into a spill file and the stages run over that, as an
// enhance call runs them: the peak memory is then the stage's own working
// set, which should not depend on the input's length.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/measure.h"
#include "bench_util.h"
#include "enhance/stages.h"
#include "media/decoder.h"
#include "media/spill.h"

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

// The decoded input, in the form the run asked for.
struct Work {
  bool spilled = false;
  bv::PcmBlock block;
  bv::SpillFile spill;
  int channels = 0;
};

// Decodes the whole stream into a spill file, half a second at a time.
bv::Status decode_to_spill(bv::Decoder *d, bv::SpillFile *spill) {
  bv::Result<bv::SpillFile> made = bv::SpillFile::create("", d->channels());
  if (!made.ok())
    return made.error();
  *spill = std::move(*made);
  const int64_t n = bv::pass_block_frames(d->sample_rate());
  std::vector<float> buf(static_cast<std::size_t>(n * d->channels()));
  for (;;) {
    bv::Result<int64_t> got = d->read(buf.data(), n);
    if (!got.ok())
      return got.error();
    if (*got == 0)
      return {};
    BV_TRY(spill->append(buf.data(), *got));
  }
}

bv::Status decode_input(const std::string &path, Work *w) {
  bv::Decoder d;
  BV_TRY(d.open(path.c_str()));
  w->channels = d.channels();
  if (w->spilled)
    return decode_to_spill(&d, &w->spill);
  bv::Result<bv::PcmBlock> block = d.read_all();
  if (!block.ok())
    return block.error();
  w->block = std::move(*block);
  return {};
}

// Decodes path in a child process, untimed, then runs stage(work, &report)
// there, timed, unless the stage set report.seconds itself (the full chain
// times its run alone).
template <class F> Run in_child(const std::string &path, bool spilled, F stage) {
  const auto child = [&](Report *r) {
    Work work;
    work.spilled = spilled;
    if (const bv::Status s = decode_input(path, &work); !s.ok()) {
      std::fprintf(stderr, "decode: %s\n", s.message().c_str());
      return 1;
    }
    const double t0 = bvbench::now();
    if (const bv::Status s = stage(work, r); !s.ok()) {
      std::fprintf(stderr, "stage: %s\n", s.message().c_str());
      return 1;
    }
    if (r->seconds == 0)
      r->seconds = bvbench::now() - t0;
    return 0;
  };
  Run run;
  run.rss_kib = bvbench::in_child(child, &run.report).rss_kib;
  return run;
}

bv::Status first_pass(const Work &w, double target, bv::LoudnormFirstPass *fp,
                      const char *pieces = nullptr) {
  return w.spilled ? bv::loudnorm_measure(w.spill, kRate, w.channels, target, fp, nullptr, pieces)
                   : bv::loudnorm_measure(w.block, kRate, w.channels, target, fp, nullptr, pieces);
}

// Measures the input with the meter, over the block or the spill file.
bv::Result<bv::Measurement> measure(const Work &w) {
  if (!w.spilled)
    return bv::measure_pcm(w.block.data(), w.block.frames(), kRate, w.channels);
  bv::Meter meter;
  BV_TRY(meter.start(kRate, w.channels));
  BV_TRY(bv::each_block(w.spill, w.spill.frames(), kRate,
                        [&](const float *s, int64_t n) { return meter.push(s, n); }));
  return meter.finish();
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

int main(int argc, char **argv) {
  const bool spilled = argc > 1 && std::strcmp(argv[1], "--spill") == 0;
  if (argc > 1 && !spilled) {
    std::fprintf(stderr, "usage: %s [--spill]\n", argv[0]);
    return 2;
  }
  char dir_tmpl[] = "/tmp/bvbench_stages.XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  const std::string in = dir + "/ten_min.wav";
  make_input(in);
  // The decoded audio: stereo floats.
  const double pcm_mib = static_cast<double>(kSeconds) * kRate * 2 * sizeof(float) / 1048576.0;
  std::printf("input: %d s of speech over pink noise, 44.1 kHz stereo wav; stages over %s\n",
              kSeconds, spilled ? "a spill file" : "one decoded block");

  // loudnorm's first pass.
  const Run first = in_child(in, spilled, [](const Work &w, Report *) {
    bv::LoudnormFirstPass fp;
    return first_pass(w, -14, &fp);
  });
  const double ff_first = bvbench::timed_system(
      "ffmpeg -nostdin -hide_banner -loglevel error -nostats -i " + in +
      " -af loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json -f null - 2>/dev/null");
  std::printf("first loudness pass: library %.2f s, ffmpeg %.2f s, ratio %.3f (target <= 1.1)\n",
              first.report.seconds, ff_first, first.report.seconds / ff_first);
  print_rss(first, pcm_mib);

  // Denoise at strength 6.
  const Run dn = in_child(in, spilled, [&dir](Work &w, Report *) {
    return w.spilled ? bv::denoise_spill(&w.spill, kRate, w.channels, 6, dir, nullptr)
                     : bv::denoise_pcm(&w.block, kRate, w.channels, 6, nullptr);
  });
  std::printf("denoise, strength 6: %.2f s, %.1f x real time\n", dn.report.seconds,
              kSeconds / dn.report.seconds);
  print_rss(dn, pcm_mib);

  // A chain with every piece, after the measurement and the first pass
  // (untimed) over the pieces that set the level.
  const Run chain = in_child(in, spilled, [](Work &w, Report *r) -> bv::Status {
    bv::EnhanceOptions opts;
    opts.denoise = 9;
    opts.repair_clicks = 1;
    std::snprintf(opts.eq, sizeof opts.eq, "podcast");
    opts.normalize_peak = 1;
    const bv::Result<bv::Measurement> m = measure(w);
    if (!m.ok())
      return m.error();
    const double tp = m->stats.true_peak;
    char pieces[bv::kChainSize];
    bv::build_level_pieces(opts, tp, tp, pieces);
    bv::LoudnormFirstPass fp;
    BV_TRY(first_pass(w, -14, &fp, pieces));
    bv::build_chain(opts, tp, tp, &fp, r->chain, nullptr);
    const double t0 = bvbench::now();
    // Over a spill file the output is counted and dropped, as a writer
    // would take it block by block.
    int64_t out_frames = 0;
    const bv::Status s = w.spilled ? bv::run_chain(r->chain, w.spill, kRate, w.channels,
                                                   [&out_frames](const float *, int64_t n, int) {
                                                     out_frames += n;
                                                     return bv::Status();
                                                   })
                                   : bv::run_chain(r->chain, &w.block, kRate, w.channels);
    r->seconds = bvbench::now() - t0;
    return s;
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
