// Where an output lands: links written through, live or dangling; a
// replaced file's mode, owner and group kept; a broken hard link counted;
// temporaries that a dead process left removed, and a live one's never.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "media/output_file.h"
#include "support/testutil.h"

using namespace bv;

namespace {

void put(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

std::vector<std::string> names(const bvtest::TempDir &dir) {
  std::vector<std::string> out;
  std::string listing;
  bvtest::run("ls -A '" + dir.path() + "'", &listing);
  std::size_t at = 0;
  for (std::size_t nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(listing.substr(at, nl - at));
  std::sort(out.begin(), out.end());
  return out;
}

// Writes text through an OutputFile at path and commits it; the file's
// count of broken links, or -1 when it failed.
int write_through(const std::string &path, const std::string &text) {
  OutputFile f;
  if (!f.prepare(path.c_str()).ok())
    return -1;
  put(f.path(), text);
  if (!f.commit())
    return -1;
  return f.links_broken();
}

// A child that prepares path and then waits (holding its temporary) until
// killed; returns its pid once the temporary exists.
pid_t holder(const std::string &path) {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    OutputFile f;
    const char ok = f.prepare(path.c_str()).ok() ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    for (;;)
      pause();
  }
  close(ready[1]);
  char ok = 0;
  if (read(ready[0], &ok, 1) != 1 || !ok) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    return -1;
  }
  close(ready[0]);
  return pid;
}

} // namespace

TEST(OutputFile, LinksAreWrittenThroughLiveOrDangling) {
  bvtest::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  // A live link, a dangling relative one, a dangling absolute one, and a
  // chain of two links whose end is missing.
  put(dir.file("live.wav"), "old");
  ASSERT_EQ(symlink("live.wav", dir.file("to_live.wav").c_str()), 0);
  ASSERT_EQ(symlink("sub/new.wav", dir.file("dangling.wav").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("abs.wav").c_str(), dir.file("dangling_abs.wav").c_str()), 0);
  ASSERT_EQ(symlink("../chain_end.wav", dir.file("sub/chain2.wav").c_str()), 0);
  ASSERT_EQ(symlink("sub/chain2.wav", dir.file("chain1.wav").c_str()), 0);
  struct Case {
    const char *link, *lands;
  } cases[] = {
      {"to_live.wav", "live.wav"},
      {"dangling.wav", "sub/new.wav"},
      {"dangling_abs.wav", "abs.wav"},
      {"chain1.wav", "chain_end.wav"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(write_through(dir.file(c.link), c.link), 0);
    struct stat st;
    ASSERT_EQ(lstat(dir.file(c.link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(bvtest::read_file(dir.file(c.lands)), c.link);
  }
  // A loop cannot be written through, and leaves nothing.
  ASSERT_EQ(symlink("loop_b.wav", dir.file("loop_a.wav").c_str()), 0);
  ASSERT_EQ(symlink("loop_a.wav", dir.file("loop_b.wav").c_str()), 0);
  const std::vector<std::string> before = names(dir);
  EXPECT_EQ(write_through(dir.file("loop_a.wav"), "x"), -1);
  EXPECT_EQ(names(dir), before);
  OutputFile loop;
  const Status refused = loop.prepare(dir.file("loop_a.wav").c_str());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "cannot open output file " + dir.file("loop_a.wav") +
                                         ": Too many levels of symbolic links");
}

TEST(OutputFile, ReplacedFileKeepsModeOwnerAndCountsBrokenLinks) {
  bvtest::TempDir dir;
  const std::string path = dir.file("take.wav"), other = dir.file("other_name.wav");
  put(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0);
  }
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);

  EXPECT_EQ(write_through(path, "new"), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
  EXPECT_EQ(bvtest::read_file(path), "new");
  // The other name keeps the old content: that is the broken link.
  EXPECT_EQ(bvtest::read_file(other), "old");
  EXPECT_EQ(st.st_nlink, 1u);
  // Now single, the file breaks nothing when replaced again.
  EXPECT_EQ(write_through(path, "newer"), 0);
}

// Kills and reaps the children it holds, on every way out of a test.
struct Children {
  std::vector<pid_t> pids;
  ~Children() {
    for (pid_t p : pids)
      end(p);
  }
  void end(pid_t p) {
    if (std::find(pids.begin(), pids.end(), p) == pids.end())
      return;
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
    pids.erase(std::find(pids.begin(), pids.end(), p));
  }
  pid_t add(pid_t p) {
    if (p > 0)
      pids.push_back(p);
    return p;
  }
};

// A writer killed outright leaves its temporary; the next write to the same
// target removes it, but never the temporary of a writer still alive, nor
// another target's.
TEST(OutputFile, LeftoverTemporariesOfDeadWritersAreRemoved) {
  bvtest::TempDir dir;
  const std::string path = dir.file("take.m4a"), neighbour = dir.file("take.m4a.wav");
  put(path, "old");
  Children kids;
  const pid_t dead = kids.add(holder(path)), neighbours = kids.add(holder(neighbour));
  ASSERT_GT(dead, 0);
  ASSERT_GT(neighbours, 0);
  kids.end(dead);
  // take.m4a, the dead writer's temporary, the neighbour's.
  ASSERT_EQ(names(dir).size(), 3u);
  const std::vector<std::string> with_dead = names(dir);

  // A new writer of the target removes the dead one's temporary.
  const pid_t alive = kids.add(holder(path));
  ASSERT_GT(alive, 0);
  std::vector<std::string> now = names(dir);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_NE(now, with_dead);

  // And a write beside the live one leaves it alone.
  EXPECT_EQ(write_through(path, "new"), 0);
  EXPECT_EQ(bvtest::read_file(path), "new");
  EXPECT_EQ(names(dir), now);
  EXPECT_EQ(remove_stale_temporaries(path), 0);

  kids.end(alive);
  kids.end(neighbours);
  EXPECT_EQ(remove_stale_temporaries(path), 1);
  EXPECT_EQ(remove_stale_temporaries(neighbour), 1);
  EXPECT_EQ(names(dir), std::vector<std::string>{"take.m4a"});
}
