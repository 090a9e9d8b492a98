// Memory benchmark: peak resident memory of probe and enhance on 44.1 kHz
// stereo 16-bit wav inputs of 10, 60 and 180 minutes, one table row per
// length, with the spread of each memory column over the lengths (the
// operations stream through spill files, so their memory should not grow
// with the input), and the time of enhance with default options against
// the hand-made two-pass ffmpeg pipeline. For each enhance call it also
// prints the peak memory as it stood at the end of each stage, so that a
// figure over budget or growing with the length can be put down to a stage.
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

// The stages of an enhance call, in the order they run.
constexpr bv::Stage kStages[] = {bv::Stage::Decode,     bv::Stage::Measure,
                                 bv::Stage::Denoise,    bv::Stage::FirstPass,
                                 bv::Stage::SecondPass, bv::Stage::MeasureAfter};
constexpr int kStageCount = sizeof kStages / sizeof kStages[0];

// The peak resident memory of an enhance call (VmHWM) as it stood at the
// last progress report of each stage, 0 for a stage that did not run, and
// once the call returned.
struct StagePeaks {
  long kib[kStageCount] = {};
  long end_kib = 0;
};

struct Row {
  int minutes = 0;
  double probe_mib = 0;
  double enhance_mib = 0;
  double cleanup_mib = 0;
  double enhance_s = 0;
  double cleanup_s = 0;
  double ffmpeg_s = 0;
  StagePeaks enhance_peaks;
  StagePeaks cleanup_peaks;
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

// This process's peak resident memory so far (VmHWM), in KiB; 0 when it
// cannot be read.
long peak_kib() {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f)
    return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
      break;
  std::fclose(f);
  return kib;
}

// Notes the peak memory at every progress report, by stage.
class PeakByStage : public bv::Progress {
public:
  explicit PeakByStage(StagePeaks *out) : out_(out) {}
  bool update(const bv::ProgressInfo &info) override {
    for (int i = 0; i < kStageCount; ++i)
      if (kStages[i] == info.stage)
        out_->kib[i] = peak_kib();
    return true;
  }

private:
  StagePeaks *out_;
};

// Enhances in into out with the options document (nullptr: the defaults)
// in a child process, which sends back its peaks by stage; a failed call
// ends the program.
bvbench::ChildCost enhance_child(const std::string &in, const std::string &out, const char *options,
                                 StagePeaks *peaks) {
  return bvbench::in_child(
      [&](StagePeaks *p) {
        bv::EnhanceOptions opts;
        if (const bv::Status s = bv::parse_options(options, &opts); !s.ok()) {
          std::fprintf(stderr, "options: %s\n", s.message().c_str());
          return 1;
        }
        PeakByStage progress(p);
        const bv::Result<bv::core::EnhanceReport> r = bv::core::enhance(in, out, opts, &progress);
        p->end_kib = peak_kib();
        if (!r.ok()) {
          std::fprintf(stderr, "enhance %s: %s\n", options ? options : "{}", r.message().c_str());
          return 1;
        }
        return 0;
      },
      peaks);
}

// The first stage by the end of which the call's peak had been reached;
// "after the stages" when it was reached once they were done.
const char *peak_stage(const StagePeaks &p) {
  for (int i = 0; i < kStageCount; ++i)
    if (p.kib[i] != 0 && p.kib[i] >= p.end_kib)
      return bv::core::stage_name(kStages[i]);
  return "after the stages";
}

// One line per stage that ran: the peak so far at its end, in MiB.
void print_peaks(const char *label, const StagePeaks &p) {
  std::printf("  %-8s", label);
  for (int i = 0; i < kStageCount; ++i)
    if (p.kib[i] != 0)
      std::printf(" | %s %.1f", bv::core::stage_name(kStages[i]), mib(p.kib[i]));
  std::printf(" | end %.1f\n", mib(p.end_kib));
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

  const bvbench::ChildCost enh = enhance_child(in, out, nullptr, &row.enhance_peaks);
  row.enhance_mib = mib(enh.rss_kib);
  row.enhance_s = enh.seconds;
  std::remove(out.c_str());

  const bvbench::ChildCost clean = enhance_child(in, out, kCleanupOptions, &row.cleanup_peaks);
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

  std::printf("\npeak resident memory (MiB) at the end of each stage of enhance, and the stage "
              "that reached the call's peak:\n");
  for (const Row &r : rows) {
    std::printf("%d minutes: defaults peak in %s, cleanup peak in %s\n", r.minutes,
                peak_stage(r.enhance_peaks), peak_stage(r.cleanup_peaks));
    print_peaks("defaults", r.enhance_peaks);
    print_peaks("cleanup", r.cleanup_peaks);
  }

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
