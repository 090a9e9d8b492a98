// The log capture: what is stored, its bound, scopes and nesting, FFmpeg's
// default handler and level around a capture, and captures on two threads.
#include <cstdarg>
#include <cstring>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "graph/log_capture.h"
#include "support/testutil.h"

using namespace bv;

namespace {

void emit(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_cb(nullptr, level, fmt, ap);
  va_end(ap);
}

// Sets FFmpeg's log level for a scope, putting back the old one.
class LogLevel {
public:
  explicit LogLevel(int level) : old_(av_log_get_level()) { av_log_set_level(level); }
  ~LogLevel() { av_log_set_level(old_); }

private:
  int old_;
};

} // namespace

TEST(LogCapture, StoresMessagesAtInfoOrMoreImportantWhateverTheLevelInForce) {
  // The host's level is stricter than info; the capture still keeps info
  // messages and leaves the level alone.
  LogLevel level(AV_LOG_ERROR);
  LogCapture cap;
  {
    LogCapture::Scope scope(cap);
    EXPECT_EQ(current_capture(), &cap);
    emit(AV_LOG_INFO, "Summary:%s", "\n");
    emit(AV_LOG_VERBOSE, "t: %d frame line\n", 1); // less important than info: dropped
    emit(AV_LOG_ERROR, "err %d ", 7);
    emit(AV_LOG_INFO, "%s", "");             // empty: nothing changes
    emit(AV_LOG_INFO | (3 << 8), "tinted "); // colour hints above the low byte
    emit(AV_LOG_QUIET, "quiet ");            // negative levels are kept
    av_log(nullptr, AV_LOG_INFO, "through av_log %.1f\n", -23.0);
    av_log(nullptr, AV_LOG_DEBUG, "debug line\n");
    EXPECT_EQ(av_log_get_level(), AV_LOG_ERROR);
  }
  EXPECT_EQ(current_capture(), nullptr);
  EXPECT_EQ(cap.text(), "Summary:\nerr 7 tinted quiet through av_log -23.0\n");
  EXPECT_EQ(cap.take(), "Summary:\nerr 7 tinted quiet through av_log -23.0\n");
  EXPECT_EQ(cap.text(), "");

  // A capture that logs nothing stays empty.
  LogCapture empty;
  { LogCapture::Scope scope(empty); }
  EXPECT_EQ(empty.text(), "");
}

TEST(LogCapture, BoundCutsTheLastMessageAndDropsTheRest) {
  // A message running past the end is cut so that the text ends exactly at
  // kLogSize - 1 bytes.
  {
    LogCapture cap;
    LogCapture::Scope scope(cap);
    const std::string fill(kLogSize - 10, 'a');
    emit(AV_LOG_INFO, "%s", fill.c_str());
    ASSERT_EQ(cap.text().size(), kLogSize - 10);
    emit(AV_LOG_INFO, "%s", "0123456789abcdef");
    EXPECT_EQ(cap.text().size(), kLogSize - 1);
    EXPECT_EQ(cap.text().substr(kLogSize - 10), "012345678");
    emit(AV_LOG_INFO, "more");
    EXPECT_EQ(cap.text().size(), kLogSize - 1);
  }
  // With two bytes left one more character fits; with one left nothing.
  {
    LogCapture cap;
    LogCapture::Scope scope(cap);
    const std::string fill(kLogSize - 2, 'a');
    emit(AV_LOG_INFO, "%s", fill.c_str());
    emit(AV_LOG_INFO, "xy");
    EXPECT_EQ(cap.text().size(), kLogSize - 1);
    EXPECT_EQ(cap.text().back(), 'x');
    emit(AV_LOG_INFO, "z");
    EXPECT_EQ(cap.text().size(), kLogSize - 1);
    EXPECT_EQ(cap.text().back(), 'x');
  }
  // One message longer than the whole bound is cut to it.
  {
    LogCapture cap;
    LogCapture::Scope scope(cap);
    const std::string huge(kLogSize + 5, 'b');
    emit(AV_LOG_INFO, "%s", huge.c_str());
    EXPECT_EQ(cap.text(), huge.substr(0, kLogSize - 1));
  }
}

TEST(LogCapture, OutsideACaptureFFmpegsDefaultHandlerPrintsAtTheHostsLevel) {
  {
    LogCapture cap;
    LogCapture::Scope scope(cap);
    av_log(nullptr, AV_LOG_INFO, "inside\n");
  }
  LogLevel level(AV_LOG_WARNING);
  bvtest::StderrCapture err;
  av_log(nullptr, AV_LOG_ERROR, "after the capture, an error\n");
  av_log(nullptr, AV_LOG_WARNING, "after the capture, a warning\n");
  av_log(nullptr, AV_LOG_INFO, "after the capture, info\n");
  const std::string text = err.text();
  EXPECT_NE(text.find("after the capture, an error\n"), std::string::npos) << text;
  EXPECT_NE(text.find("after the capture, a warning\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("info"), std::string::npos) << text;
  EXPECT_EQ(text.find("inside"), std::string::npos) << text;
  EXPECT_EQ(av_log_get_level(), AV_LOG_WARNING);
}

TEST(LogCapture, NestedScopesPutBackTheOuterCapture) {
  LogCapture outer, inner;
  {
    LogCapture::Scope a(outer);
    av_log(nullptr, AV_LOG_INFO, "one ");
    {
      LogCapture::Scope b(inner);
      EXPECT_EQ(current_capture(), &inner);
      av_log(nullptr, AV_LOG_INFO, "two ");
    }
    EXPECT_EQ(current_capture(), &outer);
    av_log(nullptr, AV_LOG_INFO, "three ");
    // The same capture in scope twice keeps appending to it.
    {
      LogCapture::Scope again(outer);
      av_log(nullptr, AV_LOG_INFO, "four");
    }
  }
  EXPECT_EQ(current_capture(), nullptr);
  EXPECT_EQ(outer.text(), "one three four");
  EXPECT_EQ(inner.text(), "two ");
}

TEST(LogCapture, TwoThreadsCapturingAtOnceEachGetOnlyTheirOwn) {
  // Both threads log in turns while both captures are in scope; a third
  // thread without a capture logs in between and reaches neither.
  constexpr int kRounds = 200;
  LogCapture a_cap, b_cap;
  std::latch both_in(3), done(3);
  auto worker = [&](LogCapture &cap, const char *tag) {
    LogCapture::Scope scope(cap);
    both_in.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i)
      av_log(nullptr, AV_LOG_INFO, "%s%d;", tag, i);
    done.arrive_and_wait();
  };
  LogLevel level(AV_LOG_QUIET);
  std::thread ta(worker, std::ref(a_cap), "a");
  std::thread tb(worker, std::ref(b_cap), "b");
  std::thread tc([&] {
    both_in.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i)
      av_log(nullptr, AV_LOG_ERROR, "c%d;", i);
    done.arrive_and_wait();
  });
  ta.join();
  tb.join();
  tc.join();
  std::string a_want, b_want;
  for (int i = 0; i < kRounds; ++i) {
    a_want += "a" + std::to_string(i) + ";";
    b_want += "b" + std::to_string(i) + ";";
  }
  EXPECT_EQ(a_cap.text(), a_want);
  EXPECT_EQ(b_cap.text(), b_want);
}
