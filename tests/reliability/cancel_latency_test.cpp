// How long a cancel can take, bounded by construction and counted in audio,
// never in time. Every stage looks at the caller's answer (a progress
// report) after a bounded amount of audio, and once told to stop it makes
// no further report, sends no more than a block to the encoder and writes
// no more than one block to its working audio. A stage's wall latency is
// then that audio at the stage's speed: bench/bench_cancel.cpp measures it,
// and bench/RESULTS.md has the figures.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/brevane_core.h"
#include "media/hooks.h"
#include "reliability/rel_util.h"
#include "support/testutil.h"

using namespace bv;

namespace {

// What the call did so far, counted by the media hooks.
std::atomic<int64_t> encoded_frames{0};
std::atomic<int64_t> spill_writes{0};
std::atomic<int64_t> spill_frames_read{0};
void count_frame(const AVFrame *f) { encoded_frames += f->nb_samples; }
void count_read(int64_t frames) { spill_frames_read += frames; }
bool count_spill_write() {
  ++spill_writes;
  return false; // never a fault
}

struct Look {
  Stage stage;
  double fraction;
  int64_t encoded, spill_writes, read;
};

// Records every report with the counters as they stood, and cancels at the
// n-th report of one stage; counts what comes after.
struct Watcher : Progress {
  Stage stage = Stage::Decode;
  int cancel_at = 0;      // 1-based within `stage`; 0: never
  bool any_stage = false; // counts the reports of every stage as `stage`'s
  std::vector<Look> looks;
  std::map<Stage, int> seen;
  bool raised = false;
  int reports_after = 0;
  Look at_cancel{};
  bool update(const ProgressInfo &info) override {
    if (raised) {
      ++reports_after;
      return false;
    }
    const Look look{info.stage, info.fraction, encoded_frames.load(), spill_writes.load(),
                    spill_frames_read.load()};
    looks.push_back(look);
    if (cancel_at > 0 && (any_stage || info.stage == stage) && ++seen[stage] == cancel_at) {
      raised = true;
      at_cancel = look;
      return false;
    }
    return true;
  }
  int64_t encoded_after() const { return encoded_frames.load() - at_cancel.encoded; }
  int64_t spill_writes_after() const { return spill_writes.load() - at_cancel.spill_writes; }
};

// Holds the counting hooks for the calls made while it lives.
struct Counting {
  HookScope scope{MediaHooks{.spill_write_fault = count_spill_write,
                             .writer_frame_observer = count_frame,
                             .spill_read_observer = count_read}};
  Counting() {
    encoded_frames = 0;
    spill_writes = 0;
    spill_frames_read = 0;
  }
};

int looks_of(const std::vector<Look> &looks, Stage s) {
  return static_cast<int>(
      std::count_if(looks.begin(), looks.end(), [s](const Look &l) { return l.stage == s; }));
}

// The audio of one block at `rate`, as every pass reads and writes it.
double block_seconds(int rate) {
  return static_cast<double>(std::clamp(rate / 2, 1024, 16384)) / rate;
}

// The most audio (seconds) a stage worked through between two looks: the
// frames sent to the encoder, the frames read from the working audio, and
// the share of the stage the reports moved by times the audio the stage
// works through (`passes` times the input). The work up to a look belongs
// to that look's stage, so a stage's flush at its end counts as its own. A
// stage that ends early (nothing to cut, no speech to level) jumps to its
// end with nothing done: a jump to the end counts only the audio it read,
// wrote and encoded.
double most_audio_between_looks(const std::vector<Look> &looks, Stage s, double passes,
                                double seconds, int rate) {
  std::size_t first = looks.size(), last = 0;
  for (std::size_t i = 0; i < looks.size(); ++i)
    if (looks[i].stage == s) {
      first = std::min(first, i);
      last = i;
    }
  if (first >= last)
    return 0;
  const double span = looks[last].fraction - looks[first].fraction;
  double most = 0;
  for (std::size_t i = first + 1; i <= last; ++i) {
    if (looks[i].stage != s)
      continue;
    const int64_t encoded = looks[i].encoded - looks[i - 1].encoded;
    const int64_t writes = looks[i].spill_writes - looks[i - 1].spill_writes;
    const int64_t read = looks[i].read - looks[i - 1].read;
    const bool idle_end =
        looks[i].fraction >= looks[last].fraction && encoded == 0 && writes == 0 && read == 0;
    const double share = span > 0 && looks[i - 1].stage == s && !idle_end
                             ? (looks[i].fraction - looks[i - 1].fraction) / span
                             : 0;
    most = std::max({most, static_cast<double>(encoded) / rate, static_cast<double>(read) / rate,
                     share * passes * seconds});
  }
  return most;
}

std::string make_wav(const std::string &path, const std::string &source, int rate, int channels,
                     const std::string &filter) {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + source + " -af '" + filter +
                          "' -ar " + std::to_string(rate) + " -ac " + std::to_string(channels) +
                          " -c:a pcm_s16le '" + path + "'";
  return bvtest::run(cmd) == 0 ? path : std::string();
}

// Tone and pink noise with a click every half second and a second of
// silence at each end: every stage has work to do.
std::string busy_input(const bvtest::TempDir &dir, const std::string &name, double seconds) {
  const std::string s = std::to_string(seconds), path = dir.file(name);
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=220:sample_rate=44100:"
      "duration=" +
      s +
      " -f lavfi -i anoisesrc=color=pink:seed=7:amplitude=0.05:sample_rate=44100:duration=" + s +
      " -filter_complex \"[0][1]amix=inputs=2:normalize=0,volume=-20dB,"
      "aeval='val(0)+if(eq(mod(n\\,22050)\\,100)\\,0.8\\,0)':c=same,adelay=1s:all=1,"
      "apad=pad_dur=1\" -ac 2 -c:a pcm_s16le '" +
      path + "'";
  return bvtest::run(cmd) == 0 ? path : std::string();
}

struct StageCase {
  Stage stage;
  double passes;    // the stage's work, in passes over the input
  double most_look; // seconds of audio allowed between two looks
};

// At 1 and 4 threads: one whole enhance, whose every stage must look at
// the caller's answer within its bound; then one enhance per cancel point
// (30% and 60% through the stage's reports), which must stop at once.
void check_stages(const std::string &in, const std::string &out_dir, const char *doc,
                  double seconds, int rate, const std::vector<StageCase> &stages,
                  bool held = false) {
  for (int threads : {1, 4}) {
    EnhanceOptions opts;
    ASSERT_TRUE(parse_options(doc, &opts).ok());
    opts.threads = threads;
    Watcher full;
    {
      Counting counting;
      Result<core::EnhanceReport> r = core::enhance(in, out_dir + "/full.wav", opts, &full);
      ASSERT_TRUE(r.ok()) << r.message();
      // Encoded again to hold the ceiling: the second encode's looks are
      // those of the stage it runs in (measure after).
      ASSERT_EQ(r->ceiling_passes.has_value(), held);
      ASSERT_EQ(bvtest::run("rm -f '" + out_dir + "/full.wav'"), 0);
    }
    // With one thread everything runs between the calling thread's looks.
    // With more, the calling thread looks as often, and what its workers
    // do besides is bounded by their queues (8 blocks), not by the looks.
    for (const StageCase &sc : stages) {
      SCOPED_TRACE(std::string(stage_name(sc.stage)) + ", " + std::to_string(threads) + " threads");
      ASSERT_GT(looks_of(full.looks, sc.stage), 2);
      if (threads == 1) {
        EXPECT_LE(most_audio_between_looks(full.looks, sc.stage, sc.passes, seconds, rate),
                  sc.most_look);
      }
    }
    for (const StageCase &sc : stages) {
      const int reports = looks_of(full.looks, sc.stage);
      for (double at : {0.3, 0.6}) {
        Watcher w;
        w.stage = sc.stage;
        w.cancel_at = std::max(1, static_cast<int>(at * reports));
        SCOPED_TRACE(std::string(stage_name(sc.stage)) + " at report " +
                     std::to_string(w.cancel_at) + " of " + std::to_string(reports) + ", " +
                     std::to_string(threads) + " threads");
        Counting counting;
        Result<core::EnhanceReport> r = core::enhance(in, out_dir + "/o.wav", opts, &w);
        ASSERT_TRUE(w.raised);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.message(), "cancelled");
        EXPECT_EQ(w.reports_after, 0);
        // At most the block under way, and the one the encoder's thread holds.
        EXPECT_LE(w.encoded_after(), 2 * 16384);
        EXPECT_LE(w.spill_writes_after(), 1);
        EXPECT_TRUE(reltest::names_in(out_dir).empty());
      }
    }
  }
}

