// Faults injected while an enhance call works: a full disk under the spill
// file or the output, allocations that fail, outputs that cannot be
// written, an input that goes away in a batch. Each ends in a clear failure
// (or a failed batch entry), leaves an existing destination as it was and
// nothing else behind.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/brevane_core.h"
#include "media/hooks.h"
#include "media/pcm.h"
#include "media/spill.h"
#include "media/writer.h"
#include "reliability/rel_util.h"

using namespace bv;
using reltest::names_in;

namespace {

// Fails the n-th call of a hook (from 0), counting every call.
std::atomic<int64_t> g_calls{0};
int64_t g_fail_call = -1;

bool spill_fault() { return g_calls++ == g_fail_call; }
bool writer_fault(WriterStep, int64_t) { return g_calls++ == g_fail_call; }
void *no_growth(void *, std::size_t) { return nullptr; }

// How many calls of a hook one clean enhance makes.
int64_t count_calls(const MediaHooks &hooks, const std::string &in,
                    const EnhanceOptions &opts = reltest::every_option(),
                    const std::string &ext = "m4a") {
  bvtest::TempDir dir;
  g_calls = 0;
  g_fail_call = -1;
  bool ok = false;
  {
    HookScope scope(hooks);
    ok = core::enhance(in, dir.file("count." + ext), opts).ok();
  }
  EXPECT_TRUE(ok);
  return g_calls;
}

// Runs an enhance with the hook failing its n-th call, over an existing
// destination: the call fails with want_prefix, the destination keeps its
// bytes and the directory holds nothing else.
void expect_clean_failure(const MediaHooks &hooks, const std::string &in, int64_t n,
                          const std::string &want_prefix,
                          const EnhanceOptions &opts = reltest::every_option(),
                          const std::string &ext = "m4a") {
  SCOPED_TRACE("failing call " + std::to_string(n));
  bvtest::TempDir dir;
  const std::string out = dir.file("out." + ext);
  ASSERT_EQ(bvtest::run("echo previous > '" + out + "'"), 0);
  g_calls = 0;
  g_fail_call = n;
  Result<core::EnhanceReport> r = fail("not run");
  {
    HookScope scope(hooks);
    r = core::enhance(in, out, opts);
  }
  ASSERT_FALSE(r.ok());
  std::printf("failing call %lld: %s\n", static_cast<long long>(n), r.message().c_str());
  EXPECT_FALSE(r.message().empty());
  EXPECT_EQ(r.message().rfind(want_prefix, 0), 0u) << r.message();
  EXPECT_EQ(bvtest::read_file(out), "previous\n");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out." + ext});
}

// Runs fn as an unprivileged user in a child; its exit status.
template <class Fn> int as_nobody(Fn fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(90);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

} // namespace

// A full disk under the spill file: its first write, one in the middle and
// its last each fail the call, with the disk's failure as its message (the
// last write is the denoise stage's resampling back to the input's rate).
TEST(Faults, SpillWritesThatFailEndTheCall) {
  bvtest::TempDir src;
  const std::string in = reltest::tone_wav(src.file("in.wav"), 3 * 44100, 44100, 2);
  MediaHooks hooks;
  hooks.spill_write_fault = spill_fault;
  const int64_t writes = count_calls(hooks, in);
  ASSERT_GT(writes, 2);
  for (int64_t n : {int64_t{0}, writes / 2, writes - 1})
    expect_clean_failure(hooks, in, n, "cannot write spill file: ");
}

// The encoder's frame buffers and packet writes refused part-way: the first,
// one in the middle and the last of each.
TEST(Faults, OutputWritesThatFailEndTheCall) {
  bvtest::TempDir src;
  const std::string in = reltest::tone_wav(src.file("in.wav"), 3 * 44100, 44100, 2);
  MediaHooks hooks;
  hooks.writer_fault = writer_fault;
  const int64_t calls = count_calls(hooks, in);
  ASSERT_GT(calls, 10);
  for (int64_t n : {int64_t{0}, int64_t{1}, calls / 2, calls - 2, calls - 1}) {
    // Which step the n-th call is does not matter: each refusal fails.
    bvtest::TempDir dir;
    SCOPED_TRACE(n);
    expect_clean_failure(hooks, in, n, "");
  }
}

// The same for one loudness pass into Opus on quiet speech after a shout,
// which is levelled dynamically and which the encoder would take over the
// ceiling: the loudest stretches are encoded beside the output first to
// foresee that, and the output is encoded once at a lower gain. On one
// thread the n-th call is the same in every run; with threads the encode
// starts beside the chain, and its first calls come before any other
// writer's. Every writer's refusals count.
TEST(Faults, OutputWritesThatFailEndAOnePassCall) {
  bvtest::TempDir src;
  const std::string a = "/usr/share/sounds/alsa/", in = src.file("in.wav");
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -i " + a + "Front_Center.wav -i " + a +
                        "Rear_Center.wav -filter_complex 'concat=n=2:v=0:a=1,volume=-30dB[q];"
                        "[0]volume=+4dB,atrim=0:0.6[l];[l][q]concat=n=2:v=0:a=1' -ar 48000 " +
                        in),
            0);
  EnhanceOptions one, threads;
  ASSERT_TRUE(parse_options("{\"loudness_passes\":1,\"threads\":1}", &one).ok());
  ASSERT_TRUE(parse_options("{\"loudness_passes\":1,\"threads\":4}", &threads).ok());
  {
    bvtest::TempDir dir;
    Result<core::EnhanceReport> r = core::enhance(in, dir.file("o.opus"), one);
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_NE(r->loudnorm_note.find("measured on excerpts"), std::string::npos)
        << "the fixture no longer asks for a foreseen gain: " << r->loudnorm_note;
  }
  MediaHooks hooks;
  hooks.writer_fault = writer_fault;
  const int64_t calls = count_calls(hooks, in, one, "opus");
  ASSERT_GT(calls, 10);
  for (int64_t n : {int64_t{0}, int64_t{1}, calls / 4, calls / 2, 3 * calls / 4, calls - 1})
    expect_clean_failure(hooks, in, n, "", one, "opus");
  for (int64_t n : {int64_t{0}, int64_t{2}})
    expect_clean_failure(hooks, in, n, "", threads, "opus");
}

