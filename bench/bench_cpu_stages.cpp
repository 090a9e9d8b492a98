// Where the CPU goes, stage by stage: probe and enhance of 10 minutes of
// speech over pink noise (44.1 kHz stereo wav, to m4a), with the default
// options and with the full chain (denoise 6, click repair, podcast EQ), at
// "threads" 1, 2 and 4. Each call runs alone in a child process of its own
// through the C interface, with a progress callback that reads the process's
// CPU time (getrusage RUSAGE_SELF, user + system, every thread) and the wall
// clock whenever the reported stage changes; a stage's CPU is the difference
// between its first report and the next stage's, and the last stage runs
// to the call's return (putting the output in place and the report are in
// it). What runs before the first report (opening the input, planning) has
// a row of its own, so the rows add up to the call. Work a thread still
// does for one stage after the next stage's first report counts for the
// next stage.
//
//   bench_cpu_stages [--only RUN] [--list]
//
// --only runs one of the runs (names from --list) and prints its table, for
// a profiler wrapped around this program. BV_BENCH_ROUNDS (default 1) runs
// every configuration that many times and keeps the round of median total
// CPU; BV_BENCH_DIR keeps the input between runs (default
// /tmp/bvbench_cpu); BV_BENCH_SECONDS shortens the input for a quick look;
// BV_BENCH_INPUT names another input file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench_util.h"
#include "brevane/brevane.h"

