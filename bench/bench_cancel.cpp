// Cancel latency per stage, in wall time: how long a caller waits from
// wanting to stop to the call's return. Two parts make it up:
//   look    the longest wall time between two progress reports of the
//           stage (a cancel asked for just after a report waits for the
//           next one), from a whole call;
//   unwind  from the report that answered "stop" to the call's return,
//           with the cancel raised 30% and 60% of the way through the
//           stage's reports.
// The worst latency is the look plus the larger unwind (goal: 1 s).
// Inputs: 10 minutes of 44.1 kHz stereo (tone, pink noise, clicks, a second
// of silence at each end) through every stage, the ceiling hold's second
// encode included; 60 s of 192 kHz stereo speech with clicks through click
// repair; probe, batch and tag of the 10-minute file.
//   bench_cancel [THREADS]     (default 4)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "bench_util.h"
#include "core/brevane_core.h"
#include "media/hooks.h"

using namespace bv;

namespace {

std::atomic<int64_t> encoded{0};
void count_frame(const AVFrame *f) { encoded += f->nb_samples; }

struct Look {
  Stage stage;
  double at;
  int64_t encoded;
};

// Records every report; stops at the n-th report of one stage and notes
// when.
struct Clock : Progress {
  Stage stage = Stage::Decode;
  int cancel_at = 0;
  int seen = 0;
  bool raised = false;
  double raised_at = 0;
  std::vector<Look> looks;
  bool update(const ProgressInfo &info) override {
    const double t = bvbench::now();
    looks.push_back({info.stage, t, encoded.load()});
    if (raised)
      return false;
    if (cancel_at > 0 && info.stage == stage && ++seen == cancel_at) {
      raised = true;
      raised_at = t;
      return false;
    }
    return true;
  }
};

// A row of the table: a label, the stage its reports carry, and which of
// that stage's reports belong to it (the ceiling hold's are the reports of
// "measure after" once encoding has started again).
struct Row {
  std::string label;
  Stage stage;
  bool hold = false;
};

// Indices (among the stage's reports, 1-based) of the reports of a row in
// a whole call, and the longest wall time up to each from the report
// before it.
struct RowLooks {
  std::vector<int> nth;
  double longest = 0;
};

RowLooks row_looks(const std::vector<Look> &looks, const Row &row) {
  RowLooks r;
  int n = 0;
  int64_t stage_start = -1;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (looks[i].stage != row.stage)
      continue;
    ++n;
    if (stage_start < 0)
      stage_start = looks[i].encoded;
    const bool holding = looks[i].encoded > stage_start;
    if (row.stage == Stage::MeasureAfter && holding != row.hold)
      continue;
    r.nth.push_back(n);
    if (i > 0)
      r.longest = std::max(r.longest, looks[i].at - looks[i - 1].at);
  }
  return r;
}

struct Result3 {
  std::string label;
  int looks = 0;
  double look = 0, unwind30 = -1, unwind60 = -1;
};

void print(const std::vector<Result3> &rows, const char *title) {
  std::printf("\n%s\n", title);
  std::printf(
      "| stage | reports | look (s) | unwind at 30%% (s) | unwind at 60%% (s) | worst (s) |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Result3 &r : rows) {
    const double worst = r.look + std::max(r.unwind30, r.unwind60);
    std::printf("| %s | %d | %.3f | %.3f | %.3f | %.3f |\n", r.label.c_str(), r.looks, r.look,
                r.unwind30, r.unwind60, worst);
  }
  std::fflush(stdout);
}

// Runs call(clock) once whole, then once per cancel point of every row.
std::vector<Result3> measure(const std::vector<Row> &rows,
                             const std::function<bool(Clock &)> &call) {
  HookScope scope(MediaHooks{.writer_frame_observer = count_frame});
  Clock whole;
  encoded = 0;
  if (!call(whole)) {
    std::fprintf(stderr, "the whole call failed\n");
    std::exit(1);
  }
  std::vector<Result3> out;
  for (const Row &row : rows) {
    const RowLooks rl = row_looks(whole.looks, row);
    Result3 res;
    res.label = row.label;
    res.looks = static_cast<int>(rl.nth.size());
    res.look = rl.longest;
    if (rl.nth.empty()) {
      out.push_back(res);
      continue;
    }
    for (double at : {0.3, 0.6}) {
      Clock c;
      c.stage = row.stage;
      c.cancel_at =
          rl.nth[std::min(rl.nth.size() - 1, static_cast<std::size_t>(at * rl.nth.size()))];
      encoded = 0;
      const bool ok = call(c);
      const double unwind = bvbench::now() - c.raised_at;
      if (ok || !c.raised) {
        std::fprintf(stderr, "%s: the call was not cancelled\n", row.label.c_str());
        std::exit(1);
      }
      (at < 0.5 ? res.unwind30 : res.unwind60) = unwind;
    }
    std::fprintf(stderr, "  %s done\n", row.label.c_str());
    out.push_back(res);
  }
  return out;
}

