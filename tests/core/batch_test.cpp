// Batch processing: listing, skipping, naming, the report and its totals.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "analysis/curve.h"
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

std::string json_of(yyjson_val *v) {
  char *text = yyjson_val_write(v, 0, nullptr);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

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

// A long output folder: each file is written under its own whole name,
// never under a name cut short (which named another file, here one that
// was there before), and inputs are read by their whole names.
TEST(Batch, LongFoldersKeepWholeNames) {
  for (std::size_t want : {1192u, 1400u}) {
    TempDir in, out;
    std::string dir = out.path();
    while (dir.size() < want) {
      dir += "/" + std::string(std::min<std::size_t>(200, want - dir.size() - 1), 'd');
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
    }
    ASSERT_EQ(bvtest::run("printf precious > '" + dir + "/x.opus'"), 0);
    make_audio(in.file("x.opus.wav"), "-c:a pcm_s16le");
    make_audio(in.file("y.wav"), "-c:a pcm_s16le");
    const char *json = nullptr;
    ASSERT_EQ(op_batch(in.path().c_str(), dir.c_str(), kQuick, &json), 0) << g_error.c_str();
    Report r(json);
    EXPECT_EQ(r.entries(), "x.opus.wav=x.opus.wav;y.wav=y.wav;") << want;
    EXPECT_EQ(listing(dir), (std::set<std::string>{"x.opus", "x.opus.wav", "y.wav"})) << want;
    EXPECT_EQ(bvtest::run("grep -qx precious '" + dir + "/x.opus'"), 0) << want;
  }
  // An output folder longer than 1023 bytes that is not there yet is made
  // whole, not cut short.
  TempDir in, out;
  std::string dir = out.path();
  while (dir.size() < 1300)
    dir += "/" + std::string(200, 'n');
  make_audio(in.file("y.wav"), "-c:a pcm_s16le");
  const char *json = nullptr;
  ASSERT_EQ(op_batch(in.path().c_str(), dir.c_str(), kQuick, &json), 0) << g_error.c_str();
  EXPECT_EQ(listing(dir), (std::set<std::string>{"y.wav"}));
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

  // Every skipped name is listed with its reason.
  ASSERT_EQ(bvtest::run("cd '" + in.path() + "' && : > notes.txt && mkdir d.wav"), 0);
  ASSERT_EQ(op_batch(in.path().c_str(), out.path().c_str(), nullptr, &json), -1);
  Report r(json);
  EXPECT_EQ(r.count("skipped"), 2);
  EXPECT_EQ(json_of(r.get("skipped_files")),
            "[{\"name\":\"d.wav\",\"reason\":\"not a regular file\"},"
            "{\"name\":\"notes.txt\",\"reason\":\"not an audio file\"}]");
}

// More names than the listing limit: the names past it in sorted order are
// skipped, each listed, whatever the directory's order; the options key
// raises the limit. The 600 inputs are not audio, so each fails at once.
TEST(Batch, NoNameIsLeftOutSilently) {
  TempDir in, out;
  ASSERT_EQ(
      bvtest::run("cd '" + in.path() + "' && for i in $(seq 1000 1599); do : > n$i.wav; done"), 0);
  const char *json = nullptr;
  ASSERT_EQ(op_batch(in.path().c_str(), out.path().c_str(), kQuick, &json), 0);
  {
    Report r(json);
    EXPECT_EQ(r.count("failed"), 512);
    EXPECT_EQ(r.count("skipped"), 88);
    yyjson_val *skipped = r.get("skipped_files");
    ASSERT_EQ(yyjson_arr_size(skipped), 88u);
    for (std::size_t i = 0; i < 88; ++i) {
      yyjson_val *e = yyjson_arr_get(skipped, i);
      EXPECT_EQ(std::string(yyjson_get_str(yyjson_obj_get(e, "name"))),
                "n" + std::to_string(1512 + i) + ".wav");
      EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(e, "reason")), "over the listing limit");
    }
  }
  ASSERT_EQ(op_batch(in.path().c_str(), out.path().c_str(),
                     "{\"loudnorm\":false,\"max_files\":600}", &json),
            0);
  Report r(json);
  EXPECT_EQ(r.count("failed"), 600);
  EXPECT_EQ(r.count("skipped"), 0);
  EXPECT_EQ(r.get("skipped_files"), nullptr);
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
    const bool ok = rc == -1 && g_error == "cannot open dir " + in + ": Permission denied";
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

