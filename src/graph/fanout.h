// Work on blocks of samples handed to other threads of the same call: one
// producer reads the audio once, each consumer runs on a thread of its own
// and sees every block in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/worker.h"
#include "graph/graph.h"

namespace bv {

// A block of interleaved samples that several consumers read at once.
struct SharedBlock {
  std::shared_ptr<const std::vector<float>> samples;
  int64_t frames = 0;
  const float *data() const { return samples->data(); }
};

// A copy of frames sample frames of `channels` samples.
SharedBlock share_block(const float *samples, int64_t frames, int channels);

// One consumer: a thread that takes blocks from a bounded queue and hands
// each to its push function, then calls its finish function once the input
// ends. The thread works for the library (it has its own LibraryCall), so
// FFmpeg messages of graphs it runs go to the captures in scope on it.
// The thread is joined by finish() or, at the latest, by the destructor
// (which drops the blocks still queued and skips the finish function), so
// no work of a call outlives it.
class BlockWorker {
public:
  using PushFn = std::function<Status(const float *samples, int64_t frames)>;
  using FinishFn = std::function<Status()>;

  BlockWorker() = default;
  BlockWorker(const BlockWorker &) = delete;
  BlockWorker &operator=(const BlockWorker &) = delete;

  // Fails only when no thread can be started.
  Status start(PushFn push, FinishFn finish);
  // Queues a block, waiting while the queue is full. Fails with the
  // consumer's failure once it has failed (later blocks are dropped), and
  // when the worker was not started.
  Status push(const SharedBlock &block);
  // Ends the input, waits for the thread and returns the consumer's
  // status: its first failure, or the finish function's.
  Status finish();
  // Drops what is queued and joins the thread without finishing.
  void abandon() { worker_.stop(); }

private:
  static constexpr std::size_t kDepth = 8;
  PushFn push_;
  FinishFn finish_;
  BoundedQueue<SharedBlock> queue_{kDepth};
  Worker worker_; // declared last: stopped and joined first
};

// A captured graph run on a worker thread: set up on the calling thread
// (so that a graph that cannot be built fails at once), fed and finished
// on its own thread.
class GraphWorker {
public:
  Status start(const char *description, int sample_rate, int channels, uint64_t channel_mask = 0);
  Status push(const SharedBlock &block) { return worker_.push(block); }
  Status finish() { return worker_.finish(); }
  // The captured text; read after finish().
  const std::string &text() const { return run_.text(); }

private:
  // Declared first so that it is destroyed last: the worker (joined in its
  // destructor) stops using the run before the run goes away.
  CapturedRun run_;
  BlockWorker worker_;
};

} // namespace bv
