/*
 * Copies samples into shared read-only blocks and passes them through a queue to a consumer
 * thread. Calls go start, then pushes, then finish, which closes the queue and joins the thread.
 * The graph variant sets up its graph before starting the thread, so a setup failure starts none.
 */
#include "graph/fanout.h"

#include "graph/log_capture.h"

namespace bv {

SharedBlock share_block(const float *samples, int64_t frames, int channels) {
  SharedBlock b;
  // The copy holds frames * channels floats, so the caller may reuse its buffer at once.
  b.samples = std::make_shared<const std::vector<float>>(samples, samples + frames * channels);
  b.frames = frames;
  return b;
}

Status BlockWorker::start(PushFn push, FinishFn finish) {
  push_ = std::move(push);
  finish_ = std::move(finish);
  // The second function stops the queue, so a producer isn't left waiting on a full one.
  return worker_.start(
      [this]() -> Status {
        LibraryCall quiet;
        SharedBlock block;
        while (queue_.pop(&block))
          BV_TRY(push_(block.data(), block.frames));
        // A stopped queue is an abandoned run: no finish.
        if (queue_.stopped())
          return {};
        return finish_();
      },
      [this] { queue_.stop(); });
}

Status BlockWorker::push(const SharedBlock &block) {
  if (!worker_.started())
    return fail("worker not started");
  if (queue_.push(block))
    return {};
  // Refused: the consumer failed (its failure ends the call) or was
  // abandoned.
  return worker_.join();
}

Status BlockWorker::finish() {
  queue_.close();
  return worker_.join();
}

Status GraphWorker::start(const char *description, int sample_rate, int channels,
                          uint64_t channel_mask) {
  BV_TRY(run_.setup(description, sample_rate, channels, channel_mask));
  return worker_.start([this](const float *s, int64_t n) { return run_.push(s, n); },
                       [this] { return run_.finish(); });
}

} // namespace bv
