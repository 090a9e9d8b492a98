// The log capture: what is stored, its bound, its states, and FFmpeg's log
// handler and level around a capture.
#include <cstdarg>
#include <cstring>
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

std::string captured() { return std::string(t_logbuf, t_logpos); }

} // namespace

TEST(LogCapture, StoresPlainMessagesWithinTheLevelInForce) {
  capture_start();
  EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
  emit(AV_LOG_INFO, "Summary:%s", "\n");
  emit(AV_LOG_VERBOSE, "t: %d frame line\n", 1); // above info: dropped
  emit(AV_LOG_ERROR, "err %d ", 7);
  emit(AV_LOG_INFO, "%s", ""); // empty: nothing changes
  av_log(nullptr, AV_LOG_INFO, "through av_log %.1f\n", -23.0);
  av_log(nullptr, AV_LOG_DEBUG, "debug line\n");
  EXPECT_EQ(captured(), "Summary:\nerr 7 through av_log -23.0\n");
  EXPECT_EQ(t_logbuf[t_logpos], '\0');
  capture_end();
  EXPECT_EQ(g_logpos, t_logpos);
  EXPECT_EQ(std::string(g_logbuf, g_logpos), captured());
  EXPECT_EQ(g_logbuf[g_logpos], '\0');
}

TEST(LogCapture, BoundCutsTheLastMessageAndDropsTheRest) {
  capture_start();
  // A message running past the end is cut so that it and its zero fill the
  // buffer exactly.
  t_logpos = kLogSize - 10;
  emit(AV_LOG_INFO, "%s", "0123456789abcdef");
  EXPECT_EQ(t_logpos, kLogSize - 1);
  EXPECT_EQ(std::string(t_logbuf + kLogSize - 10), "012345678");
  emit(AV_LOG_INFO, "more");
  EXPECT_EQ(t_logpos, kLogSize - 1);
  EXPECT_EQ(t_logbuf[kLogSize - 1], '\0');

  // At 1,048,574 one more character fits; at 1,048,575 nothing does.
  t_logpos = kLogSize - 2;
  t_logbuf[kLogSize - 2] = '\0';
  emit(AV_LOG_INFO, "xy");
  EXPECT_EQ(t_logpos, kLogSize - 1);
  EXPECT_EQ(t_logbuf[kLogSize - 2], 'x');
  EXPECT_EQ(t_logbuf[kLogSize - 1], '\0');
  emit(AV_LOG_INFO, "z");
  EXPECT_EQ(t_logpos, kLogSize - 1);

  capture_end();
  EXPECT_EQ(g_logpos, kLogSize - 1);
  EXPECT_EQ(g_logbuf[kLogSize - 2], 'x');
  EXPECT_EQ(g_logbuf[kLogSize - 1], '\0');

  // A new capture starts empty, and one that logs nothing ends empty.
  capture_start();
  EXPECT_EQ(t_logpos, 0u);
  EXPECT_EQ(t_logbuf[0], '\0');
  capture_end();
  EXPECT_EQ(g_logpos, 0u);
  EXPECT_STREQ(g_logbuf, "");
}

TEST(LogCapture, NoHandlerAfterACapture) {
  capture_start();
  capture_end();
  bvtest::StderrCapture err;
  av_log(nullptr, AV_LOG_ERROR, "after the capture\n");
  av_log(nullptr, AV_LOG_WARNING, "a warning\n");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(t_logpos, 0u);
  EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
}

TEST(LogCapture, MessagesOfOtherThreadsStayInTheirOwnBuffer) {
  capture_start();
  emit(AV_LOG_INFO, "caller ");
  std::string other;
  std::thread t([&] {
    av_log(nullptr, AV_LOG_INFO, "worker");
    other = std::string(t_logbuf, t_logpos);
  });
  t.join();
  capture_end();
  EXPECT_EQ(other, "worker");
  EXPECT_EQ(std::string(g_logbuf, g_logpos), "caller ");
}