namespace {

// User plus system seconds of a rusage.
double cpu_seconds(const struct rusage &ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the process has spent so far, every thread, user and system.
double process_cpu() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return cpu_seconds(ru);
}

// One stage change as the callback saw it.
struct Mark {
  char stage[40] = {};
  double cpu = 0;
  double wall = 0;
};

// What a child sends back: the marks in order, the start and the end of
// the call.
struct Trace {
  int marks = 0;
  Mark mark[48];
  double start_cpu = 0, start_wall = 0;
  double end_cpu = 0, end_wall = 0;
  char mode[16] = {}; // the report's "loudnorm_mode", when it has one
};

// Copies the text value of "key" in the report into out (empty when the
// report has none).
void report_text(const char *json, const char *key, char *out, std::size_t size) {
  out[0] = 0;
  if (!json)
    return;
  const std::string needle = std::string("\"") + key + "\":\"";
  const char *p = std::strstr(json, needle.c_str());
  if (!p)
    return;
  p += needle.size();
  const char *q = std::strchr(p, '"');
  if (q)
    std::snprintf(out, size, "%.*s", static_cast<int>(q - p), p);
}

int on_progress(const char *stage, double, void *user) {
  Trace *t = static_cast<Trace *>(user);
  if (t->marks > 0 && std::strcmp(t->mark[t->marks - 1].stage, stage) == 0)
    return 0;
  if (t->marks == static_cast<int>(sizeof t->mark / sizeof t->mark[0]))
    return 0; // more changes than room: the rest counts for the last stage
  Mark &m = t->mark[t->marks++];
  m.cpu = process_cpu();
  m.wall = bvbench::now();
  std::snprintf(m.stage, sizeof m.stage, "%s", stage);
  return 0;
}

struct Config {
  const char *name;    // for --only
  const char *label;   // for the table
  bool probe;          // probe instead of enhance
  const char *options; // enhance's options document
};

const Config kConfigs[] = {
    {"probe", "probe", true, nullptr},
    {"defaults-1", "defaults, threads 1", false, "{\"threads\":1}"},
    {"defaults-2", "defaults, threads 2", false, "{\"threads\":2}"},
    {"defaults-4", "defaults, threads 4", false, "{\"threads\":4}"},
    {"full-1", "full chain, threads 1", false,
     "{\"denoise\":6,\"repair_clicks\":true,\"eq\":\"podcast\",\"threads\":1}"},
    {"full-2", "full chain, threads 2", false,
     "{\"denoise\":6,\"repair_clicks\":true,\"eq\":\"podcast\",\"threads\":2}"},
    {"full-4", "full chain, threads 4", false,
     "{\"denoise\":6,\"repair_clicks\":true,\"eq\":\"podcast\",\"threads\":4}"},
};

// Runs one configuration in a child; the child's own CPU as wait4 saw it
// is kept beside the trace, as a check on the rows' sum.
struct Run {
  Trace trace;
  double child_cpu = 0;
  double child_wall = 0;
};

Run run_one(const Config &c, const std::string &in, const std::string &out) {
  Run r;
  struct rusage before {};
  getrusage(RUSAGE_CHILDREN, &before);
  const bvbench::ChildCost cost = bvbench::in_child(
      [&](Trace *t) {
        char *json = nullptr;
        char *err = nullptr;
        t->start_cpu = process_cpu();
        t->start_wall = bvbench::now();
        const int rc = c.probe ? brevane_probe2(in.c_str(), on_progress, t, &json, &err)
                               : brevane_enhance2(in.c_str(), out.c_str(), c.options, on_progress,
                                                  t, &json, &err);
        t->end_cpu = process_cpu();
        t->end_wall = bvbench::now();
        report_text(json, "loudnorm_mode", t->mode, sizeof t->mode);
        if (rc != BREVANE_OK)
          std::fprintf(stderr, "%s: %s\n", c.name, err ? err : "failed");
        brevane_free(json);
        brevane_free(err);
        return rc == BREVANE_OK ? 0 : 1;
      },
      &r.trace);
  struct rusage after {};
  getrusage(RUSAGE_CHILDREN, &after);
  r.child_cpu = cpu_seconds(after) - cpu_seconds(before);
  r.child_wall = cost.seconds;
  return r;
}

// The rows of a trace: CPU and wall seconds per stage name, in the order
// the stages first appeared, with the time before the first report as a
// row of its own.
struct Row {
  std::string stage;
  double cpu = 0;
  double wall = 0;
};

std::vector<Row> rows_of(const Trace &t) {
  std::vector<Row> rows;
  auto add = [&rows](const std::string &name, double cpu, double wall) {
    for (Row &r : rows)
      if (r.stage == name) {
        r.cpu += cpu;
        r.wall += wall;
        return;
      }
    rows.push_back({name, cpu, wall});
  };
  const double first_cpu = t.marks > 0 ? t.mark[0].cpu : t.end_cpu;
  const double first_wall = t.marks > 0 ? t.mark[0].wall : t.end_wall;
  add("(before the first report)", first_cpu - t.start_cpu, first_wall - t.start_wall);
  for (int i = 0; i < t.marks; ++i) {
    const double next_cpu = i + 1 < t.marks ? t.mark[i + 1].cpu : t.end_cpu;
    const double next_wall = i + 1 < t.marks ? t.mark[i + 1].wall : t.end_wall;
    add(t.mark[i].stage, next_cpu - t.mark[i].cpu, next_wall - t.mark[i].wall);
  }
  return rows;
}

void print_table(const char *title, const std::vector<const Run *> &runs,
                 const std::vector<const char *> &labels) {
  // The stage names of all runs, in order of first appearance.
  std::vector<std::string> names;
  std::vector<std::vector<Row>> per;
  for (const Run *r : runs) {
    per.push_back(rows_of(r->trace));
    for (const Row &row : per.back())
      if (std::find(names.begin(), names.end(), row.stage) == names.end())
        names.push_back(row.stage);
  }
  std::printf("\n%s\n\n| stage |", title);
  for (const char *l : labels)
    std::printf(" %s: CPU s | wall s | CPU share |", l);
  std::printf("\n|---|");
  for (std::size_t i = 0; i < labels.size(); ++i)
    std::printf("---|---|---|");
  std::printf("\n");
  for (const std::string &name : names) {
    std::printf("| %s |", name.c_str());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Trace &t = runs[i]->trace;
      const double total = t.end_cpu - t.start_cpu;
      const Row *found = nullptr;
      for (const Row &row : per[i])
        if (row.stage == name)
          found = &row;
      if (found)
        std::printf(" %.2f | %.2f | %.0f %% |", found->cpu, found->wall,
                    total > 0 ? 100.0 * found->cpu / total : 0.0);
      else
        std::printf(" - | - | - |");
    }
    std::printf("\n");
  }
  std::printf("| **the call** |");
  for (const Run *r : runs)
    std::printf(" **%.2f** | **%.2f** | 100 %% |", r->trace.end_cpu - r->trace.start_cpu,
                r->trace.end_wall - r->trace.start_wall);
  std::printf("\n| the child process (wait4) |");
  for (const Run *r : runs)
    std::printf(" %.2f | %.2f | |", r->child_cpu, r->child_wall);
  std::printf("\n");
  if (!runs.empty() && runs[0]->trace.mode[0]) {
    std::printf("\nloudnorm_mode:");
    for (const Run *r : runs)
      std::printf(" %s", r->trace.mode);
    std::printf("\n");
  }
  std::fflush(stdout);
}