std::string fresh_dir(const bvtest::TempDir &dir, const char *name) {
  const std::string d = dir.file(name);
  return bvtest::run("mkdir -p '" + d + "'") == 0 ? d : std::string();
}

} // namespace

// Every stage of an enhance with everything on, at 44.1 kHz, the ceiling
// hold's second encode included. The denoiser works at 48 kHz and back (two
// resampling passes and one per channel), reading 61440 frames at a time
// and looking every 0.5 s of them; the measurement of the processed audio
// is told as the stage before it (here the leveler's). The second pass's
// flush at its end holds loudnorm's 3 s window, which it encodes at over
// 100 times real time.
TEST(CancelLatency, EveryEnhanceStageLooksOftenAndStopsAtOnce) {
  bvtest::TempDir dir;
  const double seconds = 10;
  const std::string in = busy_input(dir, "busy.wav", seconds - 2);
  ASSERT_FALSE(in.empty());
  const char *doc = "{\"denoise\":4,\"repair_clicks\":true,\"normalize_peak\":true,"
                    "\"trim_silence\":true,\"dehum\":50,\"level_speech\":5,\"eq\":\"voice\"}";
  check_stages(in, fresh_dir(dir, "out"), doc, seconds, 44100,
               {
                   {Stage::Measure, 1, 1.0},
                   {Stage::Dehum, 3, 1.0},
                   {Stage::Trim, 2, 1.0},
                   {Stage::Denoise, 4, 1.5},
                   {Stage::Level, 2, 1.0},
                   {Stage::FirstPass, 1, 1.0},
                   {Stage::SecondPass, 1, 3.5},
                   {Stage::MeasureAfter, 1, 1.0},
               },
               true);
}

