/*
 * Runs one piece of work on a thread and keeps its outcome, and hands a growing count to a
 * follower. start() launches run(), which stores the status under the mutex and wakes wait_for();
 * join() reads it once the thread has ended. RefusedThreads scopes form a chain per thread, so
 * each must be destroyed on the thread that made it, newest first.
 */
#include "base/worker.h"

#include <new>
#include <system_error>

#include "base/debug.h"
#include "base/guard.h"

namespace bv {

namespace {

// The RefusedThreads in force on this thread.
thread_local RefusedThreads *t_refused = nullptr;

} // namespace

RefusedThreads::RefusedThreads() : outer_(t_refused) { t_refused = this; }

RefusedThreads::~RefusedThreads() { t_refused = outer_; }

void RefusedThreads::note() {
  debug_print("a thread could not be started\n");
  if (t_refused)
    t_refused->count_.fetch_add(1, std::memory_order_relaxed);
}

Status Worker::start(Work work, Stop on_stop) {
  if (thread_.joinable())
    return fail("worker already started");
  work_ = std::move(work);
  on_stop_ = std::move(on_stop);
  over_ = false;
  try {
    thread_ = std::thread([this, scope = t_refused] {
      // A thread_local starts out null on a new thread, so the starter's scope is carried over by
      // pointer; that scope must outlive this thread.
      t_refused = scope;
      run();
    });
  } catch (const std::system_error &) {
    RefusedThreads::note();
    return oom_error();
  } catch (const std::bad_alloc &) {
    return oom_error();
  }
  return {};
}

void Worker::run() {
  // Nothing escapes the thread: a failure or an exception becomes the
  // work's status.
  Status st = guarded([this]() -> Status { return work_(); });
  if (!st.ok() && on_stop_)
    on_stop_();
  std::lock_guard<std::mutex> lock(mu_);
  status_ = std::move(st);
  over_ = true;
  over_cv_.notify_all();
}

Status Worker::join() {
  if (thread_.joinable())
    thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

bool Worker::wait_for(int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return over_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return over_; });
}

void Worker::stop() {
  if (!thread_.joinable())
    return;
  // Work that failed has already called this from run(), so the function may run twice, on
  // different threads, and must allow for that.
  if (on_stop_)
    on_stop_();
  thread_.join();
}

void Watermark::publish(int64_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ = count;
  more_.notify_all();
}

void Watermark::end() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  more_.notify_all();
}

void Watermark::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  more_.notify_all();
}

int64_t Watermark::wait_beyond(int64_t at) {
  std::unique_lock<std::mutex> lock(mu_);
  more_.wait(lock, [&] { return cancelled_ || ended_ || count_ > at; });
  return cancelled_ ? -1 : count_;
}

} // namespace bv