namespace {

// The entry's keys in order, and its figure members as numbers.
std::string keys_of(yyjson_val *entry) {
  std::string s;
  yyjson_obj_iter it = yyjson_obj_iter_with(entry);
  while (yyjson_val *k = yyjson_obj_iter_next(&it))
    s += std::string(yyjson_get_str(k)) + ",";
  return s;
}

} // namespace

// Each enhanced entry carries its enhance call's loudness figures after its
// other keys; failed entries are as they were; several jobs give the
// one-job report byte for byte, figures included.
TEST(Batch, EntriesCarryTheEnhanceFigures) {
  TempDir in, out1, out3, single;
  copy(bvtest::fixture("s16.wav"), in.file("a.wav"));
  copy(bvtest::fixture("flac.flac"), in.file("b.flac"));
  copy(bvtest::fixture("mp3.mp3"), in.file("c.mp3"));
  copy(bvtest::fixture("not_media.wav"), in.file("d.wav"));
  const char *opts = "{\"target_lufs\":-18}";
  bv::Result<bv::core::BatchReport> one = bv::core::batch(in.path(), out1.path(), opts, nullptr, 1);
  bv::Result<bv::core::BatchReport> three =
      bv::core::batch(in.path(), out3.path(), opts, nullptr, 3);
  ASSERT_TRUE(one.ok() && three.ok());
  const std::string text = bv::core::to_json(*one).value_or("?");
  EXPECT_EQ(text, bv::core::to_json(*three).value_or("!"));

  bv::EnhanceOptions eo;
  ASSERT_TRUE(bv::parse_options(opts, &eo).ok());
  Report r(text.c_str());
  yyjson_arr_iter it = yyjson_arr_iter_with(r.get("files"));
  int checked = 0;
  while (yyjson_val *e = yyjson_arr_iter_next(&it)) {
    const std::string name = yyjson_get_str(yyjson_obj_get(e, "in"));
    SCOPED_TRACE(name);
    if (name == "d.wav") {
      EXPECT_EQ(keys_of(e), "in,error,");
      continue;
    }
    EXPECT_EQ(keys_of(e), "in,out,size_bytes,before_lufs,after_lufs,before_peak,after_peak,");
    // The figures the enhance call itself reports for the file.
    bv::Result<bv::core::EnhanceReport> alone =
        bv::core::enhance(in.file(name), single.file(yyjson_get_str(yyjson_obj_get(e, "out"))), eo);
    ASSERT_TRUE(alone.ok()) << alone.message();
    EXPECT_EQ(yyjson_get_real(yyjson_obj_get(e, "before_lufs")), alone->before_lufs);
    EXPECT_EQ(yyjson_get_real(yyjson_obj_get(e, "after_lufs")), alone->after_lufs);
    EXPECT_EQ(yyjson_get_real(yyjson_obj_get(e, "before_peak")), alone->before_peak);
    EXPECT_EQ(yyjson_get_real(yyjson_obj_get(e, "after_peak")), alone->after_peak);
    EXPECT_NEAR(alone->after_lufs, -18, 1.0);
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

// A resumed entry's figures are measured again from its input and its kept
// output: the same figures the run that wrote the output reported. A kept
// output that cannot be measured leaves the entry without figures.
TEST(Batch, ResumedEntriesMeasureTheirKeptOutput) {
  TempDir in, out;
  copy(bvtest::fixture("s16.wav"), in.file("a.wav"));
  copy(bvtest::fixture("flac.flac"), in.file("b.flac"));
  copy(bvtest::fixture("s16.wav"), in.file("c.wav"));
  const char *opts = "{\"denoise\":2}";
  bv::Result<bv::core::BatchReport> first = bv::core::batch(in.path(), out.path(), opts);
  ASSERT_TRUE(first.ok()) << first.message();
  const std::string want = bv::core::to_json(*first).value_or("?");
  EXPECT_NE(want.find("\"after_peak\""), std::string::npos) << want;
  bv::Result<bv::core::BatchReport> again =
      bv::core::batch(in.path(), out.path(), opts, nullptr, 2, {0, 1, true});
  ASSERT_TRUE(again.ok()) << again.message();
  for (const bv::core::BatchEntry &e : again->files)
    EXPECT_TRUE(e.resumed) << e.in;
  EXPECT_EQ(bv::core::to_json(*again).value_or("!"), want);

  ASSERT_EQ(truncate(out.file("c.wav").c_str(), 40), 0);
  bv::Result<bv::core::BatchReport> cut =
      bv::core::batch(in.path(), out.path(), opts, nullptr, 1, {0, 1, true});
  ASSERT_TRUE(cut.ok()) << cut.message();
  ASSERT_EQ(cut->files.size(), 3u);
  for (const bv::core::BatchEntry &e : cut->files) {
    EXPECT_TRUE(e.ok && e.resumed) << e.in;
    EXPECT_EQ(e.figures.has_value(), e.in != "c.wav") << e.in;
  }
}

namespace {

// A 1 kHz mono tone at 48 kHz whose loudness is `lufs` (a sine of that
// frequency reads its RMS level), lasting `seconds`.
void write_tone(const std::string &path, double lufs, double seconds) {
  const int rate = 48000;
  const double amplitude = std::sqrt(2.0) * std::pow(10.0, lufs / 20);
  std::vector<int16_t> v(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(std::lround(
        amplitude * 32767 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / rate)));
  bvtest::write_wav_s16(path, rate, 1, v);
}

struct AlbumRun {
  bv::Result<bv::core::BatchReport> report = bv::Error{"not run"};
  std::map<std::string, bv::core::BatchEntry> entry;
  std::map<std::string, bv::LoudnessCurve> before, after;
};

AlbumRun run_album(const TempDir &in, const TempDir &out, const char *opts, int jobs = 2,
                   bv::core::Progress *progress = nullptr) {
  AlbumRun a;
  a.report = bv::core::batch(in.path(), out.path(), opts, progress, jobs);
  if (!a.report.ok())
    return a;
  for (const bv::core::BatchEntry &e : a.report->files) {
    a.entry[e.in] = e;
    if (!e.ok)
      continue;
    bv::Result<bv::LoudnessCurve> b = bv::loudness_curve(in.file(e.in).c_str());
    bv::Result<bv::LoudnessCurve> o = bv::loudness_curve(out.file(e.out).c_str());
    if (b.ok() && o.ok()) {
      a.before[e.in] = std::move(*b);
      a.after[e.in] = std::move(*o);
    }
  }
  return a;
}

double album_of(const std::map<std::string, bv::LoudnessCurve> &curves) {
  std::vector<const std::vector<float> *> blocks;
  for (const auto &[name, c] : curves)
    blocks.push_back(&c.momentary);
  return bv::gated_loudness(blocks);
}

} // namespace

// Album mode gives the tracks one gain: their loudness differences are
// kept and the set as a whole lands on the target; the report gives the
// album's figures after the other keys.
TEST(Batch, AlbumKeepsTheDifferencesBetweenTracks) {
  TempDir in, out;
  write_tone(in.file("t1.wav"), -20, 3);
  write_tone(in.file("t2.wav"), -26, 4);
  write_tone(in.file("t3.wav"), -30, 5);
  const char *opts = "{\"album\":true,\"target_lufs\":-23}";
  AlbumRun a = run_album(in, out, opts);
  ASSERT_TRUE(a.report.ok()) << a.report.message();
  ASSERT_EQ(a.after.size(), 3u);
  const double before_album = album_of(a.before);
  ASSERT_TRUE(a.report->album);
  EXPECT_NEAR(a.report->album->loudness_lufs, before_album, 0.05);
  EXPECT_NEAR(a.report->album->gain_db, -23 - a.report->album->loudness_lufs, 1e-9);
  EXPECT_NEAR(a.report->album->true_peak_db, -17.0, 0.2); // the loudest tone's peak
  EXPECT_NEAR(album_of(a.after), -23, 0.5);
  for (const char *x : {"t1.wav", "t2.wav"})
    for (const char *y : {"t2.wav", "t3.wav"}) {
      if (std::strcmp(x, y) == 0)
        continue;
      SCOPED_TRACE(std::string(x) + " - " + y);
      EXPECT_NEAR(a.after[x].integrated - a.after[y].integrated,
                  a.before[x].integrated - a.before[y].integrated, 0.2);
    }
  for (const auto &[name, e] : a.entry) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(e.ok) << e.error;
    ASSERT_TRUE(e.figures);
    EXPECT_NEAR(e.figures->after_lufs - e.figures->before_lufs, a.report->album->gain_db, 0.2);
  }
  const std::string text = bv::core::to_json(*a.report).value_or("?");
  const std::size_t album_key = text.find(",\"album\":{\"loudness_lufs\":");
  ASSERT_NE(album_key, std::string::npos) << text;
  EXPECT_LT(text.find("\"total_mb\":"), album_key);
  EXPECT_NE(text.find("\"true_peak_db\":", album_key), std::string::npos);
  EXPECT_NE(text.find("\"gain_db\":", album_key), std::string::npos);
  // Several jobs give the same report; without album mode there is no
  // album key.
  TempDir out1, plain;
  AlbumRun one = run_album(in, out1, opts, 1);
  ASSERT_TRUE(one.report.ok());
  EXPECT_EQ(bv::core::to_json(*one.report).value_or("!"), text);
  bv::Result<bv::core::BatchReport> normal =
      bv::core::batch(in.path(), plain.path(), "{\"target_lufs\":-23}");
  ASSERT_TRUE(normal.ok());
  EXPECT_FALSE(normal->album);
  EXPECT_EQ(bv::core::to_json(*normal).value_or("?").find("album"), std::string::npos);
}

// By default, where the album gain would put a track over the true-peak
// ceiling, the whole album gets less: every track the same gain, so their
// differences hold, the loudest peak just under the ceiling. The album
// block gives the gain applied, the outputs' album loudness and that it was
// limited. An album_limit value it does not know is warned of and runs as
// the default.
TEST(Batch, AlbumLimitLowersTheWholeAlbum) {
  TempDir in, out;
  write_tone(in.file("loud.wav"), -12, 1);
  write_tone(in.file("quiet1.wav"), -30, 6);
  write_tone(in.file("quiet2.wav"), -32, 6);
  AlbumRun a =
      run_album(in, out, "{\"album\":true,\"target_lufs\":-14,\"album_limit\":\"loudest\"}");
  ASSERT_TRUE(a.report.ok()) << a.report.message();
  ASSERT_EQ(a.after.size(), 3u);
  ASSERT_TRUE(a.report->album);
  const bv::core::AlbumFigures &album = *a.report->album;
  EXPECT_TRUE(album.limited);
  EXPECT_NEAR(album.true_peak_db, -9.0, 0.1);
  // The unlimited gain would be over 8 dB; the ceiling (-1.5 dBTP) leaves
  // 7.5 dB above the loudest peak, less the 0.05 dB kept in hand.
  EXPECT_GT(-14 - album.loudness_lufs, 8);
  EXPECT_NEAR(album.gain_db, -1.5 - album.true_peak_db - 0.05, 0.011);
  for (const auto &[name, e] : a.entry) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(e.gain_limited);
    EXPECT_NEAR(a.after[name].integrated - a.before[name].integrated, album.gain_db, 0.1);
  }
  const char *names[] = {"loud.wav", "quiet1.wav", "quiet2.wav"};
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) {
      SCOPED_TRACE(std::string(names[i]) + " - " + names[j]);
      EXPECT_NEAR(a.after[names[i]].integrated - a.after[names[j]].integrated,
                  a.before[names[i]].integrated - a.before[names[j]].integrated, 0.1);
    }
  EXPECT_LE(a.after["loud.wav"].true_peak_max, -1.5);
  ASSERT_TRUE(album.after_lufs);
  EXPECT_NEAR(*album.after_lufs, album_of(a.after), 0.05);
  EXPECT_NEAR(*album.after_lufs, album.loudness_lufs + album.gain_db, 0.1);
  const std::string text = bv::core::to_json(*a.report).value_or("?");
  const std::size_t at = text.find(",\"album\":{\"loudness_lufs\":");
  ASSERT_NE(at, std::string::npos) << text;
  const std::size_t after_key = text.find(",\"after_lufs\":", at);
  EXPECT_LT(text.find(",\"gain_db\":", at), after_key);
  EXPECT_LT(after_key, text.find(",\"limited\":true}", at)) << text;
  EXPECT_EQ(text.find("gain_limited"), std::string::npos);
  const std::vector<std::string> warned = {
      "\"album_limit\" takes \"album\" or \"track\", not \"loudest\": ignored"};
  EXPECT_EQ(a.report->warnings, warned);
}

