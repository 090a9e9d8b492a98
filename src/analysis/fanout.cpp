/*
 * Feeds blocks of 16-bit samples to a consumer running on its own thread, through a bounded queue.
 * push waits on room_ while the queue is full, run waits on ready_ for work, and mu_ guards the
 * queue between them. The first failure is kept in status_, which later pushes and finish hand
 * back. start must come before push.
 */
#include "analysis/fanout.h"

#include "graph/log_capture.h"

namespace bv {

SharedBlock share_block(const int16_t *samples, int64_t frames, int channels) {
  SharedBlock b;
  b.samples = std::make_shared<const std::vector<int16_t>>(samples, samples + frames * channels);
  b.frames = frames;
  return b;
}

BlockWorker::~BlockWorker() { abandon(); }

void BlockWorker::start(PushFn push, FinishFn finish) {
  push_ = std::move(push);
  finish_ = std::move(finish);
  thread_ = std::thread([this] { run(); });
}

Status BlockWorker::push(const SharedBlock &block) {
  if (!thread_.joinable())
    return fail("worker not started");
  std::unique_lock<std::mutex> lock(mu_);
  // A failure ends the wait too, so the producer gets the worker's error instead of queueing more.
  room_.wait(lock, [this] { return queue_.size() < kDepth || failed_; });
  if (failed_)
    return status_;
  queue_.push_back(block);
  ready_.notify_one();
  return {};
}

Status BlockWorker::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    ready_.notify_one();
  }
  if (thread_.joinable())
    thread_.join();
  // Read without the lock, as the joined thread can no longer write it.
  return status_;
}

void BlockWorker::abandon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    abandoned_ = true;
    // Queued blocks are dropped, but a push_ already under way completes before the join returns.
    queue_.clear();
    ready_.notify_one();
    room_.notify_all();
  }
  if (thread_.joinable())
    thread_.join();
}

void BlockWorker::run() {
  LibraryCall quiet;
  for (;;) {
    SharedBlock block;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [this] { return !queue_.empty() || ended_ || abandoned_; });
      if (abandoned_)
        return;
      // Tested after the wait, so blocks queued before ended_ was set are still consumed.
      if (queue_.empty())
        break; // the input ended
      block = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      if (failed_)
        continue;
    }
    // Runs outside the lock, so the producer can queue blocks meanwhile.
    Status st = push_(block.data(), block.frames);
    if (!st.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      status_ = st;
      failed_ = true;
      queue_.clear();
      room_.notify_all();
    }
  }
  if (!failed_) {
    Status st = finish_();
    std::lock_guard<std::mutex> lock(mu_);
    if (!st.ok()) {
      status_ = st;
      failed_ = true;
    }
  }
}

Status GraphWorker::start(const char *description, int sample_rate, int channels,
                          uint64_t channel_mask) {
  BV_TRY(run_.setup(description, sample_rate, channels, channel_mask));
  worker_.start([this](const int16_t *s, int64_t n) { return run_.push(s, n); },
                [this] { return run_.finish(); });
  return {};
}

} // namespace bv
