// The exports with progress, called through the shared library from several
// threads at once: progress, cancelling in every stage, caller-owned results
// and error codes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brevane/brevane.h"
#include "support/testutil.h"

namespace {

// 4 s of a noisy 300 Hz tone, stereo, 48 kHz: long enough for every stage
// to report, short enough for a dozen calls.
void write_input(const std::string &path) {
  const int rate = 48000, seconds = 4;
  std::vector<int16_t> samples(static_cast<std::size_t>(rate) * seconds * 2);
  uint32_t lcg = 12345;
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(lcg >> 8) / (1 << 24) - 0.5) * 0.05;
    const double v = 0.2 * std::sin(2 * M_PI * 300.0 * static_cast<double>(i) / rate) + noise;
    samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(v * 32767);
  }
  bvtest::write_wav_s16(path, rate, 2, samples);
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What one call's callback saw, and when it cancels.
struct Watch {
  std::vector<std::string> stages; // in order, each once
  std::vector<int> reports;        // how many reports each had
  double last = 0;
  bool regressed = false;
  bool out_of_range = false;
  std::string cancel_at; // cancel at a report of this stage:
  int cancel_report = 1; // the first, or a later one
  int in_stage = 0;
  int calls = 0;
  // Called at the first report; may block (used to meet other calls).
  std::function<void()> on_first;
};

int watch_cb(const char *stage, double fraction, void *user) {
  Watch &w = *static_cast<Watch *>(user);
  if (w.calls++ == 0 && w.on_first)
    w.on_first();
  if (w.stages.empty() || w.stages.back() != stage) {
    w.stages.push_back(stage);
    w.reports.push_back(0);
    w.in_stage = 0;
  }
  ++w.in_stage;
  ++w.reports.back();
  if (fraction < w.last)
    w.regressed = true;
  if (!(fraction >= 0 && fraction <= 1))
    w.out_of_range = true;
  w.last = fraction;
  return !w.cancel_at.empty() && w.cancel_at == stage && w.in_stage >= w.cancel_report;
}

// The result of one call, with the caller-owned texts copied and freed.
struct Call {
  int rc = -100;
  bool has_report = false;
  std::string report;
  bool has_error = false;
  std::string error;
};

Call take(int rc, char *report, char *error) {
  Call c;
  c.rc = rc;
  if (report) {
    c.has_report = true;
    c.report = report;
  }
  if (error) {
    c.has_error = true;
    c.error = error;
  }
  brevane_free(report);
  brevane_free(error);
  return c;
}

Call enhance2(const std::string &in, const std::string &out, const char *options, Watch *w) {
  char *report = reinterpret_cast<char *>(1), *error = reinterpret_cast<char *>(1);
  const int rc = brevane_enhance2(in.c_str(), out.c_str(), options, w ? watch_cb : nullptr, w,
                                  &report, &error);
  return take(rc, report, error);
}

Call probe2(const std::string &in, Watch *w) {
  char *report = reinterpret_cast<char *>(1), *error = reinterpret_cast<char *>(1);
  const int rc = brevane_probe2(in.c_str(), w ? watch_cb : nullptr, w, &report, &error);
  return take(rc, report, error);
}

const char *const kAllStages = R"({"denoise":6,"repair_clicks":true,"eq":"podcast"})";

// The input every test here reads, made once.
const std::string &input_file() {
  static bvtest::TempDir dir;
  static const std::string path = [] {
    std::string p = dir.file("talk.wav");
    write_input(p);
    return p;
  }();
  return path;
}