// An album with nothing over the absolute gate (tones far under -70 LUFS)
// has no loudness to bring to the target: it gets no gain, as a single
// file under the gate is not normalized, instead of the whole distance.
TEST(Batch, AlbumUnderTheGateIsNotRaised) {
  TempDir in, out;
  write_tone(in.file("q1.wav"), -80, 2);
  write_tone(in.file("q2.wav"), -85, 2);
  AlbumRun a = run_album(in, out, "{\"album\":true,\"target_lufs\":-16}");
  ASSERT_TRUE(a.report.ok()) << a.report.message();
  ASSERT_TRUE(a.report->album);
  EXPECT_EQ(a.report->album->gain_db, 0);
  EXPECT_FALSE(a.report->album->limited);
  ASSERT_EQ(a.after.size(), 2u);
  for (const char *name : {"q1.wav", "q2.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_NEAR(a.after[name].true_peak_max, a.before[name].true_peak_max, 0.5);
  }
}

// With "album_limit": "track", a file the one gain would push over the
// true-peak ceiling gets less gain, and its entry says so; the others get
// the album gain, which the album block gives as not limited. A file that
// cannot be measured fails its entry and is left out of the album.
TEST(Batch, AlbumGainStopsAtTheCeilingOfEachFile) {
  TempDir in, out;
  write_tone(in.file("loud.wav"), -12, 1);
  write_tone(in.file("quiet1.wav"), -30, 6);
  write_tone(in.file("quiet2.wav"), -32, 6);
  copy(bvtest::fixture("not_media.wav"), in.file("broken.wav"));
  AlbumRun a = run_album(in, out, "{\"album\":true,\"target_lufs\":-14,\"album_limit\":\"track\"}");
  ASSERT_TRUE(a.report.ok()) << a.report.message();
  ASSERT_TRUE(a.report->album);
  const double gain = a.report->album->gain_db;
  EXPECT_GT(gain, 8); // the quiet tracks dominate the album's blocks
  EXPECT_NEAR(gain, -14 - a.report->album->loudness_lufs, 1e-9);
  EXPECT_FALSE(a.report->album->limited);
  EXPECT_TRUE(a.report->warnings.empty());
  EXPECT_NEAR(a.report->album->loudness_lufs, album_of(a.before), 0.05);
  ASSERT_TRUE(a.report->album->after_lufs); // over the three written files
  EXPECT_NEAR(*a.report->album->after_lufs, album_of(a.after), 0.05);

  const bv::core::BatchEntry &broken = a.entry["broken.wav"];
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.error.rfind("album measurement failed: ", 0), 0u) << broken.error;
  EXPECT_EQ(a.report->failed, 1);

  for (const char *name : {"quiet1.wav", "quiet2.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_NEAR(a.after[name].integrated, a.before[name].integrated + gain, 0.2);
    EXPECT_FALSE(a.entry[name].gain_limited);
  }
  EXPECT_NEAR(a.after["quiet1.wav"].integrated - a.after["quiet2.wav"].integrated, 2, 0.2);
  // The loud track stops at the ceiling (-1.5 dBTP): its peak of -9 dBTP
  // takes 7.5 dB, not the album gain.
  const bv::core::BatchEntry &loud = a.entry["loud.wav"];
  EXPECT_TRUE(loud.gain_limited);
  EXPECT_LE(a.after["loud.wav"].true_peak_max, -1.4);
  EXPECT_NEAR(a.after["loud.wav"].integrated, -12 + 7.5, 0.3);
  const std::string text = bv::core::to_json(*a.report).value_or("?");
  EXPECT_NE(text.find("\"gain_limited\":true"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"limited\":true"), std::string::npos) << text;
}

// Album mode needs every file of the listing: it refuses to run as one of
// several shards, before anything is made, in the plan as in the batch.
TEST(Batch, AlbumRefusesShards) {
  TempDir in, base;
  write_tone(in.file("t1.wav"), -20, 1);
  const std::string out = base.file("never");
  const char *opts = "{\"album\":true}";
  bv::Result<bv::core::BatchReport> r = bv::core::batch(in.path(), out, opts, nullptr, 1, {1, 2});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("album mode needs the whole listing"), std::string::npos)
      << r.message();
  EXPECT_NE(r.message().find("shard 1 of 2"), std::string::npos) << r.message();
  bv::Result<bv::core::BatchPlan> p = bv::core::batch_plan(in.path(), out, {0, 2}, opts);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.message().find("album mode needs the whole listing"), std::string::npos);
  EXPECT_FALSE(bvtest::file_exists(out));
  // One shard of one is the whole listing.
  EXPECT_TRUE(bv::core::batch(in.path(), out, opts, nullptr, 1, {0, 1}).ok());
}

