// Error values: formatting, the bound, the debug echo; the debug switch
// read from the environment once.
#include <string>

#include <gtest/gtest.h>

#include "base/debug.h"
#include "base/error.h"
#include "base/fs.h"
#include "support/debug_child.h"
#include "support/testutil.h"

using namespace bv;

namespace {

Status fails_with(const char *what) { return fail("inner: %s", what); }

Status passes_through(const char *what) {
  BV_TRY(fails_with(what));
  return {};
}

} // namespace

TEST(Error, FormatsCutsAt1023BytesAndPassesThrough) {
  const std::string longmsg(3000, 'x');
  EXPECT_EQ(fail("%s", longmsg.c_str()).message.size(), 1023u);
  const Error inner = fail("inner");
  EXPECT_EQ(fail("outer: %s", inner.message.c_str()).message, "outer: inner");

  const Status st = passes_through("x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "inner: x");
  EXPECT_EQ(Status().message(), "");

  Result<int> r = fail("no");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "no");
  EXPECT_EQ(r.status().message(), "no");
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(v.status().ok());
}

// Each case in a process of its own, whose switches come from its
// environment.
TEST(Error, EchoedWithTheDebugSwitch) {
  BVTEST_RUN_IN_DEBUG_CHILD(true, false);
  EXPECT_TRUE(debug_enabled());
  EXPECT_FALSE(debug2_enabled());
  bvtest::StderrCapture cap;
  (void)fail("something %d", 42);
  debug_print("shown %s\n", "too");
  EXPECT_EQ(cap.text(), "[BV] something 42\n[BV] shown too\n");
}

TEST(Error, QuietWithoutTheDebugSwitch) {
  BVTEST_RUN_IN_DEBUG_CHILD(false, false);
  EXPECT_FALSE(debug_enabled());
  bvtest::StderrCapture cap;
  (void)fail("quiet");
  debug_print("not shown\n");
  EXPECT_EQ(cap.text(), "");
}

TEST(Error, SecondSwitchAloneLeavesTheEchoOff) {
  BVTEST_RUN_IN_DEBUG_CHILD(false, true);
  EXPECT_FALSE(debug_enabled());
  EXPECT_TRUE(debug2_enabled());
  bvtest::StderrCapture cap;
  (void)fail("quiet");
  EXPECT_EQ(cap.text(), "");
}

// The switch comes from the environment, present with any value (even
// empty), read once by a fresh process: the example host shows it.
TEST(Error, DebugVariableTurnsTheEchoOn) {
  for (const char *env : {"BV_DEBUG= ", "BV_DEBUG=1 ", ""}) {
    std::string out;
    const std::string cmd = std::string("env -u BV_DEBUG ") + env + "'" + BV_HOST_TOOL +
                            "' probe /nonexistent/file.wav 2>&1";
    bvtest::run(cmd, &out);
    const bool echoed = out.find("[BV] file not found: /nonexistent/file.wav") != std::string::npos;
    EXPECT_EQ(echoed, *env != '\0') << cmd << "\n" << out;
  }
}

TEST(Fs, ParentDirAndFileKinds) {
  EXPECT_EQ(parent_dir("a/b/c.wav"), "a/b");
  EXPECT_EQ(parent_dir("c.wav"), ".");
  EXPECT_EQ(parent_dir("/c.wav"), "/");
  EXPECT_TRUE(is_directory("/tmp"));
  EXPECT_FALSE(is_regular_file("/tmp"));
  EXPECT_FALSE(is_regular_file("/dev/null"));
  EXPECT_EQ(file_size("/nonexistent"), -1);
}

TEST(Error, KindsSurviveWrappingAndACancelStaysPlain) {
  const Error io = fail(ErrorKind::Io, "cannot read input file %s", "x.wav");
  EXPECT_EQ(io.kind, ErrorKind::Io);
  const Error wrapped = wrap(io, "filter chain failed: %s", io.message.c_str());
  EXPECT_EQ(wrapped.message, "filter chain failed: cannot read input file x.wav");
  EXPECT_EQ(wrapped.kind, ErrorKind::Io);

  const Error c = wrap(cancelled_error(), "filter chain failed: %s", "cancelled");
  EXPECT_EQ(c.message, "cancelled");
  EXPECT_EQ(c.kind, ErrorKind::Cancelled);
  EXPECT_EQ(oom_error().kind, ErrorKind::OutOfMemory);
  EXPECT_EQ(fail("plain").kind, ErrorKind::Internal);
  EXPECT_STREQ(error_kind_name(ErrorKind::InvalidOptions), "invalid options");

  // A Result made from a success holds an internal error, not an empty value.
  Result<int> r = Status();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);
}
