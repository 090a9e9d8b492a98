// Inputs that once made a fuzz target fail are handled now: each file of
// tests/fuzz/regressions/<target>/ goes to the target's entry.
#include <dirent.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/entries.h"
#include "support/testutil.h"

TEST(FuzzRegressions, EveryKeptInputIsHandled) {
  int replayed = 0;
  for (const bvfuzz::Target &t : bvfuzz::kTargets) {
    const std::string dir = std::string(BV_FUZZ_REGRESSIONS) + "/" + t.name;
    DIR *d = opendir(dir.c_str());
    if (!d)
      continue;
    std::vector<std::string> files;
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        files.push_back(dir + "/" + e->d_name);
    closedir(d);
    for (const std::string &f : files) {
      SCOPED_TRACE(f);
      const std::string bytes = bvtest::read_file(f);
      EXPECT_EQ(t.entry(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), "");
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0) << "no regression inputs under " << BV_FUZZ_REGRESSIONS;
}