// Four calls run at the same time: each one's first progress report waits
// until all four have reported, which only happens when no call waits for
// another. Each then finishes with its own report, a rising fraction and
// every stage.
TEST(Api, ProgressFromFourThreadsAtOnce) {
  const std::string &input_ = input_file();
  constexpr int kThreads = 4;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool met = true;
  auto meet = [&] {
    std::unique_lock<std::mutex> lock(m);
    ++arrived;
    cv.notify_all();
    // A generous bound that only guards against hanging the suite.
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return arrived >= kThreads; }))
      met = false;
  };
  bvtest::TempDir out;
  std::vector<Watch> watches(kThreads);
  std::vector<Call> calls(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    watches[i].on_first = meet;
    threads.emplace_back([&, i] {
      calls[i] =
          enhance2(input_, out.file("o" + std::to_string(i) + ".flac"), kAllStages, &watches[i]);
    });
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_TRUE(met) << "the calls did not all run at once";
  const std::vector<std::string> want = {"decode", "measure", "denoise", "first loudness pass",
                                         "second pass and encode"};
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(calls[i].rc, BREVANE_OK) << calls[i].error;
    EXPECT_FALSE(calls[i].has_error);
    EXPECT_NE(calls[i].report.find("\"output\":\"" + out.file("o" + std::to_string(i) + ".flac")),
              std::string::npos)
        << calls[i].report;
    EXPECT_FALSE(watches[i].regressed);
    EXPECT_FALSE(watches[i].out_of_range);
    const std::set<std::string> seen(watches[i].stages.begin(), watches[i].stages.end());
    for (const std::string &s : want)
      EXPECT_TRUE(seen.count(s)) << s;
    // Stages come in their order, none revisited.
    EXPECT_EQ(seen.size(), watches[i].stages.size());
  }
  EXPECT_EQ(names_in(out.path()).size(), static_cast<std::size_t>(kThreads));
}

// A cancel in any stage, at its first report or one further in, ends the
// call with the code and the text, writes nothing, leaves no temporary and
// keeps an existing destination as it was. A probe cancels the same way,
// part-way through its decoding as well. The cases run four at a time.
TEST(Api, CancelInEveryStageLeavesNothingBehind) {
  const std::string &input_ = input_file();
  bvtest::TempDir scratch;
  Watch enhance_run;
  ASSERT_EQ(enhance2(input_, scratch.file("stages.wav"), kAllStages, &enhance_run).rc, BREVANE_OK);
  ASSERT_GE(enhance_run.stages.size(), 5u);
  Watch probe_run;
  ASSERT_EQ(probe2(input_, &probe_run).rc, BREVANE_OK);
  ASSERT_EQ(probe_run.stages, (std::vector<std::string>{"decode", "measure"}));

  struct Case {
    bool probe;
    std::string stage;
    int report;
    bool existing;
    bvtest::TempDir dir;
    Watch watch;
    Call call;
  };
  std::vector<std::unique_ptr<Case>> cases;
  for (bool probe : {false, true}) {
    const Watch &run = probe ? probe_run : enhance_run;
    for (std::size_t k = 0; k < run.stages.size(); ++k) {
      const std::string &s = run.stages[k];
      // The first report of the stage, and one further in where it has more.
      for (int report : std::set<int>{1, std::min(3, run.reports[k])}) {
        for (bool existing : {false, true}) {
          if (probe && existing)
            continue;
          auto c = std::make_unique<Case>();
          c->probe = probe;
          c->stage = s;
          c->report = report;
          c->existing = existing;
          c->watch.cancel_at = s;
          c->watch.cancel_report = report;
          if (existing)
            bvtest::run("printf 'the old file' > '" + c->dir.file("out.m4a") + "'");
          cases.push_back(std::move(c));
        }
      }
    }
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < cases.size();) {
        Case &c = *cases[i];
        c.call = c.probe ? probe2(input_, &c.watch)
                         : enhance2(input_, c.dir.file("out.m4a"), kAllStages, &c.watch);
      }
    });
  }
  for (std::thread &t : threads)
    t.join();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c->probe ? "probe" : "enhance") + ", " + c->stage + ", report " +
                 std::to_string(c->report) +
                 (c->existing ? ", over an existing file" : ", new file"));
    EXPECT_EQ(c->call.rc, BREVANE_ERR_CANCELLED);
    EXPECT_EQ(c->call.error, "cancelled");
    EXPECT_FALSE(c->call.has_report);
    EXPECT_EQ(c->watch.stages.back(), c->stage);
    EXPECT_EQ(c->watch.in_stage, c->report) << "reports went on after the cancel";
    if (c->existing) {
      EXPECT_EQ(names_in(c->dir.path()), std::vector<std::string>{"out.m4a"});
      EXPECT_TRUE(bvtest::read_file(c->dir.file("out.m4a")) == "the old file")
          << "the destination was replaced";
    } else {
      EXPECT_TRUE(names_in(c->dir.path()).empty());
    }
  }
  // The probe's decoding was cancelled part-way, not only at its start.
  EXPECT_GE(probe_run.reports[0], 3);
}

