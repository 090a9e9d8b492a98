// Destinations behind links, through a whole enhance call: a dangling
// symbolic link is written through like a live one, and replacing a file
// with other hard links is reported.
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/brevane_core.h"
#include "core/report_json.h"
#include "reliability/rel_util.h"

using namespace bv;
using reltest::names_in;

TEST(Links, DanglingLinksAreWrittenThroughAndBrokenHardLinksReported) {
  bvtest::TempDir src, dir;
  const std::string in = reltest::tone_wav(src.file("in.wav"), 22050, 44100, 2);
  EnhanceOptions o;
  o.loudnorm = 0;

  ASSERT_EQ(symlink("takes/new.wav", dir.file("link.wav").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("takes").c_str(), 0755), 0);
  Result<core::EnhanceReport> through = core::enhance(in, dir.file("link.wav"), o);
  ASSERT_TRUE(through.ok()) << through.message();
  struct stat st;
  ASSERT_EQ(lstat(dir.file("link.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(core::probe(dir.file("takes/new.wav")).ok());
  EXPECT_EQ(through->links_broken, 0);
  EXPECT_EQ(core::to_json(*through)->find("links_broken"), std::string::npos);

  const std::string take = dir.file("take.wav"), other = dir.file("same_take.wav");
  ASSERT_EQ(bvtest::run("echo previous > '" + take + "'"), 0);
  ASSERT_EQ(link(take.c_str(), other.c_str()), 0);
  Result<core::EnhanceReport> replaced = core::enhance(in, take, o);
  ASSERT_TRUE(replaced.ok()) << replaced.message();
  EXPECT_EQ(replaced->links_broken, 1);
  EXPECT_NE(core::to_json(*replaced)->find("\"links_broken\":1"), std::string::npos);
  EXPECT_EQ(bvtest::read_file(other), "previous\n");
  EXPECT_TRUE(core::probe(take).ok());
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"link.wav", "takes", "take.wav", "same_take.wav"}));
}