// Growing sample blocks never succeeds: the streaming stages do not need
// it, and a call that does fails with the size it wanted.
TEST(Faults, BlocksThatCannotGrow) {
  bvtest::TempDir dir;
  const std::string in = reltest::tone_wav(dir.file("in.wav"), 2 * 44100, 44100, 2);
  MediaHooks hooks;
  hooks.block_realloc = no_growth;
  HookScope scope(hooks);
  Result<core::ProbeReport> p = core::probe(in);
  Result<core::EnhanceReport> e = core::enhance(in, dir.file("out.mp3"), reltest::every_option());
  ASSERT_TRUE(p.ok()) << p.message();
  if (!e.ok()) {
    EXPECT_EQ(e.message().rfind("oom (", 0), 0u) << e.message();
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"in.wav"});
  } else {
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.wav", "out.mp3"}));
  }
}

// A real full file system: a small tmpfs holds the destination (and so the
// spill file beside it). Needs the right to mount.
TEST(Faults, FullFileSystemUnderTheOutput) {
  bvtest::TempDir src, mnt;
  const std::string in = reltest::tone_wav(src.file("in.wav"), 20 * 44100, 44100, 2);
  if (mount("bvtest", mnt.path().c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const std::string out = mnt.file("out.wav");
  ASSERT_EQ(bvtest::run("echo previous > '" + out + "'"), 0);
  Result<core::EnhanceReport> r = core::enhance(in, out, reltest::every_option());
  EXPECT_FALSE(r.ok());
  std::printf("enhance onto a full tmpfs: %s\n", r.ok() ? "succeeded" : r.message().c_str());
  EXPECT_FALSE(r.message().empty());
  EXPECT_EQ(bvtest::read_file(out), "previous\n");
  EXPECT_EQ(names_in(mnt.path()), std::set<std::string>{"out.wav"});
  // The working audio (7.1 MB) does not fit there and goes to $TMPDIR, so
  // it is the output's own writes that fill the disk.
  EXPECT_TRUE(r.message().rfind("write_frame", 0) == 0 ||
              r.message().find("out.wav") != std::string::npos)
      << r.message();
  EXPECT_EQ(umount(mnt.path().c_str()), 0);
}

// Outputs that cannot be written: under a regular file, in a read-only
// directory (as an unprivileged user: root writes anywhere), and a batch
// into a read-only directory fails each entry.
TEST(Faults, OutputsThatCannotBeWritten) {
  bvtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string in = reltest::tone_wav(dir.file("in.wav"), 22050, 44100, 2);
  ASSERT_EQ(chmod(in.c_str(), 0644), 0);
  ASSERT_EQ(bvtest::run("echo text > '" + dir.file("file") + "'"), 0);
  Result<core::EnhanceReport> under_file = core::enhance(in, dir.file("file/out.wav"), {});
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.message(),
            "cannot open output file " + dir.file("file/out.wav") + ": Not a directory");
  EXPECT_EQ(bvtest::read_file(dir.file("file")), "text\n");

  const std::string ro = dir.file("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  ASSERT_EQ(bvtest::run("cp '" + in + "' '" + ro + "/kept.wav' && chmod 0444 '" + ro +
                        "/kept.wav' && chmod 0555 '" + ro + "'"),
            0);
  const std::string kept = bvtest::read_file(ro + "/kept.wav");
  EXPECT_EQ(as_nobody([&] {
              Result<core::EnhanceReport> r = core::enhance(in, ro + "/new.wav", {});
              const std::string denied = ": Permission denied";
              if (r.ok() || r.message() != "cannot open output file " + ro + "/new.wav" + denied)
                return 1;
              // Over an existing file that cannot be written.
              r = core::enhance(in, ro + "/kept.wav", {});
              if (r.ok() || r.message() != "cannot open output file " + ro + "/kept.wav" + denied)
                return 2;
              Result<core::BatchReport> b = core::batch(dir.path(), ro, nullptr);
              if (!b.ok() || b->failed != 1 || b->processed != 0 ||
                  b->files[0].error != "cannot open output file " + ro + "/in.wav" + denied)
                return 3;
              return 0;
            }),
            0);
  EXPECT_EQ(bvtest::read_file(ro + "/kept.wav"), kept);
  EXPECT_EQ(names_in(ro), std::set<std::string>{"kept.wav"});
  chmod(ro.c_str(), 0755);
}

