// Speed benchmark: every figure as a ratio to the tool a user would run on
// the same machine and the same 10-minute 44.1 kHz stereo file, each run
// in a child process of its own (wall time and peak resident memory), each
// the median of several rounds (BV_BENCH_ROUNDS, default 3):
//
//   probe against `ffmpeg -af ebur128=peak=true` and against loudgain;
//   enhance with default options (wav to m4a) against the hand-made
//   two-pass loudnorm pipeline, on several threads and on one;
//   enhance with denoise 6, click repair and the podcast EQ against the
//   same chain typed as two ffmpeg runs (afftdn stands in for RNNoise,
//   whose ffmpeg filter needs a model file the distribution does not ship);
//   one loudness pass against the hand-made pipeline, against two passes
//   and against bs1770gain --norm into m4a;
//   a batch of eight one-minute files with "jobs": 4 against "jobs": 1.
//
// Tools that are not installed are left out of the table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/brevane_core.h"
#include "core/report_json.h"
#include "options/options.h"

namespace {

using bvbench::ChildCost;

int rounds() {
  const char *v = std::getenv("BV_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 3;
  return n >= 1 ? n : 1;
}

// The median wall time and the largest peak memory of several runs.
struct Median {
  double seconds = 0;
  long rss_kib = 0;
};

Median median_of(const std::function<ChildCost()> &run) {
  std::vector<double> times;
  long rss = 0;
  for (int i = 0; i < rounds(); ++i) {
    const ChildCost c = run();
    times.push_back(c.seconds);
    rss = std::max(rss, c.rss_kib);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], rss};
}

// A shell command run in a child; its output is thrown away.
ChildCost tool(const std::string &cmd) {
  return bvbench::in_child([&] {
    execl("/bin/sh", "sh", "-c", (cmd + " >/dev/null 2>&1").c_str(), static_cast<char *>(nullptr));
    return 127;
  });
}

bool installed(const char *name) {
  return bvbench::run_capture(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

ChildCost lib_enhance(const std::string &in, const std::string &out, const char *options) {
  return bvbench::in_child([&] {
    bv::EnhanceOptions opts;
    if (!bv::parse_options(options, &opts).ok())
      return 2;
    const bv::Result<bv::core::EnhanceReport> rep = bv::core::enhance(in, out, opts);
    if (!rep.ok()) {
      std::fprintf(stderr, "enhance: %s\n", rep.message().c_str());
      return 1;
    }
    return bv::core::to_json(rep.value()) ? 0 : 1;
  });
}

ChildCost lib_probe(const std::string &in) {
  return bvbench::in_child([&] {
    const bv::Result<bv::core::ProbeReport> rep = bv::core::probe(in);
    return rep.ok() && bv::core::to_json(rep.value()) ? 0 : 1;
  });
}

ChildCost lib_batch(const std::string &src, const std::string &dst, int jobs, int files) {
  return bvbench::in_child([&] {
    const std::string doc = "{\"jobs\":" + std::to_string(jobs) + "}";
    bv::EnhanceOptions opts;
    if (!bv::parse_options(doc.c_str(), &opts).ok())
      return 2;
    const bv::Result<bv::core::BatchReport> rep =
        bv::core::batch(src, dst, doc.c_str(), nullptr, opts.jobs);
    if (!rep.ok() || rep->processed != files || rep->failed != 0)
      return 1;
    return 0;
  });
}

// The hand-made two passes of a filter chain ahead of loudnorm: the first
// reads loudnorm's figures, the second applies them and encodes aac at
// 192 kb/s, as a script would.
std::string two_runs(const std::string &in, const std::string &out, const std::string &pieces) {
  const std::string pre = pieces.empty() ? "" : pieces + ",";
  const std::string field = "$(echo \"$j\" | sed -n 's/.*\"%s\" : \"\\(.*\\)\".*/\\1/p')";
  auto get = [&](const char *key) {
    char buf[200];
    std::snprintf(buf, sizeof buf, field.c_str(), key);
    return std::string(buf);
  };
  return "j=$(ffmpeg -nostdin -hide_banner -nostats -i '" + in + "' -af '" + pre +
         "loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json' -f null - 2>&1 | tail -n 12); "
         "ffmpeg -nostdin -loglevel error -y -i '" +
         in + "' -af \"" + pre + "loudnorm=I=-14:TP=-1.5:LRA=11:measured_I=" + get("input_i") +
         ":measured_TP=" + get("input_tp") + ":measured_LRA=" + get("input_lra") +
         ":measured_thresh=" + get("input_thresh") + ":offset=" + get("target_offset") +
         ":linear=true\" -c:a aac -b:a 192k '" + out + "'";
}

struct Row {
  std::string what;
  Median lib;
  std::string against;
  Median ref;
};

void print_row(const Row &r) {
  std::printf("| %s | %.2f s | %.0f MiB | %s | %.2f s | %.0f MiB | **%.2f** |\n", r.what.c_str(),
              r.lib.seconds, r.lib.rss_kib / 1024.0, r.against.c_str(), r.ref.seconds,
              r.ref.rss_kib / 1024.0, r.lib.seconds / r.ref.seconds);
  std::fflush(stdout);
}

// The passes a one-pass enhance of in took, from its report.
int passes_taken(const std::string &in, const std::string &out) {
  int passes = 0;
  bvbench::in_child(
      [&](int *p) {
        bv::EnhanceOptions opts;
        (void)bv::parse_options("{\"loudness_passes\":1}", &opts);
        const bv::Result<bv::core::EnhanceReport> rep = bv::core::enhance(in, out, opts);
        if (!rep.ok())
          return 1;
        *p = rep->loudness_passes.value_or(0);
        return 0;
      },
      &passes);
  return passes;
}

} // namespace

int main() {
  const char *keep = std::getenv("BV_BENCH_DIR");
  const std::string dir = keep ? keep : "/tmp/bvbench_speed";
  std::system(("mkdir -p '" + dir + "'").c_str());
  // BV_BENCH_SECONDS shortens the input for a quick look (600 by default).
  const char *secs = std::getenv("BV_BENCH_SECONDS");
  const int seconds = secs && std::atoi(secs) > 0 ? std::atoi(secs) : 600;
  const std::string in = dir + "/input_" + std::to_string(seconds) + "s.wav";
  // Tones over pink noise with a slow swell, so that the level moves and
  // the loudness range is not zero.
  bvbench::make_cached(
      bvbench::tones_over_noise(seconds, ",tremolo=f=0.1:d=0.5") + " -c:a pcm_s16le -f wav", in);

  std::printf("cores: %u, rounds: %d, FFmpeg: %s\n", std::thread::hardware_concurrency(), rounds(),
              bv::core::version());
  std::printf("input: %d s 44.1 kHz stereo wav; one-pass enhance of it took %d loudness "
              "pass(es)\n\n",
              seconds, passes_taken(in, dir + "/check.m4a"));
  std::printf("| brevane | time | peak RSS | against | time | peak RSS | ratio |\n");
  std::printf("|---|---|---|---|---|---|---|\n");

  const Median probe = median_of([&] { return lib_probe(in); });
  print_row({"probe", probe, "`ffmpeg -af ebur128=peak=true`", median_of([&] {
               return tool("ffmpeg -nostdin -hide_banner -nostats -i '" + in +
                           "' -af ebur128=peak=true -f null -");
             })});
  if (installed("loudgain"))
    print_row(
        {"probe", probe, "`loudgain`", median_of([&] { return tool("loudgain '" + in + "'"); })});

  const Median hand = median_of([&] { return tool(two_runs(in, dir + "/hand.m4a", "")); });
  const Median defaults = median_of([&] { return lib_enhance(in, dir + "/lib.m4a", "{}"); });
  print_row({"enhance defaults -> m4a", defaults, "ffmpeg two passes by hand", hand});
  print_row({"enhance defaults, `threads` 1",
             median_of([&] { return lib_enhance(in, dir + "/lib1.m4a", "{\"threads\":1}"); }),
             "ffmpeg two passes by hand", hand});

  const char *full = "{\"denoise\":6,\"repair_clicks\":true,\"eq\":\"podcast\"}";
  const std::string podcast =
      "afftdn,adeclick,highpass=f=80:poles=2,equalizer=f=150:t=q:w=1.0:g=-3,"
      "equalizer=f=3000:t=q:w=1.0:g=3,equalizer=f=8000:t=q:w=1.4:g=2,bass=f=120:g=-2";
  const Median hand_full =
      median_of([&] { return tool(two_runs(in, dir + "/hand_full.m4a", podcast)); });
  print_row({"enhance denoise 6 + clicks + eq podcast",
             median_of([&] { return lib_enhance(in, dir + "/full.m4a", full); }),
             "the same chain, two ffmpeg runs", hand_full});
  print_row({"the same, `threads` 1", median_of([&] {
               return lib_enhance(
                   in, dir + "/full1.m4a",
                   "{\"denoise\":6,\"repair_clicks\":true,\"eq\":\"podcast\",\"threads\":1}");
             }),
             "the same chain, two ffmpeg runs", hand_full});

  const Median one =
      median_of([&] { return lib_enhance(in, dir + "/one.m4a", "{\"loudness_passes\":1}"); });
  print_row({"enhance `loudness_passes` 1", one, "ffmpeg two passes by hand", hand});
  print_row({"enhance `loudness_passes` 1", one, "enhance defaults (two passes)", defaults});
  if (installed("bs1770gain")) {
    const std::string out = dir + "/bs";
    print_row({"enhance `loudness_passes` 1", one, "`bs1770gain --norm=-14` -> m4a", median_of([&] {
                 return tool("rm -rf '" + out +
                             "' && bs1770gain --ebu --norm=-14 -a --codec=aac "
                             "--suffix=m4a -o '" +
                             out + "' '" + in + "'");
               })});
  }

  constexpr int kFiles = 8;
  const std::string bdir = dir + "/batch_in";
  std::system(("mkdir -p '" + bdir + "'").c_str());
  bvbench::make_cached(bvbench::tones_over_noise(60, ",tremolo=f=0.1:d=0.5") +
                           " -c:a pcm_s16le -f wav",
                       bdir + "/f1.wav");
  for (int i = 2; i <= kFiles; ++i)
    std::system(
        ("cp -n '" + bdir + "/f1.wav' '" + bdir + "/f" + std::to_string(i) + ".wav'").c_str());
  const Median jobs1 = median_of([&] { return lib_batch(bdir, dir + "/b1", 1, kFiles); });
  print_row({"batch of 8 one-minute files, `jobs` 4",
             median_of([&] { return lib_batch(bdir, dir + "/b4", 4, kFiles); }), "`jobs` 1",
             jobs1});
  return 0;
}
