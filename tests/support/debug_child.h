// Tests of the debug traces run in a child process: the debug switches are
// read from the environment once per process, so a test that needs them on
// runs its body again in a fresh copy of the test program, with only that
// test selected and BV_DEBUG (and BV_DEBUG2) set there. The parent keeps
// its own switches, and so every other test in it, untouched.
//
//   TEST(Suite, Traces) {
//     BVTEST_RUN_IN_DEBUG_CHILD(true, false);
//     ... runs in the child only, with BV_DEBUG set ...
//   }
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

extern char **environ;

namespace bvtest {

// Names the test a child was started for.
inline constexpr const char *kDebugChildVar = "BVTEST_DEBUG_CHILD";

// "Suite.Name" of the test under way.
inline std::string current_test_name() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

// True in a child that run_in_debug_child started for the test under way.
inline bool in_debug_child() {
  const char *v = std::getenv(kDebugChildVar);
  return v && current_test_name() == v;
}

struct ChildRun {
  int status = -1;  // the child's exit status; -1 when it did not exit
  std::string text; // what it wrote, standard output and error together
};

// Runs the current test in a fresh copy of this program with BV_DEBUG set
// when debug is true and BV_DEBUG2 when debug2 is, each removed otherwise.
inline ChildRun run_in_debug_child(bool debug, bool debug2) {
  ChildRun r;
  const std::string name = current_test_name();
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    const std::string var = *e;
    const std::string key = var.substr(0, var.find('='));
    // Not the parent's own result file, and none of the switches.
    if (key != "BV_DEBUG" && key != "BV_DEBUG2" && key != kDebugChildVar && key != "GTEST_OUTPUT")
      env.push_back(var);
  }
  if (debug)
    env.push_back("BV_DEBUG=1");
  if (debug2)
    env.push_back("BV_DEBUG2=1");
  env.push_back(std::string(kDebugChildVar) + "=" + name);
  std::vector<char *> envp;
  for (std::string &v : env)
    envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + name;
  std::string exe = "/proc/self/exe";
  char *argv[] = {exe.data(), filter.data(), nullptr};

  TempDir dir;
  const std::string out = dir.file("child.txt");
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  close(fd);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  r.text = read_file(out);
  return r;
}

} // namespace bvtest

// In the parent: runs the test in a child with the switches asked for,
// passes when the child's test passed, and ends the test here. In the
// child: does nothing, and the rest of the test body runs.
#define BVTEST_RUN_IN_DEBUG_CHILD(debug, debug2)                                                   \
  do {                                                                                             \
    if (!::bvtest::in_debug_child()) {                                                             \
      const ::bvtest::ChildRun bvtest_child_ = ::bvtest::run_in_debug_child(debug, debug2);        \
      ASSERT_EQ(bvtest_child_.status, 0) << bvtest_child_.text;                                    \
      /* A filter that selected nothing passes too: the child ran this test. */                    \
      EXPECT_NE(bvtest_child_.text.find("[  PASSED  ] 1 test."), std::string::npos)                \
          << bvtest_child_.text;                                                                   \
      return;                                                                                      \
    }                                                                                              \
  } while (0)
