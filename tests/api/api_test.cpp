// The exported interface, called through the shared library: error text,
// version, entry checks, the report text and its lifetime.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/version.h>
}

#include "base/version.h"
#include "brevane/brevane.h"
#include "core/report_json.h"
#include "support/testutil.h"

namespace {

// While set, rename() refuses: putting an enhance call's output in place,
// the last thing the call does, fails.
std::atomic<bool> g_refuse_rename{false};

} // namespace

// Stands in for the C library's rename; the shared library's calls reach it
// because this program defines it.
extern "C" __attribute__((visibility("default"))) int rename(const char *from,
                                                             const char *to) noexcept {
  using Rename = int (*)(const char *, const char *);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  if (g_refuse_rename.load()) {
    errno = EXDEV;
    return -1;
  }
  return real(from, to);
}

namespace {

// A successful call empties the error text.
void succeed_once() {
  const char *out = nullptr;
  ASSERT_EQ(brevane_probe(bvtest::fixture("s16.wav").c_str(), &out), 0) << brevane_last_error();
}

} // namespace

TEST(Api, LastErrorIsNeverNullAndEmptyAfterASuccess) {
  ASSERT_NE(brevane_last_error(), nullptr);
  succeed_once();
  EXPECT_STREQ(brevane_last_error(), "");
  // It is kept until the next operation starts, and brevane_version does
  // not start one.
  const char *out = nullptr;
  EXPECT_EQ(brevane_probe(nullptr, &out), -1);
  (void)brevane_version();
  EXPECT_STREQ(brevane_last_error(), "null args");
}

TEST(Api, VersionTextIsStableAndNamesLibavformat) {
  const char *a = brevane_version();
  const char *b = brevane_version();
  EXPECT_EQ(a, b);
  char want[160];
  std::snprintf(want, sizeof want, "%s (libavformat %d.%d.%d, RNNoise)", BV_VERSION,
                LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO);
  EXPECT_STREQ(a, want);
}

TEST(Api, MissingArgumentsGiveNullArgsAndTouchNothing) {
  const char *out = "caller's";
  const char *in = "/etc/hostname";
  const int rcs[] = {
      brevane_probe(nullptr, &out),
      brevane_probe(in, nullptr),
      brevane_enhance(nullptr, "/tmp/x.wav", nullptr, &out),
      brevane_enhance(in, nullptr, nullptr, &out),
      brevane_enhance(in, "/tmp/x.wav", nullptr, nullptr),
      brevane_batch(nullptr, "/tmp/o", nullptr, &out),
      brevane_batch("/tmp", nullptr, nullptr, &out),
      brevane_batch("/tmp", "/tmp/o", nullptr, nullptr),
  };
  for (int rc : rcs)
    EXPECT_EQ(rc, -1);
  EXPECT_STREQ(brevane_last_error(), "null args");
  EXPECT_STREQ(out, "caller's");
}

TEST(Api, PathsThatAreNotRegularFilesAreNotFound) {
  bvtest::TempDir dir;
  const char *out = "caller's";
  for (const std::string &p : {dir.path(), dir.file("missing.wav"), std::string("/dev/null")}) {
    const std::string want =
        (p == dir.file("missing.wav") ? "file not found: " : "not a regular file: ") + p;
    EXPECT_EQ(brevane_probe(p.c_str(), &out), -1);
    EXPECT_EQ(std::string(brevane_last_error()), want);
    // The input is looked at before the options document.
    EXPECT_EQ(brevane_enhance(p.c_str(), dir.file("o.wav").c_str(), "{oops", &out), -1);
    EXPECT_EQ(std::string(brevane_last_error()), want);
  }
  EXPECT_EQ(brevane_batch(dir.file("missing").c_str(), dir.file("o").c_str(), nullptr, &out), -1);
  EXPECT_EQ(std::string(brevane_last_error()), "input dir not found: " + dir.file("missing"));
  EXPECT_EQ(brevane_batch("/etc/hostname", dir.file("o").c_str(), nullptr, &out), -1);
  EXPECT_STREQ(brevane_last_error(), "input dir not found: /etc/hostname");
  EXPECT_STREQ(out, "caller's");
  EXPECT_FALSE(bvtest::file_exists(dir.file("o")));
  // An empty output folder is refused, not taken as the root folder.
  const std::string stem = "bvtest-empty-out-" + std::to_string(::getpid());
  ASSERT_EQ(bvtest::run("cp " + bvtest::fixture("s16.wav") + " " + dir.file(stem + ".wav")), 0);
  EXPECT_EQ(brevane_batch(dir.path().c_str(), "", nullptr, &out), -1);
  EXPECT_STREQ(brevane_last_error(), "output dir is empty: name the folder to write into");
  EXPECT_FALSE(bvtest::file_exists("/" + stem + ".wav"));
}

