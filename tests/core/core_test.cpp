// The core API: calls overlapping on several threads, progress reports and
// cancelling at every stage.
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/brevane_core.h"
#include "core/report_json.h"
#include "support/testutil.h"

using namespace bv;

namespace {

// Every name in a directory, hidden ones included.
std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Ten seconds of a noisy tone at 44.1 kHz stereo, made once per process.
const std::string &long_input() {
  static const std::string path = [] {
    const std::string p = "/tmp/bv_core_test_long_" + std::to_string(getpid()) + ".wav";
    EXPECT_EQ(
        bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                    "'sine=frequency=300:sample_rate=44100:duration=10' -f lavfi -i "
                    "'anoisesrc=a=0.05:c=pink:r=44100:d=10:s=7' -filter_complex amix=inputs=2 "
                    "-ac 2 -c:a pcm_s16le '" +
                    p + "'"),
        0);
    std::atexit([] {
      std::remove(("/tmp/bv_core_test_long_" + std::to_string(getpid()) + ".wav").c_str());
    });
    return p;
  }();
  return path;
}

EnhanceOptions full_chain() {
  EnhanceOptions o;
  o.denoise = 6;
  o.repair_clicks = 1;
  std::snprintf(o.eq, sizeof o.eq, "%s", "podcast");
  return o;
}

// The report with the output path left out, for runs into other folders.
std::string without_output(core::EnhanceReport r) {
  r.output.clear();
  return core::to_json(r).value_or("unwritable");
}

struct Recorder : Progress {
  std::vector<ProgressInfo> events;
  bool update(const ProgressInfo &info) override {
    events.push_back(info);
    return true;
  }
};

// Says stop at the first report of one stage.
struct CancelAt : Progress {
  Stage stage;
  bool cancelled = false;
  explicit CancelAt(Stage s) : stage(s) {}
  bool update(const ProgressInfo &info) override {
    if (info.stage == stage)
      cancelled = true;
    return !cancelled;
  }
};

} // namespace

