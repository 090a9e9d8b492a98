/*
 * Turns the frames done in the current step into a share of the whole call. begin() or
 * begin_step() selects the step, advance() and end() give its share, and they all go through
 * report(), which weighs the steps and asks the sink whether to go on. Only stopped_ is atomic;
 * the other fields have no lock, so the calls that change them must not overlap.
 */
#include "base/progress_tracker.h"

#include <algorithm>

namespace bv {

Status ProgressTracker::begin(Stage stage, int64_t total) {
  stage_ = stage;
  total_ = total > 0 ? total : 0;
  const auto at = [this](std::size_t i) { return steps_[i].stage == stage_; };
  if (current_ >= 0 && at(static_cast<std::size_t>(current_)))
    return report(0);
  int found = -1;
  for (std::size_t i = current_ < 0 ? 0 : static_cast<std::size_t>(current_) + 1;
       i < steps_.size() && found < 0; ++i)
    if (at(i))
      found = static_cast<int>(i);
  for (std::size_t i = 0; i < steps_.size() && found < 0; ++i)
    if (at(i))
      found = static_cast<int>(i);
  // Still -1 for an unplanned stage: no step then counts as passed or current, the share works out
  // as 0, and the clamp in report() repeats the last fraction.
  move_to(found);
  return report(0);
}

Status ProgressTracker::begin_step(int index, Stage stage, int64_t total) {
  if (index < 0 || static_cast<std::size_t>(index) >= steps_.size())
    return begin(stage, total);
  stage_ = steps_[static_cast<std::size_t>(index)].stage;
  total_ = total > 0 ? total : 0;
  move_to(index);
  return report(0);
}

void ProgressTracker::move_to(int index) {
  // A pace belongs to the step it was set in.
  if (index != current_)
    pace_ = nullptr;
  current_ = index;
}

void ProgressTracker::set_weight(int index, double weight) {
  if (index > current_ && static_cast<std::size_t>(index) < steps_.size())
    steps_[static_cast<std::size_t>(index)].weight = weight > 0 ? weight : 0;
}

Status ProgressTracker::advance(int64_t done) {
  if (!sink_)
    return {};
  if (pace_)
    done = std::min(done, pace_());
  // Held just below the stage's end: the total may be an estimate.
  const double share = total_ > 0 ? std::min(0.999, static_cast<double>(done) / total_) : 0.0;
  return report(share);
}

Status ProgressTracker::end() { return report(1); }

Status ProgressTracker::report(double stage_share) {
  if (!sink_)
    return {};
  double all = 0, before = 0, own = 0;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    all += steps_[i].weight;
    if (current_ >= 0 && static_cast<int>(i) < current_)
      before += steps_[i].weight;
    if (static_cast<int>(i) == current_)
      own = steps_[i].weight;
  }
  // With weights 1, 3 and 1, half of the second step gives (1 + 3 * 0.5) / 5 = 0.5.
  double fraction = all > 0 ? (before + own * stage_share) / all : 0;
  fraction = std::clamp(fraction, last_, 1.0);
  last_ = fraction;
  ProgressInfo info;
  info.stage = stage_;
  info.fraction = fraction;
  if (!sink_->update(info)) {
    stopped_.store(true, std::memory_order_relaxed);
    return cancelled_error();
  }
  return {};
}

} // namespace bv