TEST(Api, ErrorTextIsCutAt1023Bytes) {
  const std::string path = "/nonexistent/" + std::string(3000, 'x') + ".wav";
  const char *out = nullptr;
  EXPECT_EQ(brevane_probe(path.c_str(), &out), -1);
  const std::string err = brevane_last_error();
  EXPECT_EQ(err.size(), 1023u);
  EXPECT_EQ(err, ("file not found: " + path).substr(0, 1023));
}

TEST(Api, ReportStaysUntilTheNextCall) {
  const char *first = nullptr;
  ASSERT_EQ(brevane_probe(bvtest::fixture("s16.wav").c_str(), &first), 0);
  const std::string copy = first;
  EXPECT_EQ(copy.rfind("{\"duration_s\":", 0), 0u) << copy;
  // A failing call leaves the report where it was.
  const char *out = nullptr;
  EXPECT_EQ(brevane_probe("/nonexistent.wav", &out), -1);
  EXPECT_EQ(std::string(first), copy);
}

// An enhance call whose output cannot be put in place at the very end fails
// as a whole: the destination keeps its content, nothing is left beside it,
// the caller's pointer is untouched and the last report stays as it was.
TEST(Api, FailureToPutTheOutputInPlaceHandsOutNoReport) {
  bvtest::TempDir dir;
  const std::string in = bvtest::fixture("s16.wav");
  const std::string dst = dir.file("out.wav");
  ASSERT_EQ(bvtest::run("printf old > " + dst), 0);
  const char *first = nullptr;
  ASSERT_EQ(brevane_probe(in.c_str(), &first), 0) << brevane_last_error();
  const std::string kept = first;

  g_refuse_rename = true;
  const char *out = "caller's";
  const int rc = brevane_enhance(in.c_str(), dst.c_str(), nullptr, &out);
  const std::string message = brevane_last_error();
  char *report = reinterpret_cast<char *>(1), *error = nullptr;
  const int rc2 =
      brevane_enhance2(in.c_str(), dst.c_str(), nullptr, nullptr, nullptr, &report, &error);
  g_refuse_rename = false;

  EXPECT_EQ(rc, -1);
  EXPECT_EQ(message.rfind("cannot write output file " + dst + ": ", 0), 0u) << message;
  EXPECT_STREQ(out, "caller's");
  EXPECT_EQ(std::string(first), kept);
  EXPECT_EQ(rc2, BREVANE_ERR_IO);
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(error ? std::string(error) : "", message);
  brevane_free(report);
  brevane_free(error);
  EXPECT_EQ(bvtest::read_file(dst), "old");
  EXPECT_EQ(bvtest::run("test $(ls -A " + dir.path() + " | wc -l) -eq 1"), 0);
}

// The report text the exports give is the core's serialization.
TEST(ReportJson, CompactTextAndUnwritableReports) {
  bv::core::ProbeReport p;
  p.duration_s = 1;
  p.sample_rate = 44100;
  p.channels = 2;
  p.loudness_lufs = -20.5;
  p.true_peak_db = -1;
  p.noisefloor_db = -70;
  p.codec = "pcm_s16le";
  p.format = "x/\xc3\xa9";
  EXPECT_EQ(bv::core::to_json(p).value_or("none"),
            "{\"duration_s\":1.0,\"sample_rate\":44100,\"channels\":2,\"loudness_lufs\":-20.5,"
            "\"true_peak_db\":-1.0,\"noisefloor_db\":-70.0,\"codec\":\"pcm_s16le\",\"format\":"
            "\"x/\xc3\xa9\"}");
  bv::core::ProbeReport bad = p;
  bad.loudness_lufs = -HUGE_VAL;
  EXPECT_FALSE(bv::core::to_json(bad));

  bv::core::BatchReport b;
  b.files.push_back({"a.wav", true, "a.wav", 10, ""});
  b.files.push_back({"b.wav", false, "", 0, "cannot open input x"});
  b.processed = 1;
  b.failed = 1;
  b.skipped = 2;
  b.total_mb = 10 / 1048576.0;
  const std::string big(200000, 'y');
  b.files.push_back({big, false, "", 0, "e"});
  const std::string text = bv::core::to_json(b).value_or("none");
  EXPECT_EQ(text.rfind("{\"files\":[{\"in\":\"a.wav\",\"out\":\"a.wav\",\"size_bytes\":10},"
                       "{\"in\":\"b.wav\",\"error\":\"cannot open input x\"},{\"in\":\"" +
                           big + "\",\"error\":\"e\"}],\"processed\":1,\"failed\":1,\"skipped\":2,",
                       0),
            0u);
}

