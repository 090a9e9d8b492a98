// Long-recording benchmark: a three-hour 44.1 kHz stereo recording (made
// with the ffmpeg tool, about 1.9 GB of wav) is probed and enhanced, each in
// a child process of its own; prints each call's time and peak resident
// memory and checks the results (the whole length seen and written, the
// loudness on target).
//
// Usage: bench_long [--minutes M] [--options JSON] [--format EXT] [--dir DIR]
//   --minutes   the length (default 180)
//   --options   the enhance options document (default: the defaults)
//   --format    the output extension (default wav)
//   --dir       where the input is made and kept between runs (default
//               $TMPDIR or /tmp); the output is removed afterwards
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bench_util.h"
#include "core/brevane_core.h"

namespace {

struct Figures {
  int ok = 0;
  double duration_s = 0;
  double lufs = 0;
  double peak = 0;
  double size_mb = 0;
  char error[512] = {};
};

void keep_error(Figures *f, const std::string &m) {
  std::snprintf(f->error, sizeof f->error, "%s", m.c_str());
}

} // namespace

int main(int argc, char **argv) {
  int minutes = 180;
  std::string options, format = "wav";
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--minutes"))
      minutes = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--options"))
      options = argv[i + 1];
    else if (!std::strcmp(argv[i], "--format"))
      format = argv[i + 1];
    else if (!std::strcmp(argv[i], "--dir"))
      dir = argv[i + 1];
  }
  if (minutes <= 0) {
    std::fprintf(stderr, "usage: bench_long [--minutes M] [--options JSON] [--format EXT]\n");
    return 2;
  }
  const std::string in = dir + "/bv_long_" + std::to_string(minutes) + "min.wav";
  const std::string out = dir + "/bv_long_out." + format;
  bvbench::make_cached(bvbench::tones_over_noise(minutes * 60) + " -c:a pcm_s16le -f wav", in);
  const double want_s = minutes * 60.0;

  Figures probed;
  const bvbench::ChildCost pc = bvbench::in_child(
      [&](Figures *f) {
        bv::Result<bv::core::ProbeReport> r = bv::core::probe(in);
        if (r.ok()) {
          f->ok = 1;
          f->duration_s = r->duration_s;
          f->lufs = r->loudness_lufs;
          f->peak = r->true_peak_db;
        } else {
          keep_error(f, r.message());
        }
        return 0;
      },
      &probed);

  bv::EnhanceOptions opts;
  if (bv::Status s = bv::parse_options(options.c_str(), &opts); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 2;
  }
  Figures enhanced;
  const bvbench::ChildCost ec = bvbench::in_child(
      [&](Figures *f) {
        bv::Result<bv::core::EnhanceReport> r = bv::core::enhance(in, out, opts);
        if (r.ok()) {
          f->ok = 1;
          f->duration_s = r->duration_s;
          f->lufs = r->after_lufs;
          f->peak = r->after_peak;
          f->size_mb = r->size_mb;
        } else {
          keep_error(f, r.message());
        }
        return 0;
      },
      &enhanced);
  Figures after;
  (void)bvbench::in_child(
      [&](Figures *f) {
        bv::Result<bv::core::ProbeReport> r = bv::core::probe(out);
        if (r.ok()) {
          f->ok = 1;
          f->duration_s = r->duration_s;
          f->lufs = r->loudness_lufs;
        } else {
          keep_error(f, r.message());
        }
        return 0;
      },
      &after);
  std::remove(out.c_str());

  std::printf("input: %d min, 44.1 kHz stereo wav, %.0f MB\n", minutes,
              bvbench::file_size(in) / 1048576.0);
  std::printf("%-8s %9s %12s %10s %8s  %s\n", "call", "time s", "peak RSS MiB", "length s", "LUFS",
              "result");
  std::printf("%-8s %9.1f %12.1f %10.2f %8.2f  %s\n", "probe", pc.seconds, pc.rss_kib / 1024.0,
              probed.duration_s, probed.lufs, probed.ok ? "ok" : probed.error);
  std::printf("%-8s %9.1f %12.1f %10.2f %8.2f  %s\n", "enhance", ec.seconds, ec.rss_kib / 1024.0,
              enhanced.duration_s, enhanced.lufs, enhanced.ok ? "ok" : enhanced.error);
  int bad = 0;
  auto check = [&](bool ok, const char *what) {
    if (!ok) {
      std::printf("CHECK FAILED: %s\n", what);
      ++bad;
    }
  };
  check(probed.ok && std::fabs(probed.duration_s - want_s) < 0.05, "probe sees the whole length");
  check(enhanced.ok && std::fabs(enhanced.duration_s - want_s) < 0.05,
        "enhance writes the whole length");
  check(after.ok && std::fabs(after.duration_s - want_s) < 0.05,
        "the output probes at full length");
  check(!opts.loudnorm || (enhanced.ok && std::fabs(enhanced.lufs - opts.target_lufs) < 1.0),
        "loudness within 1 LU of the target");
  return bad ? 1 : 0;
}
