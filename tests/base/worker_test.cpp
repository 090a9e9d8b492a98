// The worker type: a failure or an exception on the thread comes back from
// join() and wakes a producer waiting on the queue; stop() ends a run that
// waits for input; the queue keeps order and drains after close(); a start
// the system refuses is counted where the call can see it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/worker.h"

using namespace bv;

TEST(Worker, FailuresAndExceptionsEndTheWorkAndComeBackFromJoin) {
  struct Case {
    const char *what;
    std::function<Status()> body;
    const char *message;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"ok", [] { return Status(); }, "", ErrorKind::Internal},
      {"fails", [] { return Status(fail(ErrorKind::Io, "disk full")); }, "disk full",
       ErrorKind::Io},
      {"bad_alloc", []() -> Status { throw std::bad_alloc(); }, "oom", ErrorKind::OutOfMemory},
      {"other", []() -> Status { throw std::runtime_error("x"); }, "internal error",
       ErrorKind::Internal},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Worker w;
    ASSERT_TRUE(w.start(c.body).ok());
    const Status st = w.join();
    EXPECT_EQ(st.message(), c.message);
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind, c.kind);
    }
    EXPECT_EQ(w.join().message(), c.message); // asked again, the same
  }
}

TEST(Worker, AFailingConsumerWakesItsProducerAndStopEndsAWaitingOne) {
  // The consumer fails on its third item while the producer is blocked on
  // a full queue: push is refused and join gives the failure.
  BoundedQueue<int> q(1);
  Worker consumer;
  ASSERT_TRUE(consumer
                  .start(
                      [&]() -> Status {
                        int v = 0;
                        for (int n = 0; q.pop(&v); ++n)
                          if (n == 2)
                            throw std::bad_alloc();
                        return {};
                      },
                      [&] { q.stop(); })
                  .ok());
  int pushed = 0;
  while (q.push(pushed))
    ++pushed;
  EXPECT_GE(pushed, 3);
  EXPECT_EQ(consumer.join().message(), "oom");

  // A consumer waiting for input ends at stop(); the destructor does the
  // same for one never stopped.
  BoundedQueue<int> idle(4);
  std::atomic<bool> ended{false};
  {
    Worker w;
    ASSERT_TRUE(w.start(
                     [&]() -> Status {
                       int v;
                       while (idle.pop(&v)) {
                       }
                       ended = true;
                       return {};
                     },
                     [&] { idle.stop(); })
                    .ok());
  }
  EXPECT_TRUE(ended);
}

TEST(Worker, QueueKeepsOrderAndDrainsAfterCloseAndTheWatermarkEnds) {
  BoundedQueue<int> q(3);
  std::vector<int> got;
  Worker w;
  ASSERT_TRUE(w.start([&]() -> Status {
                 int v;
                 while (q.pop(&v))
                   got.push_back(v);
                 return {};
               }).ok());
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(q.push(i));
  q.close();
  EXPECT_FALSE(q.push(100)); // closed
  ASSERT_TRUE(w.join().ok());
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)], i);

  Watermark m;
  m.publish(5);
  EXPECT_EQ(m.wait_beyond(2), 5);
  m.end();
  EXPECT_EQ(m.wait_beyond(5), 5); // ended where it stood
  m.cancel();
  EXPECT_EQ(m.wait_beyond(0), -1);
}

// A start the system refuses (a process limit) fails with "oom" and is
// counted in the scope in force where it was asked for: on the thread that
// made the scope, and on a worker's thread started from there; a scope
// made on a worker's thread takes the count while it lives. Run in a child
// under a user id of its own with a low limit, every thread it leaves
// parked (however many the runtime itself holds) before the starts that
// are to be refused.
TEST(Worker, ARefusedStartIsCountedInTheScopeItWasAskedForIn) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run the child under a user id of its own";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No gtest in the child: its exit status says what it found.
    const uid_t id = 40000 + static_cast<uid_t>(getpid() % 20000);
    const rlimit few{16, 16};
    if (setgid(id) != 0 || setuid(id) != 0 || setrlimit(RLIMIT_NPROC, &few) != 0)
      _exit(10);
    RefusedThreads outer;
    int inner_count = -1;
    Worker a;
    const Status started = a.start([&]() -> Status {
      std::mutex mu;
      std::condition_variable cv;
      bool go = false;
      std::vector<std::thread> parked = start_threads(64, [&] {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return go; });
      });
      Worker b;
      const Status refused = b.start([]() -> Status { return {}; });
      {
        RefusedThreads inner;
        Worker c;
        if (c.start([]() -> Status { return {}; }).ok())
          inner_count = -2;
        else
          inner_count = inner.count();
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        go = true;
      }
      cv.notify_all();
      for (std::thread &t : parked)
        t.join();
      return refused;
    });
    if (!started.ok())
      _exit(11);
    const Status st = a.join();
    if (st.message() != "oom" || st.error().kind != ErrorKind::OutOfMemory)
      _exit(12);
    if (outer.count() != 2)
      _exit(13);
    _exit(inner_count == 1 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: no user id of its own, 11: no thread at all, 12: the refusal's failure, 13: the "
         "outer scope's count, 14: the inner scope's count";
}