// The measuring phase is part of the batch's progress: one rising
// fraction, measuring reports first, then the enhancing ones.
TEST(Batch, AlbumProgressRisesThroughBothPhases) {
  TempDir in, out;
  write_tone(in.file("t1.wav"), -20, 3);
  write_tone(in.file("t2.wav"), -26, 3);
  struct Record : bv::core::Progress {
    std::mutex mu;
    std::vector<std::pair<bv::core::Stage, double>> seen;
    bool update(const bv::core::ProgressInfo &info) override {
      std::lock_guard<std::mutex> lock(mu);
      seen.emplace_back(info.stage, info.fraction);
      return true;
    }
  } rec;
  AlbumRun a = run_album(in, out, "{\"album\":true}", 2, &rec);
  ASSERT_TRUE(a.report.ok()) << a.report.message();
  ASSERT_FALSE(rec.seen.empty());
  std::size_t first_enhance = rec.seen.size();
  for (std::size_t i = 0; i < rec.seen.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(rec.seen[i].second, rec.seen[i - 1].second) << i;
    }
    if (rec.seen[i].first != bv::core::Stage::Measure && first_enhance == rec.seen.size())
      first_enhance = i;
  }
  ASSERT_GT(first_enhance, 0u); // measuring came first
  EXPECT_GT(rec.seen[first_enhance - 1].second, 0.1);
  EXPECT_LT(rec.seen[first_enhance - 1].second, 0.3);
  EXPECT_DOUBLE_EQ(rec.seen.back().second, 1.0);

  struct StopInMeasuring : bv::core::Progress {
    bool update(const bv::core::ProgressInfo &info) override {
      return info.stage != bv::core::Stage::Measure;
    }
  } stop;
  TempDir out2;
  bv::Result<bv::core::BatchReport> c =
      bv::core::batch(in.path(), out2.path(), "{\"album\":true}", &stop, 2);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.message(), "cancelled");
  EXPECT_TRUE(listing(out2.path()).empty());
}

