// The thread plumbing of one call: a bounded queue between a producer and
// one consumer thread, a thread that owns its work and its failure, and a
// published count that a follower reads at its own pace.
//
// The stop protocol, the same for every user:
//   1. the producer ends the input (close()) or stops the work (stop());
//   2. the worker's thread is joined (join(), or the destructor, which
//      stops first);
//   3. the work's status is read: its first failure, or success.
// A worker that fails stops its queue itself, so a producer waiting on it
// wakes up, sees push() refused and asks join() for the failure. Nothing a
// worker runs can throw past it: an exception becomes the work's failure
// ("oom" for an allocation failure).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace bv {

// Items handed from one producer thread to one consumer thread, at most
// `depth` waiting at a time.
template <class T> class BoundedQueue {
public:
  explicit BoundedQueue(std::size_t depth) : depth_(depth) {}
  BoundedQueue(const BoundedQueue &) = delete;
  BoundedQueue &operator=(const BoundedQueue &) = delete;

  // Waits while the queue is full. False, with the item dropped, once the
  // queue is stopped (the consumer failed, or the work was abandoned) or
  // closed.
  bool push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return items_.size() < depth_ || stopped_ || closed_; });
    if (stopped_ || closed_)
      return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // Waits for an item. False at the end: the queue was closed and every
  // item taken, or it was stopped.
  bool pop(T *item) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return !items_.empty() || closed_ || stopped_; });
    if (stopped_ || items_.empty())
      return false;
    *item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return true;
  }

  // No more items: the consumer takes what is queued, then pop() ends.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

  // Drops what is queued; push() and pop() return false from now on. It
  // allocates nothing (a destructor calls it, out of memory too).
  void stop() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    items_.clear();
    ready_.notify_all();
    room_.notify_all();
  }

  bool stopped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }

private:
  const std::size_t depth_;
  mutable std::mutex mu_;
  std::condition_variable ready_; // an item, the end or a stop
  std::condition_variable room_;  // room for an item, or a stop
  std::deque<T> items_;
  bool closed_ = false;
  bool stopped_ = false;
};

// Counts the threads the system refused to start (a process limit, say)
// while it is in scope: on the thread that made it, and on the threads that
// Workers started from there start in turn. A call makes one to tell a
// failure that came of a refused thread from any other.
class RefusedThreads {
public:
  RefusedThreads();
  ~RefusedThreads();
  RefusedThreads(const RefusedThreads &) = delete;
  RefusedThreads &operator=(const RefusedThreads &) = delete;

  int count() const { return count_.load(std::memory_order_relaxed); }

  // Tells the scope in force on this thread, if any, of a refused start.
  static void note();

private:
  std::atomic<int> count_{0};
  RefusedThreads *outer_;
};

// One thread of a call, running one piece of work to its end. The work's
// failure (or an exception it let escape, as "oom" or "internal error") is
// kept and given by join(). stop() asks the work to end early through the
// function given to start() (typically the stop() of the queue it reads),
// then joins. The destructor stops, so no work outlives its owner; declare
// a worker after everything its work uses.
class Worker {
public:
  using Work = std::function<Status()>;
  using Stop = std::function<void()>;

  Worker() = default;
  ~Worker() { stop(); }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  // Starts the thread. on_stop is called by stop(), on the stopping
  // thread, and by the thread itself when the work fails, so that a
  // producer waiting on the work wakes up. Fails with "oom" when no thread
  // can be started (told to the RefusedThreads in scope); the work then
  // does not run. The thread counts its own refused starts in that scope.
  Status start(Work work, Stop on_stop = {});
  bool started() const { return thread_.joinable(); }

  // Waits for the work to end and returns its status. Later calls return
  // the same status.
  Status join();
  // Waits up to ms milliseconds for the work to end; true when it has.
  bool wait_for(int ms);
  // Asks the work to stop, then joins; the work's status is dropped.
  void stop();

private:
  void run();

  Work work_;
  Stop on_stop_;
  std::mutex mu_;
  std::condition_variable over_cv_;
  bool over_ = false;
  Status status_;
  std::thread thread_;
};

// A count that grows as a producer makes more available (sample frames
// written, say), for a follower that reads up to it at its own pace.
class Watermark {
public:
  void publish(int64_t count);
  // No more will be published.
  void end();
  // Wakes the follower for good: wait_beyond() then returns -1.
  void cancel();
  // Waits until the count is past `at`, or it ended, or it was cancelled.
  // Returns the count (which may equal `at` when it ended there), or -1
  // when cancelled.
  int64_t wait_beyond(int64_t at);

private:
  std::mutex mu_;
  std::condition_variable more_;
  int64_t count_ = 0;
  bool ended_ = false;
  bool cancelled_ = false;
};

// Starts up to n threads running fn, as many as the system lets start: a
// process limit can refuse some, and the work then goes on with the threads
// that did start (none, possibly). The caller joins them.
template <class Fn> std::vector<std::thread> start_threads(int n, const Fn &fn) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int t = 0; t < n; ++t) {
    try {
      threads.emplace_back(fn);
    } catch (const std::system_error &) {
      RefusedThreads::note();
      break;
    }
  }
  return threads;
}

} // namespace bv