namespace {

// Removes a file of the batch's input when the first file starts.
struct RemoveWhenStarted : Progress {
  std::string victim;
  bool removed = false;
  bool update(const ProgressInfo &info) override {
    if (!removed && info.file_index >= 0) {
      removed = true;
      std::remove(victim.c_str());
    }
    return true;
  }
};

} // namespace

// An input that disappears between listing and enhancing fails its entry;
// the batch goes on with the others.
TEST(Faults, InputThatDisappearsDuringABatch) {
  bvtest::TempDir in, out;
  for (const char *n : {"a.wav", "b.wav", "c.wav"})
    reltest::tone_wav(in.file(n), 22050, 44100, 1);
  RemoveWhenStarted remover;
  // Whichever file runs first, one of the others goes.
  Result<core::BatchReport> probe_order =
      core::batch(in.path(), out.path(), "{\"loudnorm\":false}");
  ASSERT_TRUE(probe_order.ok());
  const std::string first = probe_order->files[0].in;
  const std::string victim = first == "b.wav" ? "c.wav" : "b.wav";
  remover.victim = in.file(victim);
  bvtest::TempDir out2;
  Result<core::BatchReport> r =
      core::batch(in.path(), out2.path(), "{\"loudnorm\":false}", &remover);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(remover.removed);
  EXPECT_EQ(r->processed, 2);
  EXPECT_EQ(r->failed, 1);
  for (const core::BatchEntry &e : r->files)
    if (e.in == victim) {
      EXPECT_FALSE(e.ok);
      EXPECT_EQ(e.error, "file not found: " + in.file(victim));
    }
  std::set<std::string> want{"a.wav", "b.wav", "c.wav"};
  want.erase(victim);
  EXPECT_EQ(names_in(out2.path()), want);
}