// Probe and enhance of different files on four threads at once give the
// reports and files of the same calls made one after the other.
TEST(Core, OverlappingCallsMatchTheSequentialRun) {
  const std::vector<std::string> inputs = {bvtest::fixture("s16.wav"), bvtest::fixture("flac.flac"),
                                           bvtest::fixture("mp3.mp3"), bvtest::fixture("m4a.m4a")};
  const char *exts[] = {"wav", "flac", "m4a", "mp3"};
  bvtest::TempDir seq_dir, par_dir;
  struct Outcome {
    std::string probe, enhance;
  };
  auto run_one = [&](std::size_t i, const std::string &dir) {
    Outcome o;
    Result<core::ProbeReport> p = core::probe(inputs[i]);
    o.probe = p.ok() ? core::to_json(*p).value_or("?") : "error: " + p.message();
    EnhanceOptions opts = i % 2 ? full_chain() : EnhanceOptions{};
    const std::string out = dir + "/out" + std::to_string(i) + "." + exts[i];
    Result<core::EnhanceReport> e = core::enhance(inputs[i], out, opts);
    o.enhance = e.ok() ? without_output(*e) : "error: " + e.message();
    return o;
  };
  std::vector<Outcome> seq, par(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    seq.push_back(run_one(i, seq_dir.path()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    threads.emplace_back([&, i] { par[i] = run_one(i, par_dir.path()); });
  for (std::thread &t : threads)
    t.join();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(par[i].probe, seq[i].probe) << inputs[i];
    EXPECT_EQ(par[i].enhance, seq[i].enhance) << inputs[i];
    EXPECT_EQ(par[i].enhance.find("error"), std::string::npos) << par[i].enhance;
    const std::string name = "/out" + std::to_string(i) + "." + exts[i];
    EXPECT_EQ(bvtest::read_file(par_dir.path() + name), bvtest::read_file(seq_dir.path() + name))
        << name;
  }
}

// Every stage reports, in order, at least once per second of audio; the
// share of the call never goes down and ends at 1.
TEST(Core, ProgressIsMonotonicAndFrequent) {
  bvtest::TempDir dir;
  Recorder rec;
  Result<core::EnhanceReport> r =
      core::enhance(long_input(), dir.file("out.m4a"), full_chain(), &rec);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_FALSE(rec.events.empty());
  int per_stage[6] = {};
  for (std::size_t i = 0; i < rec.events.size(); ++i) {
    const ProgressInfo &e = rec.events[i];
    ++per_stage[static_cast<int>(e.stage)];
    EXPECT_GE(e.fraction, 0.0);
    EXPECT_LE(e.fraction, 1.0);
    if (i > 0) {
      EXPECT_GE(e.fraction, rec.events[i - 1].fraction) << i;
      EXPECT_GE(static_cast<int>(e.stage), static_cast<int>(rec.events[i - 1].stage)) << i;
    }
  }
  EXPECT_DOUBLE_EQ(rec.events.back().fraction, 1.0);
  EXPECT_EQ(rec.events.back().stage, Stage::MeasureAfter);
  // Ten seconds of audio: ten reports or more in every stage that reads it.
  // The written file is measured while it is encoded (an m4a, on several
  // threads): that stage only begins and ends.
  for (Stage s : {Stage::Measure, Stage::Denoise, Stage::FirstPass, Stage::SecondPass})
    EXPECT_GE(per_stage[static_cast<int>(s)], 10) << stage_name(s);
  EXPECT_GE(per_stage[static_cast<int>(Stage::MeasureAfter)], 2);
}

// A cancel at any stage ends the call with "cancelled", leaves the existing
// destination as it was and nothing else behind.
TEST(Core, CancelAtEveryStageLeavesNothingBehind) {
  for (Stage s : {Stage::Decode, Stage::Measure, Stage::Denoise, Stage::FirstPass,
                  Stage::SecondPass, Stage::MeasureAfter}) {
    bvtest::TempDir dir;
    const std::string out = dir.file("out.m4a");
    ASSERT_EQ(bvtest::run("echo previous > '" + out + "'"), 0);
    CancelAt cancel(s);
    Result<core::EnhanceReport> r = core::enhance(long_input(), out, full_chain(), &cancel);
    EXPECT_TRUE(cancel.cancelled) << stage_name(s);
    ASSERT_FALSE(r.ok()) << stage_name(s);
    EXPECT_EQ(r.message(), "cancelled");
    EXPECT_EQ(bvtest::read_file(out), "previous\n") << stage_name(s);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.m4a"}) << stage_name(s);
  }
}

// A batch with several jobs gives the report of the sequential batch, byte
// for byte, failures and skips included; cancelling it stops every file.
TEST(Core, BatchJobsGiveTheSequentialReport) {
  bvtest::TempDir in;
  for (const char *name : {"s16.wav", "flac.flac", "mp3.mp3", "m4a.m4a", "vorbis.ogg", "float.wav",
                           "not_media.wav", "empty.wav", "u8.wav"})
    ASSERT_EQ(bvtest::run("cp '" + bvtest::fixture(name) + "' '" + in.file(name) + "'"), 0);
  ASSERT_EQ(bvtest::run("echo notes > '" + in.file("readme.txt") + "'"), 0);
  const char *opts = "{\"denoise\":3,\"eq\":\"voice\"}";
  bvtest::TempDir out1, out4;
  Result<core::BatchReport> one = core::batch(in.path(), out1.path(), opts, nullptr, 1);
  Result<core::BatchReport> four = core::batch(in.path(), out4.path(), opts, nullptr, 4);
  ASSERT_TRUE(one.ok() && four.ok());
  const std::string a = core::to_json(*one).value_or("?"), b = core::to_json(*four).value_or("?");
  EXPECT_EQ(a, b);
  EXPECT_EQ(one->failed, 2) << a;
  EXPECT_EQ(one->skipped, 1) << a;
  EXPECT_EQ(names_in(out1.path()), names_in(out4.path()));

  struct StopSoon : Progress {
    std::atomic<int> calls{0};
    bool update(const ProgressInfo &) override { return ++calls < 3; }
  } stop;
  bvtest::TempDir out_c;
  Result<core::BatchReport> c = core::batch(in.path(), out_c.path(), opts, &stop, 4);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.message(), "cancelled");
  for (const std::string &n : names_in(out_c.path()))
    EXPECT_NE(n[0], '.') << "temporary left behind: " << n;
}

// Where the system starts fewer threads than the jobs ask for (a process
// limit), a batch and a tag call go on with the threads they got: every
// file is done, and nothing aborts. Run in a child under a user id of its
// own whose limit leaves room for two threads besides the calling one.
TEST(Core, JobsGoOnWithTheThreadsTheSystemGives) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run the child under a user id of its own";
  bvtest::TempDir in, out;
  const int files = 6;
  for (int i = 0; i < files; ++i)
    ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                          "sine=frequency=330:sample_rate=44100:duration=0.5 -c:a flac '" +
                          in.file(std::to_string(i) + ".flac") + "'"),
              0);
  ASSERT_EQ(bvtest::run("chmod -R a+rwX '" + in.path() + "' '" + out.path() + "'"), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No gtest in the child: its exit status says what it found.
    const uid_t id = 40000 + static_cast<uid_t>(getpid() % 20000);
    const rlimit two_more{3, 3};
    if (setgid(id) != 0 || setuid(id) != 0 || setrlimit(RLIMIT_NPROC, &two_more) != 0)
      _exit(10);
    Result<core::BatchReport> b =
        core::batch(in.path(), out.path(), "{\"loudnorm\":false,\"threads\":1}", nullptr, 8);
    if (!b.ok() || b->processed != files || b->failed != 0)
      _exit(11);
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i)
      paths.push_back(out.file(std::to_string(i) + ".flac"));
    Result<core::TagReport> t = core::tag(paths, false, 8);
    if (!t.ok() || t->tagged != files)
      _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user id of its own, 11: batch, 12: tag";
}

