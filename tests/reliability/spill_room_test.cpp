// The working audio goes where there is room: a destination on a small disk
// that holds the output but not the decoded audio still works, the audio
// going to $TMPDIR or the options' "spill_dir"; when no folder has room the
// call fails before decoding, naming the space needed.
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/brevane_core.h"
#include "options/options.h"
#include "reliability/rel_util.h"

using namespace bv;
using bvtest::SmallDisk;
using reltest::names_in;

namespace {

// Sets $TMPDIR while it lives.
struct TmpDirAs {
  std::string saved;
  bool had;
  explicit TmpDirAs(const std::string &dir) {
    const char *v = std::getenv("TMPDIR");
    had = v != nullptr;
    saved = v ? v : "";
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirAs() {
    if (had)
      setenv("TMPDIR", saved.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
};

} // namespace

TEST(SpillRoom, SmallDestinationDiskUsesAnotherFolder) {
  SmallDisk disk("2m"), tiny("1m");
  if (disk.path.empty() || tiny.path.empty())
    GTEST_SKIP() << "cannot mount a tmpfs here";
  bvtest::TempDir src, roomy;
  // 30 s of stereo: 10.6 MB decoded (float samples), about 0.5 MB of mp3.
  const std::string in = reltest::tone_wav(src.file("in.wav"), 30 * 44100, 44100, 2);
  const std::string out = disk.path + "/out.mp3";
  EnhanceOptions o;
  o.denoise = 3; // its up-resampled copy goes to the same folder
  {
    TmpDirAs tmp(roomy.path());
    Result<core::EnhanceReport> r = core::enhance(in, out, o);
    ASSERT_TRUE(r.ok()) << r.message();
  }
  EXPECT_EQ(names_in(disk.path), std::set<std::string>{"out.mp3"});
  ASSERT_EQ(unlink(out.c_str()), 0);

  // $TMPDIR too small as well: the options' folder, when given, is used.
  TmpDirAs tmp(tiny.path);
  const std::string doc = "{\"denoise\":3,\"spill_dir\":\"" + roomy.path() + "\"}";
  ASSERT_TRUE(parse_options(doc.c_str(), &o).ok());
  EXPECT_EQ(o.spill_dir, roomy.path());
  EXPECT_TRUE(o.warnings.empty());
  Result<core::EnhanceReport> given = core::enhance(in, out, o);
  ASSERT_TRUE(given.ok()) << given.message();
  ASSERT_EQ(unlink(out.c_str()), 0);

  // No folder with room: the call fails before decoding, and leaves
  // nothing. (Without denoising the working audio is the only copy.)
  o.spill_dir.clear();
  o.denoise = 0;
  Result<core::EnhanceReport> none = core::enhance(in, out, o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(
      none.message().rfind("not enough free space for the working audio: 10.6 MB needed (", 0), 0u)
      << none.message();
  EXPECT_TRUE(names_in(disk.path).empty());
  EXPECT_TRUE(names_in(tiny.path).empty());
}