// Jobs times the threads alive per call (T + 1 for T above 1, else one)
// stays within the cores, unless the document asks or the jobs alone are
// more than the cores.
TEST(Batch, JobsShareTheCoresBetweenThem) {
  struct Case {
    int jobs, threads, cores, want;
  } cases[] = {{1, 4, 15, 4},  {4, 4, 15, 2},   {5, 4, 15, 2}, {6, 4, 15, 1}, {3, 4, 15, 4},
               {15, 4, 15, 1}, {16, 4, 2, 1},   {2, 4, 2, 1},  {1, 4, 2, 1},  {1, 4, 3, 2},
               {2, 4, 6, 2},   {1, 16, 64, 16}, {1, 1, 64, 1}};
  for (const Case &c : cases) {
    const int t = bv::threads_per_job(c.jobs, c.threads, c.cores);
    EXPECT_EQ(t, c.want) << c.jobs << " jobs on " << c.cores << " cores";
    EXPECT_TRUE(c.jobs * (t > 1 ? t + 1 : 1) <= c.cores || t == 1);
  }
  EXPECT_GE(bv::usable_cores(), 1);
}

namespace {

// The plan as "name=out_name" for accepted names and "name:reason" for
// skipped ones, in sorted order.
std::string plan_text(const std::string &in, const std::string &out, const bv::BatchSelection &sel,
                      const char *options = nullptr) {
  bv::Result<bv::BatchPlan> p = bv::plan_dir(in.c_str(), out.c_str(), sel, options);
  if (!p.ok())
    return "error: " + p.message();
  std::string s;
  for (int pos : p->order) {
    const bv::BatchItem &item = p->items[static_cast<std::size_t>(pos)];
    s += item.name + (item.skip ? ":" + item.skip_reason : "=" + item.out_name) +
         (item.error.empty() ? "" : "!") + ";";
  }
  return s;
}

} // namespace

