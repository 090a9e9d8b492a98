// Batch processing: listing, skipping, naming, the report and its totals.
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "core/brevane_core.h"
#include "core/report_json.h"
#include "support/testutil.h"

using bvtest::TempDir;

namespace {

// The batch as the exported function gives it: status, report text and
// error text.
std::string g_report;
std::string g_error;
int op_batch(const char *in, const char *out, const char *options, const char **json) {
  g_error.clear();
  bv::Result<bv::core::BatchReport> r = bv::core::batch(in, out, options);
  if (!r.ok()) {
    g_error = r.message();
    return -1;
  }
  if (!r->files.empty() && !r->files.back().ok)
    g_error = r->files.back().error;
  g_report = bv::core::to_json(*r).value_or("unwritable");
  *json = g_report.c_str();
  if (r->error) {
    g_error = r->error->message;
    return -1;
  }
  return 0;
}

const char *kQuick = "{\"loudnorm\":false}";

struct Report {
  yyjson_doc *doc = nullptr;
  explicit Report(const char *text) { doc = yyjson_read(text, std::strlen(text), 0); }
  ~Report() { yyjson_doc_free(doc); }
  yyjson_val *get(const char *k) const { return yyjson_obj_get(yyjson_doc_get_root(doc), k); }
  int64_t count(const char *k) const { return yyjson_get_sint(get(k)); }
  // "in=out" or "in!error" for each entry, in order.
  std::string entries() const {
    std::string s;
    yyjson_arr_iter it = yyjson_arr_iter_with(get("files"));
    while (yyjson_val *e = yyjson_arr_iter_next(&it)) {
      s += yyjson_get_str(yyjson_obj_get(e, "in"));
      if (yyjson_val *o = yyjson_obj_get(e, "out"))
        s += std::string("=") + yyjson_get_str(o);
      else
        s += std::string("!") + yyjson_get_str(yyjson_obj_get(e, "error"));
      s += ";";
    }
    return s;
  }
};

void copy(const std::string &from, const std::string &to) {
  ASSERT_EQ(bvtest::run("cp '" + from + "' '" + to + "'"), 0);
}

void make_audio(const std::string &path, const char *codec_args) {
  ASSERT_EQ(bvtest::run(std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                    "sine=frequency=330:sample_rate=44100:duration=0.5 ") +
                        codec_args + " '" + path + "'"),
            0);
}

std::set<std::string> listing(const std::string &dir) {
  std::string out;
  bvtest::run("ls -A '" + dir + "'", &out);
  std::set<std::string> names;
  std::size_t start = 0, nl;
  while ((nl = out.find('\n', start)) != std::string::npos) {
    names.insert(out.substr(start, nl - start));
    start = nl + 1;
  }
  return names;
}

} // namespace

TEST(Batch, SkipsHiddenUnacceptedAndNonFiles) {
  TempDir in, out;
  copy(bvtest::fixture("s16.wav"), in.file("a.wav"));
  copy(bvtest::fixture("s16.wav"), in.file("b.MP3"));
  copy(bvtest::fixture("s16.wav"), in.file(".hidden.wav"));
  ASSERT_EQ(bvtest::run("echo hi > '" + in.file("notes.txt") + "'"), 0);
  ASSERT_EQ(mkdir(in.file("sub.wav").c_str(), 0755), 0);
  const char *json = nullptr;
  ASSERT_EQ(op_batch(in.path().c_str(), out.path().c_str(), kQuick, &json), 0);
  Report r(json);
  EXPECT_EQ(r.entries(), "a.wav=a.wav;");
  EXPECT_EQ(r.count("processed"), 1);
  EXPECT_EQ(r.count("failed"), 0);
  EXPECT_EQ(r.count("skipped"), 3);
  const int64_t size = static_cast<int64_t>(bvtest::read_file(out.file("a.wav")).size());
  yyjson_val *entry = yyjson_arr_get(r.get("files"), 0);
  EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(entry, "size_bytes")), size);
  EXPECT_DOUBLE_EQ(yyjson_get_real(r.get("total_mb")), size / 1048576.0);
  EXPECT_EQ(listing(out.path()), std::set<std::string>{"a.wav"});
}

