// Memory benchmark: peak resident memory of probe and enhance on 44.1 kHz
// stereo 16-bit wav inputs of 10, 60 and 180 minutes, one table row per
// length, with the spread of each memory column over the lengths (the
// operations stream through spill files, so their memory should not grow
// with the input), and the time of enhance with default options against
// the hand-made two-pass ffmpeg pipeline.
//
// Usage: bench_memory [--quick] [--lengths M,M,...]
//   --quick       only the 10-minute input
//   --lengths     the input lengths in minutes
// The inputs are made with the ffmpeg tool in a scratch directory and
// removed afterwards. Every operation runs in a child process of its own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "core/brevane_core.h"

namespace {

constexpr double kProbeBudgetMiB = 64;
constexpr double kEnhanceBudgetMiB = 200;
constexpr const char *kCleanupOptions = R"({"denoise":6,"repair_clicks":true,"eq":"podcast"})";

struct Row {
  int minutes = 0;
  double probe_mib = 0;
  double enhance_mib = 0;
  double cleanup_mib = 0;
  double enhance_s = 0;
  double cleanup_s = 0;
  double ffmpeg_s = 0;
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// This process's resident memory now, from /proc/self/statm; 0 when it
// cannot be read.
double resident_mib() {
  long pages_total = 0, pages_resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (!f)
    return 0;
  const int n = std::fscanf(f, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(f);
  return n == 2 ? static_cast<double>(pages_resident) * sysconf(_SC_PAGESIZE) / 1048576.0 : 0;
}

// Runs op() in a child process; a failed operation ends the program.
template <class F> bvbench::ChildCost run_op(const char *what, F op) {
  return bvbench::in_child([&] {
    const std::string err = op();
    if (err.empty())
      return 0;
    std::fprintf(stderr, "%s: %s\n", what, err.c_str());
    return 1;
  });
}

Row measure_length(const std::string &dir, int minutes) {
  Row row;
  row.minutes = minutes;
  const std::string in = dir + "/in_" + std::to_string(minutes) + ".wav";
  const std::string out = dir + "/out.m4a";
  const std::string ff_out = dir + "/ff.m4a";
  std::printf("making %d minutes of input\n", minutes);
  std::fflush(stdout);
  // Tones with a tremolo over pink noise: the level moves, so loudnorm and
  // the encoder have work to do.
  bvbench::make_or_exit(bvbench::tones_over_noise(minutes * 60, ",tremolo=f=1.5:d=0.6") +
                            " -c:a pcm_s16le -f wav '" + in + "'",
                        in);

  row.probe_mib = mib(run_op("probe", [&] {
                        const bv::Result<bv::core::ProbeReport> r = bv::core::probe(in);
                        return r.ok() ? std::string() : r.message();
                      }).rss_kib);

  const bvbench::ChildCost enh = run_op("enhance", [&] {
    const bv::Result<bv::core::EnhanceReport> r = bv::core::enhance(in, out, bv::EnhanceOptions{});
    return r.ok() ? std::string() : r.message();
  });
  row.enhance_mib = mib(enh.rss_kib);
  row.enhance_s = enh.seconds;
  std::remove(out.c_str());

  const bvbench::ChildCost clean = run_op("enhance with cleanup", [&] {
    bv::EnhanceOptions opts;
    if (const bv::Status s = bv::parse_options(kCleanupOptions, &opts); !s.ok())
      return s.message();
    const bv::Result<bv::core::EnhanceReport> r = bv::core::enhance(in, out, opts);
    return r.ok() ? std::string() : r.message();
  });
  row.cleanup_mib = mib(clean.rss_kib);
  row.cleanup_s = clean.seconds;
  std::remove(out.c_str());

  row.ffmpeg_s = bvbench::ffmpeg_two_pass(in, ff_out);
  std::remove(ff_out.c_str());
  std::remove(in.c_str());
  return row;
}

// Parses "10,60,180" into minutes; false on anything else.
bool parse_lengths(const char *text, std::vector<int> *out) {
  out->clear();
  const char *p = text;
  while (*p) {
    char *end = nullptr;
    const long m = std::strtol(p, &end, 10);
    if (end == p || m <= 0 || m > 24 * 60)
      return false;
    out->push_back(static_cast<int>(m));
    p = end;
    if (*p == ',')
      ++p;
    else if (*p)
      return false;
  }
  return !out->empty();
}

int usage(const char *argv0) {
  std::fprintf(stderr, "usage: %s [--quick] [--lengths M,M,...]\n", argv0);
  return 2;
}

// The largest value of a column over its smallest.
template <class F> double spread(const std::vector<Row> &rows, F column) {
  double lo = 1e300, hi = 0;
  for (const Row &r : rows) {
    lo = std::min(lo, column(r));
    hi = std::max(hi, column(r));
  }
  return lo > 0 ? hi / lo : 0;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<int> lengths = {10, 60, 180};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      lengths = {10};
    else if (std::strcmp(argv[i], "--lengths") == 0 && i + 1 < argc) {
      if (!parse_lengths(argv[++i], &lengths))
        return usage(argv[0]);
    } else
      return usage(argv[0]);
  }

  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bvbench_memory.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;

  // The children start as copies of this process: its private pages are
  // counted in their figures from the start, the shared libraries' pages
  // only as a child touches them again.
  std::printf("%s; this process's resident memory before the runs: %.1f MiB\n", bv::core::version(),
              resident_mib());
  std::printf("cleanup options: %s\n", kCleanupOptions);

  std::vector<Row> rows;
  for (const int m : lengths)
    rows.push_back(measure_length(dir, m));
  std::system(("rm -rf '" + dir + "'").c_str());

  std::printf("\n%7s | %9s | %11s | %11s | %9s | %9s | %9s | %8s\n", "minutes", "probe MiB",
              "enhance MiB", "cleanup MiB", "enhance s", "cleanup s", "ffmpeg s", "enh/ffm");
  for (const Row &r : rows)
    std::printf("%7d | %9.1f | %11.1f | %11.1f | %9.2f | %9.2f | %9.2f | %8.3f\n", r.minutes,
                r.probe_mib, r.enhance_mib, r.cleanup_mib, r.enhance_s, r.cleanup_s, r.ffmpeg_s,
                r.enhance_s / r.ffmpeg_s);
  std::printf("%7s | %9.3f | %11.3f | %11.3f |\n", "max/min",
              spread(rows, [](const Row &r) { return r.probe_mib; }),
              spread(rows, [](const Row &r) { return r.enhance_mib; }),
              spread(rows, [](const Row &r) { return r.cleanup_mib; }));

  bool ok = true;
  for (const Row &r : rows) {
    if (r.probe_mib > kProbeBudgetMiB) {
      std::printf("OVER BUDGET: probe of %d minutes uses %.1f MiB (budget %.0f MiB)\n", r.minutes,
                  r.probe_mib, kProbeBudgetMiB);
      ok = false;
    }
    for (const double v : {r.enhance_mib, r.cleanup_mib})
      if (v > kEnhanceBudgetMiB) {
        std::printf("OVER BUDGET: enhance of %d minutes uses %.1f MiB (budget %.0f MiB)\n",
                    r.minutes, v, kEnhanceBudgetMiB);
        ok = false;
      }
  }
  std::printf("budget: probe <= %.0f MiB, enhance <= %.0f MiB; %s\n", kProbeBudgetMiB,
              kEnhanceBudgetMiB, ok ? "all within" : "EXCEEDED");
  return ok ? 0 : 1;
}
