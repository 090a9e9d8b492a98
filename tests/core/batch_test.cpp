// Batch processing: listing, skipping, naming, the report and its totals.
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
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
  const char *json = nullptr;
  ASSERT_EQ(op_batch(in.path().c_str(), out.path().c_str(), kQuick, &json), 0) << g_error.c_str();
  Report r(json);
  EXPECT_EQ(r.count("processed"), 3);
  const std::string e = r.entries();
  for (const char *want : {"talk.aac=talk.m4a;", "x.tar.ogg=x.tar.ogg;", "clip.webm=clip.m4a;"})
    EXPECT_NE(e.find(want), std::string::npos) << want << " in " << e;
  EXPECT_EQ(listing(out.path()), (std::set<std::string>{"talk.m4a", "x.tar.ogg", "clip.m4a"}));
}

// Two inputs that would write one output, and outputs that would replace
// another input, fail in the plan: nothing is written for them, whatever
// the job count.
TEST(Batch, OutputsNeverReplaceAnotherFileOfTheBatch) {
  struct Case {
    const char *what;
    bool same_dir;
    std::vector<const char *> entries; // in the report, in any order
    std::set<std::string> written;     // new names in the output directory
  };
  const Case cases[] = {
      {"two inputs, one output: the input keeping its name wins",
       false,
       {"a.m4a=a.m4a;", "a.aac!output a.m4a is already the output of a.m4a in this batch;",
        "b.aac=b.m4a;", "b.wma!output b.m4a is already the output of b.aac in this batch;"},
       {"a.m4a", "b.m4a"}},
      {"into the input folder: replacing another input fails, onto itself is fine",
       true,
       {"a.m4a=a.m4a;", "a.aac!output a.m4a would replace a.m4a, another input of this batch;",
        "b.aac=b.m4a;", "b.wma!output b.m4a is already the output of b.aac in this batch;"},
       {"b.m4a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string one_report;
    for (int jobs : {1, 4}) {
      SCOPED_TRACE(jobs);
      TempDir in, out;
      make_audio(in.file("a.m4a"), "-c:a aac");
      make_audio(in.file("a.aac"), "-c:a aac -f adts");
      make_audio(in.file("b.aac"), "-c:a aac -f adts");
      ASSERT_EQ(bvtest::run("cp '" + in.file("b.aac") + "' '" + in.file("b.wma") + "'"), 0);
      const std::set<std::string> before = listing(in.path());
      const std::string aac = bvtest::read_file(in.file("a.aac"));
      // The same folder spelled another way is still the same folder.
      const std::string dst = c.same_dir ? in.path() + "/." : out.path();
      bv::Result<bv::core::BatchReport> rep =
          bv::core::batch(in.path(), dst, kQuick, nullptr, jobs);
      ASSERT_TRUE(rep.ok()) << rep.message();
      const std::string text = bv::core::to_json(*rep).value_or("");
      if (jobs == 1)
        one_report = text;
      EXPECT_EQ(text, one_report);
      Report r(text.c_str());
      const std::string e = r.entries();
      for (const char *want : c.entries)
        EXPECT_NE(e.find(want), std::string::npos) << want << " in " << e;
      EXPECT_EQ(r.count("processed"), 2);
      EXPECT_EQ(r.count("failed"), 2);
      std::set<std::string> fresh;
      for (const std::string &name : listing(dst))
        if (!before.count(name) || !c.same_dir)
          fresh.insert(name);
      EXPECT_EQ(fresh, c.written);
      EXPECT_EQ(bvtest::read_file(in.file("a.aac")), aac);
    }
  }
}

// The shards of a mixed directory (files that enhance, fail, collide and
// are skipped) cover every name once, each with the entry the whole batch
// gives it, chosen by position in the sorted listing.
TEST(Batch, ShardsCoverEveryNameOnce) {
  TempDir in, whole_out;
  for (const char *name : {"k.wav", "c.wav", "q.flac", "a.wav", "m.wav"})
    copy(bvtest::fixture("s16.wav"), in.file(name));
  copy(bvtest::fixture("flac.flac"), in.file("z.flac"));
  copy(bvtest::fixture("not_media.wav"), in.file("broken.wav"));
  make_audio(in.file("m.aac"), "-c:a aac -f adts");
  make_audio(in.file("t.aac"), "-c:a aac -f adts");
  ASSERT_EQ(bvtest::run("cp '" + in.file("t.aac") + "' '" + in.file("t.mkv") + "'"), 0);
  ASSERT_EQ(bvtest::run("echo hi > '" + in.file("notes.txt") + "'"), 0);
  ASSERT_EQ(mkdir(in.file("dir.wav").c_str(), 0755), 0);

  bv::Result<bv::core::BatchReport> whole = bv::core::batch(in.path(), whole_out.path(), kQuick);
  ASSERT_TRUE(whole.ok()) << whole.message();
  const int names = static_cast<int>(whole->order.size());
  ASSERT_EQ(names, 12);
  EXPECT_EQ(whole->processed, 8);
  EXPECT_EQ(whole->failed, 2);
  EXPECT_EQ(whole->skipped, 2);
  // The whole batch ranks each name by its place in byte order.
  std::set<std::string> sorted;
  for (const bv::core::BatchEntry &e : whole->files)
    sorted.insert(e.in);
  sorted.insert({"dir.wav", "notes.txt"});
  for (const bv::core::BatchEntry &e : whole->files)
    EXPECT_EQ(e.rank, std::distance(sorted.begin(), sorted.find(e.in))) << e.in;

  auto entry_text = [](const bv::core::BatchEntry &e) {
    return e.in + (e.ok ? "=" + e.out + ":" + std::to_string(e.size_bytes) : "!" + e.error);
  };
  std::map<int, std::string> want;
  for (const bv::core::BatchEntry &e : whole->files)
    want[e.rank] = entry_text(e);
  for (int rank : whole->skipped_ranks)
    want[rank] = "skipped";
  ASSERT_EQ(static_cast<int>(want.size()), names);

  for (int n : {1, 2, 3, 7}) {
    SCOPED_TRACE(n);
    TempDir out;
    std::map<int, std::string> got;
    int skipped = 0;
    for (int k = 0; k < n; ++k) {
      bv::Result<bv::core::BatchReport> part =
          bv::core::batch(in.path(), out.path(), kQuick, nullptr, 2, {k, n, false});
      ASSERT_TRUE(part.ok()) << part.message();
      EXPECT_FALSE(part->error) << "shard " << k; // other shards hold audio files
      EXPECT_EQ(part->order, whole->order);
      EXPECT_EQ(part->names_digest, whole->names_digest);
      skipped += part->skipped;
      for (const bv::core::BatchEntry &e : part->files) {
        EXPECT_EQ(e.rank % n, k) << e.in;
        EXPECT_TRUE(got.emplace(e.rank, entry_text(e)).second) << e.in << " twice";
      }
      for (int rank : part->skipped_ranks) {
        EXPECT_EQ(rank % n, k);
        EXPECT_TRUE(got.emplace(rank, "skipped").second);
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(skipped, whole->skipped);
  }

  bv::Result<bv::core::BatchReport> bad =
      bv::core::batch(in.path(), whole_out.path(), kQuick, nullptr, 1, {3, 3, false});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "shard 3 of 3 does not exist: a shard is 0 to 2");
}

// Resume keeps outputs newer than their input and redoes the rest.
TEST(Batch, ResumeKeepsOnlyOutputsNewerThanTheirInput) {
  TempDir in, out;
  for (const char *name : {"a.wav", "b.wav", "c.wav"})
    copy(bvtest::fixture("s16.wav"), in.file(name));
  bv::Result<bv::core::BatchReport> first = bv::core::batch(in.path(), out.path(), kQuick);
  ASSERT_TRUE(first.ok()) << first.message();
  // a: an output truncated by someone else but newer is trusted; b: its
  // input changed after the output was written; c: output gone.
  ASSERT_EQ(truncate(out.file("a.wav").c_str(), 100), 0);
  ASSERT_EQ(bvtest::run("touch -d '+1 hour' '" + in.file("b.wav") + "'"), 0);
  ASSERT_EQ(unlink(out.file("c.wav").c_str()), 0);
  bv::Result<bv::core::BatchReport> again =
      bv::core::batch(in.path(), out.path(), kQuick, nullptr, 1, {0, 1, true});
  ASSERT_TRUE(again.ok()) << again.message();
  ASSERT_EQ(again->files.size(), 3u);
  std::map<std::string, std::pair<bool, int64_t>> got;
  for (const bv::core::BatchEntry &e : again->files) {
    EXPECT_TRUE(e.ok) << e.in << ": " << e.error;
    got[e.in] = {e.resumed, e.size_bytes};
  }
  const int64_t full = first->files[0].size_bytes;
  EXPECT_EQ(got["a.wav"], std::make_pair(true, int64_t{100}));
  EXPECT_EQ(got["b.wav"], std::make_pair(false, full));
  EXPECT_EQ(got["c.wav"], std::make_pair(false, full));
  EXPECT_EQ(again->processed, 3);
  EXPECT_DOUBLE_EQ(again->total_mb, static_cast<double>(100 + 2 * full) / 1048576.0);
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