// Probe and batch report progress and cancel too. A cancelled batch keeps
// the files it finished and leaves nothing of the one under way.
TEST(Api, ProbeAndBatchWithProgressAndCancel) {
  const std::string &input_ = input_file();
  Watch w;
  char *report = nullptr, *error = nullptr;
  int rc = brevane_probe2(input_.c_str(), watch_cb, &w, &report, &error);
  Call probed = take(rc, report, error);
  ASSERT_EQ(probed.rc, BREVANE_OK) << probed.error;
  EXPECT_EQ(probed.report.rfind("{\"duration_s\":4", 0), 0u) << probed.report;
  EXPECT_EQ(w.stages, (std::vector<std::string>{"decode", "measure"}));
  // 4 s of audio: at least one decoding report per second after its
  // start, then the end of the measurement at 1.
  EXPECT_GE(w.reports[0], 5);
  EXPECT_FALSE(w.regressed);
  EXPECT_EQ(w.last, 1);
  Watch stop;
  stop.cancel_at = "decode";
  rc = brevane_probe2(input_.c_str(), watch_cb, &stop, &report, &error);
  Call cancelled = take(rc, report, error);
  EXPECT_EQ(cancelled.rc, BREVANE_ERR_CANCELLED);
  EXPECT_EQ(cancelled.error, "cancelled");
  EXPECT_FALSE(cancelled.has_report);

  bvtest::TempDir in, out;
  bvtest::run("cp '" + input_ + "' '" + in.file("a.wav") + "' && cp '" + input_ + "' '" +
              in.file("b.wav") + "'");
  struct BatchWatch {
    int cancel_after_halfway = 0;
    double last = 0;
  } bw;
  auto cb = [](const char *, double fraction, void *user) {
    auto &b = *static_cast<BatchWatch *>(user);
    b.last = fraction;
    // The second file is under way once the batch is more than half done.
    return b.cancel_after_halfway && fraction > 0.55 ? 1 : 0;
  };
  bw.cancel_after_halfway = 1;
  rc = brevane_batch2(in.path().c_str(), out.path().c_str(), nullptr, cb, &bw, &report, &error);
  Call batch = take(rc, report, error);
  EXPECT_EQ(batch.rc, BREVANE_ERR_CANCELLED);
  EXPECT_EQ(batch.error, "cancelled");
  // The files go in directory order: one of them is complete, the other
  // absent.
  const std::vector<std::string> kept = names_in(out.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0] == "a.wav" || kept[0] == "b.wav") << kept[0];

  bw = BatchWatch{};
  rc = brevane_batch2(in.path().c_str(), out.path().c_str(), "{\"jobs\":2}", cb, &bw, &report,
                      &error);
  batch = take(rc, report, error);
  ASSERT_EQ(batch.rc, BREVANE_OK) << batch.error;
  EXPECT_NE(batch.report.find("\"processed\":2,\"failed\":0"), std::string::npos) << batch.report;
  EXPECT_DOUBLE_EQ(bw.last, 1.0);
}