// What field recorders and other tools write: extensions in any case when
// the options say so, more containers, subfolders mirrored, naming.
TEST(Batch, ListingRulesAndNaming) {
  TempDir in, out;
  ASSERT_EQ(bvtest::run("cd '" + in.path() +
                        "' && : > ZOOM0001.WAV && : > b.m4b && : > c.wv && : > d.Flac && "
                        "mkdir -p sub/deeper .hid && : > sub/e.mp3 && : > sub/deeper/f.caf && "
                        ": > .hid/g.wav"),
            0);
  EXPECT_EQ(plan_text(in.path(), out.path(), {}),
            "ZOOM0001.WAV:not an audio file;b.m4b=b.m4a;c.wv=c.m4a;d.Flac:not an audio file;"
            "sub:not a regular file;");
  bv::BatchSelection sel;
  sel.recursive = true;
  sel.suffix = "-master";
  EXPECT_EQ(plan_text(in.path(), out.path(), sel, "{\"extensions_any_case\":true}"),
            "ZOOM0001.WAV=ZOOM0001-master.wav;b.m4b=b-master.m4a;c.wv=c-master.m4a;"
            "d.Flac=d-master.flac;sub/deeper/f.caf=sub/deeper/f-master.m4a;"
            "sub/e.mp3=sub/e-master.mp3;");
  sel.suffix.clear();
  sel.format = "mp3";
  sel.recursive = false;
  EXPECT_EQ(plan_text(in.path(), out.path(), sel),
            "ZOOM0001.WAV:not an audio file;b.m4b=b.mp3;c.wv=c.mp3;d.Flac:not an audio file;"
            "sub:not a regular file;");
  // Explicit inputs: files and a directory, together.
  sel = {};
  sel.inputs = {in.file("b.m4b"), in.file("sub"), in.file("ZOOM0001.WAV")};
  EXPECT_EQ(plan_text("", out.path(), sel, "{\"extensions_any_case\":true}"),
            "ZOOM0001.WAV=ZOOM0001.wav;b.m4b=b.m4a;deeper:not a regular file;e.mp3=e.mp3;");
  sel.inputs = {in.file("missing.wav")};
  EXPECT_EQ(plan_text("", out.path(), sel),
            "error: cannot read " + in.file("missing.wav") + ": No such file or directory");
}