std::string busy(const std::string &path, int seconds) {
  const std::string s = std::to_string(seconds - 2);
  bvbench::timed_system(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=220:sample_rate=44100:"
      "duration=" +
      s +
      " -f lavfi -i anoisesrc=color=pink:seed=7:amplitude=0.05:sample_rate=44100:duration=" + s +
      " -filter_complex \"[0][1]amix=inputs=2:normalize=0,volume=-20dB,"
      "aeval='val(0)+if(eq(mod(n\\,22050)\\,100)\\,0.8\\,0)':c=same,adelay=1s:all=1,"
      "apad=pad_dur=1\" -ac 2 -c:a pcm_s16le '" +
      path + "'");
  return path;
}

} // namespace

int main(int argc, char **argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  char tmpl[] = "/tmp/bench_cancel.XXXXXX";
  if (!mkdtemp(tmpl))
    return 1;
  const std::string dir = tmpl;
  const std::string in = busy(dir + "/busy.wav", 600);
  const std::string out = dir + "/out.wav";
  const char *a = "/usr/share/sounds/alsa/";
  const std::string hi = dir + "/speech192.wav";
  bvbench::timed_system(
      std::string("ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i ") + a +
      "Front_Center.wav -t 60 -af "
      "\"aresample=192000,aeval='val(0)+if(eq(mod(n\\,19200)\\,500)\\,0.6\\,0)'\" "
      "-ac 2 -c:a pcm_s16le '" +
      hi + "'");
  std::printf("Cancel latency, %d threads (bench/bench_cancel.cpp)\n", threads);

  auto enhance_with = [&](const std::string &src, const char *doc) {
    return [&, src, doc](Clock &c) {
      EnhanceOptions o;
      if (!parse_options(doc, &o).ok())
        return false;
      o.threads = threads;
      Result<core::EnhanceReport> r = core::enhance(src, out, o, &c);
      std::remove(out.c_str());
      return r.ok();
    };
  };
  print(measure(
            {
                {"decode and measure", Stage::Measure},
                {"remove hum", Stage::Dehum},
                {"trim silence", Stage::Trim},
                {"denoise", Stage::Denoise},
                {"level speech", Stage::Level},
                {"first loudness pass", Stage::FirstPass},
                {"second pass and encode", Stage::SecondPass},
                {"measure after", Stage::MeasureAfter},
                {"ceiling hold (encoded again)", Stage::MeasureAfter, true},
            },
            enhance_with(in, "{\"denoise\":4,\"repair_clicks\":true,\"normalize_peak\":true,"
                             "\"trim_silence\":true,\"dehum\":50,\"level_speech\":5,"
                             "\"eq\":\"voice\"}")),
        "10 minutes, 44.1 kHz stereo, every stage");
  print(measure({{"click repair at 192 kHz", Stage::SecondPass}},
                enhance_with(hi, "{\"repair_clicks\":true,\"loudnorm\":false}")),
        "60 s, 192 kHz stereo speech, click repair");
  print(measure({{"click repair and loudness at 192 kHz", Stage::SecondPass}},
                enhance_with(hi, "{\"repair_clicks\":true}")),
        "60 s, 192 kHz stereo speech, click repair and loudness normalization");

  const std::string in_dir = dir + "/in", batch_out = dir + "/batch";
  bvbench::timed_system("mkdir -p '" + in_dir + "' && cp '" + in + "' '" + in_dir + "/'");
  const std::string flac = dir + "/busy.flac";
  bvbench::timed_system("ffmpeg -nostdin -loglevel error -y -i '" + in + "' '" + flac + "'");
  std::vector<Result3> rest;
  for (const Result3 &r :
       measure({{"probe", Stage::Decode}}, [&](Clock &c) { return core::probe(in, &c).ok(); }))
    rest.push_back(r);
  for (const Result3 &r : measure({{"batch (loudness)", Stage::SecondPass}}, [&](Clock &c) {
         Result<core::BatchReport> b = core::batch(in_dir, batch_out, nullptr, &c, 1);
         bvbench::timed_system("rm -rf '" + batch_out + "'");
         return b.ok();
       }))
    rest.push_back(r);
  for (const Result3 &r : measure({{"tag", Stage::Measure}},
                                  [&](Clock &c) { return core::tag({flac}, false, 1, &c).ok(); }))
    rest.push_back(r);
  print(rest, "10 minutes, 44.1 kHz stereo: probe, batch, tag");
  bvbench::timed_system("rm -rf '" + dir + "'");
  return 0;
}