// Click repair at 192 kHz is the slowest work per second of audio there
// is: it looks after every block of 16384 frames (85 ms).
TEST(CancelLatency, ClickRepairAt192kHzLooksEveryBlock) {
  bvtest::TempDir dir;
  const int rate = 192000;
  const std::string in =
      make_wav(dir.file("clicks192.wav"), "-i /usr/share/sounds/alsa/Front_Center.wav", rate, 1,
               "atrim=0:1.5,aeval=val(0)+if(eq(mod(n\\,19200)\\,500)\\,0.6\\,0)");
  ASSERT_FALSE(in.empty());
  check_stages(in, fresh_dir(dir, "out"), "{\"repair_clicks\":true,\"loudnorm\":false}", 1.5, rate,
               {{Stage::SecondPass, 1, 1.2 * block_seconds(rate)}});
}

// Probe, batch and tag look as often (probe after every second of audio it
// decodes, a batch through its files' stages, tag after every block its
// measurement decodes) and stop at once.
TEST(CancelLatency, ProbeBatchAndTagLookOftenAndStopAtOnce) {
  bvtest::TempDir dir;
  const double seconds = 12;
  const std::string in_dir = fresh_dir(dir, "in");
  const std::string one = busy_input(dir, "in/a.wav", seconds - 2);
  ASSERT_FALSE(one.empty());
  for (const char *name : {"b.wav", "c.wav"})
    ASSERT_EQ(bvtest::run("cp '" + one + "' '" + in_dir + "/" + name + "'"), 0);
  std::vector<std::string> flacs;
  for (const char *name : {"a.flac", "b.flac"}) {
    flacs.push_back(dir.file(name));
    ASSERT_EQ(
        bvtest::run("ffmpeg -nostdin -loglevel error -y -i '" + one + "' '" + flacs.back() + "'"),
        0);
  }

  {
    SCOPED_TRACE("probe");
    Watcher full;
    ASSERT_TRUE(core::probe(one, &full).ok());
    ASSERT_GT(looks_of(full.looks, Stage::Decode), 2);
    EXPECT_LE(most_audio_between_looks(full.looks, Stage::Decode, 1, seconds, 44100), 1.0);
    const int reports = looks_of(full.looks, Stage::Decode);
    for (double at : {0.3, 0.6}) {
      Watcher w;
      w.stage = Stage::Decode;
      w.cancel_at = std::max(1, static_cast<int>(at * reports));
      Result<core::ProbeReport> r = core::probe(one, &w);
      ASSERT_TRUE(w.raised);
      EXPECT_EQ(r.message(), "cancelled");
      EXPECT_EQ(w.reports_after, 0);
    }
  }

  const char *doc = "{\"denoise\":4,\"repair_clicks\":true}";
  for (int jobs : {1, 2}) {
    SCOPED_TRACE("batch, " + std::to_string(jobs) + " jobs");
    Watcher full;
    {
      Counting counting;
      Result<core::BatchReport> r =
          core::batch(in_dir, dir.file("full" + std::to_string(jobs)), doc, &full, jobs);
      ASSERT_TRUE(r.ok()) << r.message();
    }
    // The files' own looks, passed on: between two, at most the second
    // pass's flush for each job, and what its encoder's queue held (8
    // frames of 4096).
    for (std::size_t i = 1; i < full.looks.size(); ++i)
      EXPECT_LE(full.looks[i].encoded - full.looks[i - 1].encoded, jobs * (3.5 * 44100 + 8 * 4096))
          << i;
    const int reports = static_cast<int>(full.looks.size());
    for (double at : {0.3, 0.6}) {
      Watcher w;
      w.any_stage = true;
      w.cancel_at = std::max(1, static_cast<int>(at * reports));
      const std::string out = fresh_dir(dir, "cut");
      Counting counting;
      Result<core::BatchReport> r = core::batch(in_dir, out, doc, &w, jobs);
      ASSERT_TRUE(w.raised);
      EXPECT_EQ(r.message(), "cancelled");
      EXPECT_EQ(w.reports_after, 0);
      // Each job: the block under way, and the one its encoder holds.
      EXPECT_LE(w.encoded_after(), jobs * 2 * 16384);
      EXPECT_LE(w.spill_writes_after(), jobs);
      for (const std::string &name : reltest::names_in(out))
        EXPECT_NE(name[0], '.') << "a temporary was left: " << name;
      ASSERT_EQ(bvtest::run("rm -rf '" + out + "'"), 0);
    }
  }

  for (int jobs : {1, 2}) {
    SCOPED_TRACE("tag, " + std::to_string(jobs) + " jobs");
    Watcher full;
    ASSERT_TRUE(core::tag(flacs, false, jobs, &full).ok());
    // At least one look per second of the audio measured.
    EXPECT_GE(looks_of(full.looks, Stage::Measure), 2 * seconds);
    const int reports = looks_of(full.looks, Stage::Measure);
    for (double at : {0.3, 0.6}) {
      Watcher w;
      w.stage = Stage::Measure;
      w.cancel_at = std::max(1, static_cast<int>(at * reports));
      Result<core::TagReport> r = core::tag(flacs, false, jobs, &w);
      ASSERT_TRUE(w.raised);
      EXPECT_EQ(r.message(), "cancelled");
      EXPECT_EQ(w.reports_after, 0);
    }
    for (const std::string &name : reltest::names_in(dir.path()))
      EXPECT_NE(name[0], '.') << "a temporary was left: " << name;
  }
}