// Failures give a code and the library's message, both caller-owned, and
// leave the old functions' error text alone.
TEST(Api, CallerOwnedFailuresGiveCodesAndMessages) {
  const char *old = nullptr;
  ASSERT_EQ(brevane_probe(nullptr, &old), -1);
  ASSERT_STREQ(brevane_last_error(), "null args");

  bvtest::TempDir out;
  const std::string media = bvtest::fixture("s16.wav");
  const std::string text = bvtest::fixture("not_media.wav");
  struct Row {
    const char *what;
    int (*run)(const Row &, char **, char **);
    std::string a, b;
    const char *options;
    int code;
    std::string message_start;
  };
  auto probe = [](const Row &r, char **j, char **e) {
    return brevane_probe2(r.a.c_str(), nullptr, nullptr, j, e);
  };
  auto enhance = [](const Row &r, char **j, char **e) {
    return brevane_enhance2(r.a.c_str(), r.b.c_str(), r.options, nullptr, nullptr, j, e);
  };
  auto batch = [](const Row &r, char **j, char **e) {
    return brevane_batch2(r.a.c_str(), r.b.c_str(), r.options, nullptr, nullptr, j, e);
  };
  const Row rows[] = {
      {"missing input", probe, "/nonexistent/x.wav", "", nullptr, BREVANE_ERR_NOT_FOUND,
       "file not found: /nonexistent/x.wav"},
      {"missing input", enhance, "/nonexistent/x.wav", out.file("x.wav"), nullptr,
       BREVANE_ERR_NOT_FOUND, "file not found: /nonexistent/x.wav"},
      {"missing directory", batch, "/nonexistent", out.file("b"), nullptr, BREVANE_ERR_NOT_FOUND,
       "input dir not found: /nonexistent"},
      {"directory input", probe, out.path(), "", nullptr, BREVANE_ERR_NOT_FOUND,
       "not a regular file: " + out.path()},
      {"directory input", enhance, out.path(), out.file("x.wav"), nullptr, BREVANE_ERR_NOT_FOUND,
       "not a regular file: " + out.path()},
      {"not audio", probe, text, "", nullptr, BREVANE_ERR_UNSUPPORTED, ""},
      {"unknown extension", enhance, media, out.file("x.xyz"), nullptr, BREVANE_ERR_UNSUPPORTED,
       "unsupported output extension"},
      {"broken options", enhance, media, out.file("x.wav"), "{denoise", BREVANE_ERR_INVALID_OPTIONS,
       "options JSON parse failed"},
      {"target out of reach", enhance, media, out.file("x.wav"), "{\"target_lufs\":-2}",
       BREVANE_ERR_INVALID_OPTIONS, "target_lufs"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    char *report = reinterpret_cast<char *>(1), *error = nullptr;
    const int rc = r.run(r, &report, &error);
    Call c = take(rc, report, error);
    EXPECT_EQ(c.rc, r.code) << c.error;
    EXPECT_FALSE(c.has_report);
    EXPECT_EQ(c.error.rfind(r.message_start, 0), 0u) << c.error;
    EXPECT_FALSE(c.error.empty());
  }
  EXPECT_TRUE(names_in(out.path()).empty());

  // A directory with no audio file: the code, and the report all the same.
  bvtest::TempDir empty;
  char *report = nullptr, *error = nullptr;
  const int rc = brevane_batch2(empty.path().c_str(), out.file("b").c_str(), nullptr, nullptr,
                                nullptr, &report, &error);
  Call none = take(rc, report, error);
  EXPECT_EQ(none.rc, BREVANE_ERR_NOT_FOUND);
  EXPECT_EQ(none.error.rfind("no audio files found in ", 0), 0u) << none.error;
  EXPECT_NE(none.report.find("\"processed\":0"), std::string::npos) << none.report;

  // Missing arguments; the message is optional to receive.
  report = reinterpret_cast<char *>(1);
  EXPECT_EQ(brevane_probe2(nullptr, nullptr, nullptr, &report, nullptr),
            BREVANE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(brevane_enhance2(media.c_str(), out.file("x.wav").c_str(), nullptr, nullptr, nullptr,
                             nullptr, &error),
            BREVANE_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(error, "null args");
  brevane_free(error);
  brevane_free(nullptr);

  EXPECT_STREQ(brevane_last_error(), "null args");
}

} // namespace