TEST(Batch, OutputNamesFollowTheExtensionTable) {
  TempDir in, out;
  make_audio(in.file("talk.aac"), "-c:a aac -f adts");
  make_audio(in.file("x.tar.ogg"), "-c:a libvorbis");
  make_audio(in.file("clip.webm"), "-c:a libopus");
  make_audio(in.file("a.m4a"), "-c:a aac");
  make_audio(in.file("a.aac"), "-c:a aac -f adts");
  const char *json = nullptr;
  ASSERT_EQ(op_batch(in.path().c_str(), out.path().c_str(), kQuick, &json), 0) << g_error.c_str();
  Report r(json);
  EXPECT_EQ(r.count("processed"), 5);
  const std::string e = r.entries();
  for (const char *want : {"talk.aac=talk.m4a;", "x.tar.ogg=x.tar.ogg;", "clip.webm=clip.m4a;",
                           "a.m4a=a.m4a;", "a.aac=a.m4a;"})
    EXPECT_NE(e.find(want), std::string::npos) << want << " in " << e;
  EXPECT_EQ(listing(out.path()),
            (std::set<std::string>{"talk.m4a", "x.tar.ogg", "clip.m4a", "a.m4a"}));
}

TEST(Batch, NothingToDoStillGivesTheReport) {
  TempDir in, out;
  const char *json = "caller's";
  ASSERT_EQ(op_batch(in.path().c_str(), out.path().c_str(), nullptr, &json), -1);
  EXPECT_EQ(g_error, "no audio files found in " + in.path());
  EXPECT_STREQ(json, "{\"files\":[],\"processed\":0,\"failed\":0,\"skipped\":0,\"total_mb\":0.0}");

  // More names than the listing holds: only 512 are looked at.
  ASSERT_EQ(bvtest::run("cd '" + in.path() + "' && for i in $(seq 600); do : > n$i.txt; done"), 0);
  ASSERT_EQ(op_batch(in.path().c_str(), out.path().c_str(), nullptr, &json), -1);
  Report r(json);
  EXPECT_EQ(r.count("skipped"), 512);
  EXPECT_EQ(r.count("processed"), 0);
}

TEST(Batch, InvalidOptionsFailEveryFileButNotTheBatch) {
  TempDir in, out;
  copy(bvtest::fixture("s16.wav"), in.file("one.wav"));
  copy(bvtest::fixture("flac.flac"), in.file("two.flac"));
  const char *json = nullptr;
  ASSERT_EQ(op_batch(in.path().c_str(), out.path().c_str(), "{oops", &json), 0);
  Report r(json);
  EXPECT_EQ(r.count("failed"), 2);
  EXPECT_EQ(r.count("processed"), 0);
  const std::string e = r.entries();
  EXPECT_NE(e.find("one.wav!options JSON parse failed: {oops;"), std::string::npos) << e;
  EXPECT_NE(e.find("two.flac!options JSON parse failed: {oops;"), std::string::npos) << e;
  EXPECT_STREQ(g_error.c_str(), "options JSON parse failed: {oops");
  EXPECT_TRUE(listing(out.path()).empty());
}

TEST(Batch, IntoItsOwnInputDirectory) {
  TempDir in;
  copy(bvtest::fixture("s16.wav"), in.file("a.wav"));
  make_audio(in.file("talk.aac"), "-c:a aac -f adts");
  const char *json = nullptr;
  ASSERT_EQ(op_batch(in.path().c_str(), in.path().c_str(), kQuick, &json), 0) << g_error.c_str();
  Report r(json);
  EXPECT_EQ(r.count("processed"), 2); // talk.m4a, written meanwhile, is not picked up
  EXPECT_EQ(listing(in.path()), (std::set<std::string>{"a.wav", "talk.aac", "talk.m4a"}));
}

TEST(Batch, CreatesNestedOutputEvenWhenTheInputCannotBeListed) {
  TempDir base;
  ASSERT_EQ(chmod(base.path().c_str(), 0777), 0);
  const std::string in = base.file("locked"), out = base.file("out/x/y");
  ASSERT_EQ(mkdir(in.c_str(), 0), 0);
  // Root lists any directory, so the call runs as an unprivileged user.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(10);
    const char *json = nullptr;
    const int rc = op_batch(in.c_str(), out.c_str(), nullptr, &json);
    const bool ok = rc == -1 && g_error == "cannot open dir " + in;
    _exit(ok ? 0 : 11);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  EXPECT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  chmod(in.c_str(), 0755);
}