// The enhance report's loudness members come after the others, in their
// order: the mode, the note only when there is one, both loudness ranges,
// and the reason of a skipped file only when it was skipped. A report with
// no mode (none was decided) has none of them.
TEST(Core, EnhanceReportLoudnessMembers) {
  core::EnhanceReport r;
  r.output = "o.wav";
  r.applied = {"loudnorm"};
  const std::string head = "{\"output\":\"o.wav\",\"before_lufs\":0.0,\"after_lufs\":0.0,"
                           "\"before_peak\":0.0,\"after_peak\":0.0,\"size_mb\":0.0,"
                           "\"duration_s\":0.0,\"applied\":[\"loudnorm\"]";
  EXPECT_EQ(core::to_json(r).value_or("?"), head + "}");
  r.loudnorm_mode = "linear";
  r.lra_before = 6.5;
  r.lra_after = 6.25;
  EXPECT_EQ(core::to_json(r).value_or("?"),
            head + ",\"loudnorm_mode\":\"linear\",\"lra_before\":6.5,\"lra_after\":6.25}");
  r.loudness_passes = 1;
  r.loudnorm_mode = "skipped";
  r.loudnorm_note = "within the tolerance of the target: copied";
  r.skipped_reason = "already at -14.10 LUFS, within the tolerance of the target; copied";
  EXPECT_EQ(core::to_json(r).value_or("?"),
            head + ",\"loudness_passes\":1,\"loudnorm_mode\":\"skipped\",\"loudnorm_note\":"
                   "\"within the tolerance of the target: copied\",\"lra_before\":6.5,"
                   "\"lra_after\":6.25,\"skipped_reason\":\"already at -14.10 LUFS, within the "
                   "tolerance of the target; copied\"}");
}