int rounds() {
  const char *v = std::getenv("BV_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 1;
  return n >= 1 ? n : 1;
}

// The round of median total CPU among several of the same configuration.
Run median_run(const Config &c, const std::string &in, const std::string &out) {
  std::vector<Run> all;
  for (int i = 0; i < rounds(); ++i)
    all.push_back(run_one(c, in, out));
  std::sort(all.begin(), all.end(), [](const Run &a, const Run &b) {
    return a.trace.end_cpu - a.trace.start_cpu < b.trace.end_cpu - b.trace.start_cpu;
  });
  return all[all.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
  const char *only = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list") == 0) {
      for (const Config &c : kConfigs)
        std::printf("%s\t%s\n", c.name, c.label);
      return 0;
    }
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
      continue;
    }
    std::fprintf(stderr, "usage: %s [--only RUN] [--list]\n", argv[0]);
    return 2;
  }
  const Config *chosen = nullptr;
  if (only) {
    for (const Config &c : kConfigs)
      if (std::strcmp(c.name, only) == 0)
        chosen = &c;
    if (!chosen) {
      std::fprintf(stderr, "no run named %s (see --list)\n", only);
      return 2;
    }
  }

  const char *keep = std::getenv("BV_BENCH_DIR");
  const std::string dir = keep ? keep : "/tmp/bvbench_cpu";
  std::system(("mkdir -p '" + dir + "'").c_str());
  const char *secs = std::getenv("BV_BENCH_SECONDS");
  const int seconds = secs && std::atoi(secs) > 0 ? std::atoi(secs) : 600;
  // BV_BENCH_INPUT measures another file instead (the speed table's
  // tones, say, whose second pass is linear).
  const char *other = std::getenv("BV_BENCH_INPUT");
  const std::string in =
      other && *other ? other : dir + "/speech_" + std::to_string(seconds) + "s.wav";
  const std::string out = dir + "/out.m4a";
  // The alsa prompt looped over quiet pink noise: speech with pauses and
  // a noise floor, as a recorded talk has.
  const std::string d = std::to_string(seconds);
  if (!(other && *other))
    bvbench::make_cached("ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i "
                         "/usr/share/sounds/alsa/Front_Center.wav"
                         " -f lavfi -i anoisesrc=c=pink:a=0.02:r=48000:d=" +
                             d +
                             " -filter_complex "
                             "\"[0][1]amix=inputs=2:normalize=0:duration=shortest\" -t " +
                             d + " -ar 44100 -ac 2 -c:a pcm_s16le -f wav",
                         in);

  if (other && *other)
    std::printf("brevane %s; input: %s, enhanced to m4a; rounds: %d\n", brevane_version(), other,
                rounds());
  else
    std::printf("brevane %s; input: %d s of speech over pink noise, 44.1 kHz stereo wav, "
                "enhanced to m4a; rounds: %d\n",
                brevane_version(), seconds, rounds());
  std::fflush(stdout);

  if (chosen) {
    const Run r = median_run(*chosen, in, out);
    print_table(chosen->label, {&r}, {chosen->label});
    return 0;
  }

  const Run probe = median_run(kConfigs[0], in, out);
  print_table("probe", {&probe}, {"probe"});
  for (int base : {1, 4}) {
    std::vector<Run> runs;
    for (int i = 0; i < 3; ++i)
      runs.push_back(median_run(kConfigs[base + i], in, out));
    print_table(base == 1 ? "enhance, default options" : "enhance, the full chain",
                {&runs[0], &runs[1], &runs[2]}, {"threads 1", "threads 2", "threads 4"});
  }
  return 0;
}