// Text that is not valid UTF-8 is written with each stray byte as U+FFFD;
// well-formed sequences stay as they are.
TEST(ReportJson, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xff\xfe", r + r},
      {"a\xe9"
       "b",
       "a" + r + "b"},                                         // Latin-1
      {"end\xc3", "end" + r},                                  // cut sequence
      {"\xc0\xaf", r + r},                                     // overlong
      {"\xe0\x80\xaf", r + r + r},                             // overlong, three bytes
      {"\xed\xa0\x80", r + r + r},                             // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},                     // past U+10FFFF
      {"\xe2\x82", r + r},                                     // two of three bytes
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\xf4\x8f\xbf\xbf", // valid, kept
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\xf4\x8f\xbf\xbf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    bv::core::EnhanceReport e;
    e.output = c.in;
    e.applied = {c.in};
    const std::string text = bv::core::to_json(e).value_or("none");
    EXPECT_EQ(text.rfind("{\"output\":\"" + c.out + "\",", 0), 0u) << text;
    EXPECT_NE(text.find("\"applied\":[\"" + c.out + "\"]"), std::string::npos) << text;
  }
}

// A name that is not UTF-8: the file is written under exactly that name, the
// call succeeds and its report names it with U+FFFD.
TEST(Api, NamesThatAreNotUtf8AreWrittenAndReported) {
  bvtest::TempDir dir;
  const std::string name = "caf\xe9 \xff.wav";
  const std::string shown = "caf\xef\xbf\xbd \xef\xbf\xbd.wav";
  ASSERT_EQ(bvtest::run("cp '" + bvtest::fixture("s16.wav") + "' '" + dir.file(name) + "'"), 0);
  const char *out = nullptr;
  ASSERT_EQ(brevane_probe(dir.file(name).c_str(), &out), 0) << brevane_last_error();

  const std::string dst = dir.file("out \xfe.flac");
  ASSERT_EQ(brevane_enhance(dir.file(name).c_str(), dst.c_str(), "{\"loudnorm\":false}", &out), 0)
      << brevane_last_error();
  EXPECT_STREQ(brevane_last_error(), "");
  EXPECT_NE(std::string(out).find("\"output\":\"" + dir.file("out \xef\xbf\xbd.flac") + "\""),
            std::string::npos)
      << out;
  EXPECT_TRUE(bvtest::file_exists(dst));

  // In a batch, with a valid name beside it: every file is written and the
  // report keeps both entries.
  bvtest::TempDir in, res;
  for (const std::string &n : {name, std::string("plain.wav")})
    ASSERT_EQ(bvtest::run("cp '" + bvtest::fixture("s16.wav") + "' '" + in.file(n) + "'"), 0);
  ASSERT_EQ(brevane_batch(in.path().c_str(), res.path().c_str(), "{\"loudnorm\":false}", &out), 0)
      << brevane_last_error();
  const std::string report = out;
  EXPECT_NE(report.find("{\"in\":\"" + shown + "\",\"out\":\"" + shown + "\","), std::string::npos)
      << report;
  EXPECT_NE(report.find("{\"in\":\"plain.wav\",\"out\":\"plain.wav\","), std::string::npos);
  EXPECT_NE(report.find("\"processed\":2,\"failed\":0"), std::string::npos) << report;
  EXPECT_TRUE(bvtest::file_exists(res.file(name)));
  EXPECT_TRUE(bvtest::file_exists(res.file("plain.wav")));
}

// Tags through the export: the report is the caller's; a cancel is
// cancelled; no files is an invalid argument.
TEST(Api, TagWritesLoudnessTagsAndCancels) {
  bvtest::TempDir dir;
  const std::string flac = dir.file("t.flac");
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                        "sine=frequency=440:sample_rate=44100:duration=2 -c:a flac " +
                        flac),
            0);
  const char *paths[] = {flac.c_str()};
  char *json = nullptr, *err = nullptr;
  ASSERT_EQ(brevane_tag(paths, 1, 0, 1, nullptr, nullptr, &json, &err), BREVANE_OK) << err;
  ASSERT_NE(json, nullptr);
  EXPECT_NE(std::string(json).find("\"tagged\":1"), std::string::npos) << json;
  brevane_free(json);
  const brevane_progress_fn stop = [](const char *, double, void *) { return 1; };
  EXPECT_EQ(brevane_tag(paths, 1, 0, 1, stop, nullptr, &json, &err), BREVANE_ERR_CANCELLED);
  EXPECT_STREQ(err, "cancelled");
  brevane_free(err);
  EXPECT_EQ(brevane_tag(paths, 0, 0, 1, nullptr, nullptr, &json, &err),
            BREVANE_ERR_INVALID_ARGUMENT);
  brevane_free(err);
}
