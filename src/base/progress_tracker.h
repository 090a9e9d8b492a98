// Progress of one enhance call: stage weights, the share done, and the
// caller's answer (go on, or cancel).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/progress.h"

namespace bv {

// Splits one call into stages weighted by the work they do, and turns the
// sample frames worked through in the current stage into the share of the
// whole call done. The share never goes down. A batch wraps each file's
// tracker so that the share becomes the batch's (see `scale`).
class ProgressTracker {
public:
  struct Step {
    Stage stage;
    double weight;
  };

  // With a null sink nothing is reported and nothing cancels.
  ProgressTracker(Progress *sink, std::vector<Step> steps)
      : sink_(sink), steps_(std::move(steps)) {}

  // Starts a stage whose work is `total` sample frames (an estimate is
  // fine: the share is held below the stage's end until it ends). A stage
  // that was not planned is reported with no share of its own. Beginning
  // the stage under way again only sets its total; another stage is looked
  // for after the current step first, so that a stage planned twice is
  // told in its order.
  Status begin(Stage stage, int64_t total);
  // Starts step `index` of the steps given; with no index (-1), the stage
  // as begin() finds it.
  Status begin_step(int index, Stage stage, int64_t total);
  // Reports `done` sample frames of the current stage. Fails with
  // "cancelled" when the sink says stop.
  Status advance(int64_t done);
  // Reports the current stage as complete.
  Status end();

  // Runs body as the stage `stage` of `total` sample frames: begun before
  // it, reported complete after it when it succeeds. The stage closes with
  // its scope; a failing body fails the call with its own failure.
  template <class Body> Status in_stage(Stage stage, int64_t total, Body &&body) {
    BV_TRY(begin(stage, total));
    BV_TRY(body());
    return end();
  }
  // The same for step `index`.
  template <class Body> Status in_step(int index, Stage stage, int64_t total, Body &&body) {
    BV_TRY(begin_step(index, stage, total));
    BV_TRY(body());
    return end();
  }

  // Changes the weight of a step not yet begun: a step found not to be
  // needed gives its share to the others (the share done jumps ahead; it
  // never goes back, so a weight raised late shows only once the rest
  // catches up).
  void set_weight(int index, double weight);

  // While set, the current step counts no more sample frames done than
  // pace() says: where the step's result waits for work beside it that
  // runs slower than the work reported, the share follows the slower one.
  // It is dropped when another step begins.
  void set_pace(std::function<int64_t()> pace) { pace_ = std::move(pace); }

  // Whether the caller said stop. Safe to ask from any thread: work beside
  // the call (an encoder's thread draining its queue) stops on it too.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

private:
  Status report(double stage_share);
  void move_to(int index);

  Progress *sink_;
  std::vector<Step> steps_;
  int current_ = -1;
  Stage stage_ = Stage::Decode;
  int64_t total_ = 0;
  double last_ = 0;
  std::function<int64_t()> pace_;
  std::atomic<bool> stopped_{false};
};

} // namespace bv