// The command's policy: an output that exists is left alone and listed as
// "exists"; one that is the input itself only with keep_inputs.
TEST(Batch, KeepsExistingOutputsWhenAsked) {
  TempDir in, out;
  copy(bvtest::fixture("s16.wav"), in.file("a.wav"));
  copy(bvtest::fixture("s16.wav"), in.file("b.wav"));
  ASSERT_EQ(mkdir(out.path().c_str(), 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(bvtest::run("echo old > '" + out.file("a.wav") + "'"), 0);
  bv::BatchSelection sel;
  sel.keep_existing = true;
  EXPECT_EQ(plan_text(in.path(), out.path(), sel), "a.wav:exists;b.wav=b.wav;");
  EXPECT_EQ(plan_text(in.path(), out.path(), {}), "a.wav=a.wav;b.wav=b.wav;");
  // Into its own folder: every output is its input.
  EXPECT_EQ(plan_text(in.path(), in.path(), sel), "a.wav=a.wav;b.wav=b.wav;");
  sel.keep_inputs = true;
  EXPECT_EQ(plan_text(in.path(), in.path(), sel), "a.wav:exists;b.wav:exists;");

  const bv::Result<bv::core::BatchReport> r =
      bv::core::batch(in.path(), out.path(), kQuick, nullptr, 1, sel);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->processed, 1);
  EXPECT_EQ(r->skipped, 1);
  EXPECT_EQ(bvtest::read_file(out.file("a.wav")), "old\n");
  // A dry run makes no output folder.
  sel = {};
  sel.make_out_dir = false;
  EXPECT_EQ(plan_text(in.path(), out.file("new/deep"), sel), "a.wav=a.wav;b.wav=b.wav;");
  struct stat st;
  EXPECT_NE(stat(out.file("new").c_str(), &st), 0);
}
