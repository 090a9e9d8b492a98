// The spill file: samples appended, read back, overwritten and cut keep
// their order and values, and the file never has a name in its directory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/spill.h"
#include "support/testutil.h"

using namespace bv;
using bvtest::SmallDisk;

namespace {

int entries(const std::string &dir) {
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        ++n;
    closedir(d);
  }
  return n;
}

std::vector<float> read_all(const SpillFile &s, int64_t at, int64_t n) {
  std::vector<float> out(static_cast<std::size_t>(n * s.channels()), -1.0f);
  Result<int64_t> got = s.read(at, out.data(), n);
  EXPECT_TRUE(got.ok()) << got.message();
  out.resize(static_cast<std::size_t>(got.ok() ? *got * s.channels() : 0));
  return out;
}

} // namespace

TEST(Spill, RoundTripLeavesNoFileBehind) {
  bvtest::TempDir dir;
  Result<SpillFile> made = SpillFile::create(dir.path(), 2);
  ASSERT_TRUE(made.ok()) << made.message();
  SpillFile s = std::move(*made);
  EXPECT_EQ(entries(dir.path()), 0);

  // Appends in two pieces, the second starting where the first ended.
  // Values off the 16-bit grid and beyond full scale too: the file keeps
  // the floats as they are.
  std::vector<float> want(2 * 5000);
  for (std::size_t i = 0; i < want.size(); ++i)
    want[i] =
        (static_cast<float>(i) * 31.0f - 20000.0f) / 32768.0f + 1e-6f * static_cast<float>(i % 7);
  ASSERT_TRUE(s.append(want.data(), 1234).ok());
  ASSERT_TRUE(s.append(want.data() + 2 * 1234, 5000 - 1234).ok());
  EXPECT_EQ(s.frames(), 5000);
  EXPECT_EQ(read_all(s, 0, 5000), want);
  // A read past the end gives what is there; one at the end gives nothing.
  EXPECT_EQ(read_all(s, 4990, 100), std::vector<float>(want.end() - 20, want.end()));
  EXPECT_TRUE(read_all(s, 5000, 10).empty());

  // Overwriting replaces exactly its frames.
  const float patch[] = {0.125f, -0.25f, 1.5f, -1.0f, 0.0f, 3e-5f};
  ASSERT_TRUE(s.overwrite(100, patch, 3).ok());
  std::copy(patch, patch + 6, want.begin() + 200);
  EXPECT_EQ(s.frames(), 5000);
  EXPECT_EQ(read_all(s, 0, 5000), want);

  // Truncating forgets the tail; appending continues from the cut.
  ASSERT_TRUE(s.truncate(150).ok());
  EXPECT_EQ(s.frames(), 150);
  EXPECT_EQ(read_all(s, 0, 1000), std::vector<float>(want.begin(), want.begin() + 300));
  ASSERT_TRUE(s.append(patch, 3).ok());
  EXPECT_EQ(read_all(s, 149, 10),
            (std::vector<float>{want[298], want[299], 0.125f, -0.25f, 1.5f, -1.0f, 0.0f, 3e-5f}));

  // Moved, the file goes with the new owner.
  SpillFile moved = std::move(s);
  EXPECT_EQ(moved.frames(), 153);
  EXPECT_EQ(read_all(moved, 150, 3),
            (std::vector<float>{0.125f, -0.25f, 1.5f, -1.0f, 0.0f, 3e-5f}));
  EXPECT_EQ(entries(dir.path()), 0);
}

// A directory that cannot hold the file falls back to the temporary
// directory.
TEST(Spill, UnusableDirectoryFallsBack) {
  bvtest::TempDir tmp;
  bvtest::ScopedEnv env("TMPDIR", tmp.path().c_str());
  Result<SpillFile> made = SpillFile::create("/nonexistent/dir", 1);
  ASSERT_TRUE(made.ok()) << made.message();
  const float one = 42 / 32768.0f;
  ASSERT_TRUE(made->append(&one, 1).ok());
  EXPECT_EQ(read_all(*made, 0, 1), std::vector<float>{42 / 32768.0f});
  EXPECT_EQ(entries(tmp.path()), 0);
}

TEST(Spill, GoesWhereThereIsRoom) {
  SmallDisk small("2m");
  if (small.path.empty())
    GTEST_SKIP() << "cannot mount a tmpfs here";
  bvtest::TempDir roomy;
  // 30 s of 44.1 kHz stereo in floats: 10.6 MB.
  const int64_t need = spill_bytes(30, 44100, 2);
  EXPECT_EQ(need, int64_t{30} * 44100 * 2 * 4);
  EXPECT_EQ(spill_bytes(0, 44100, 2), 0);
  EXPECT_EQ(spill_bytes(30, 44100, 2, 3), 3 * need);

  // What fits stays beside the destination.
  Result<std::string> fits = choose_spill_dir(small.path, roomy.path(), 1 << 20);
  ASSERT_TRUE(fits.ok()) << fits.message();
  EXPECT_EQ(*fits, small.path);
  // What does not goes to the folder given, or else $TMPDIR.
  Result<std::string> moved = choose_spill_dir(small.path, roomy.path(), need);
  ASSERT_TRUE(moved.ok()) << moved.message();
  EXPECT_EQ(*moved, roomy.path());
  const char *saved = std::getenv("TMPDIR");
  const std::string saved_tmp = saved ? saved : "";
  setenv("TMPDIR", roomy.path().c_str(), 1);
  Result<std::string> to_tmp = choose_spill_dir(small.path, "", need);
  // Neither with room: the message names the space needed and what is
  // free where.
  SmallDisk other("1m");
  Result<std::string> none = choose_spill_dir(small.path, other.path, need);
  setenv("TMPDIR", small.path.c_str(), 1);
  Result<std::string> none_tmp = choose_spill_dir(small.path, "", need);
  if (saved)
    setenv("TMPDIR", saved_tmp.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_TRUE(to_tmp.ok()) << to_tmp.message();
  EXPECT_EQ(*to_tmp, roomy.path());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(
      none.message().rfind("not enough free space for the working audio: 10.6 MB needed (2.1 MB "
                           "free in " +
                               small.path + ", 1.0 MB free in " + other.path + ")",
                           0),
      0u)
      << none.message();
  EXPECT_FALSE(none_tmp.ok());
  // A length that is not known, or folders whose space cannot be read,
  // leave the destination's folder as before.
  EXPECT_EQ(*choose_spill_dir(small.path, "", 0), small.path);
  EXPECT_EQ(*choose_spill_dir("/nonexistent/a", "/nonexistent/b", need), "/nonexistent/a");
}
