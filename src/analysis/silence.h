// Where a recording's silence is: the plan of a trim (the leading and
// trailing silence, and inner pauses longer than a limit), to 10 ms.
//
// The level of every 10 ms frame is its mean square over the channels,
// read as LUFS would be (-0.691 + 10 log10) but without the K-weighting,
// whose filters ring on past a sound's end and would blur the edges by a
// frame. A frame is silent when it lies more
// than threshold_lu under the programme's integrated loudness. The
// programme runs from the first frame that is not silent to the end of
// the last; margin_s of silence is kept either side of it. An inner run of
// silent frames longer than max_pause_s is shortened to max_pause_s by
// cutting out its middle (half the kept pause stays at each side).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "media/spill.h"

namespace bv {

struct TrimSettings {
  double threshold_lu = 30;
  double margin_s = 0.5;
  std::optional<double> max_pause_s; // unset: inner pauses stay
};

// What to remove, in sample frames: [0, keep_from), [keep_to, frames) and
// each inner cut [first, second), ascending and within [keep_from, keep_to).
struct TrimPlan {
  int64_t frames = 0; // of the audio planned for
  int64_t keep_from = 0;
  int64_t keep_to = 0;
  std::vector<std::pair<int64_t, int64_t>> inner_cuts;

  int64_t removed() const;
  bool empty() const { return removed() == 0; }
};

// Plans the trim of the spill's audio. Audio with no loudness (digital
// silence) or without any frame above the threshold gets an empty plan.
// told_continue, when given, is asked after every block; false stops with
// "cancelled".
Result<TrimPlan> plan_trim(const SpillFile &audio, int sample_rate, const TrimSettings &settings,
                           bool (*told_continue)(void *) = nullptr, void *ctx = nullptr);

// Where a position of the untrimmed audio lands in the trimmed audio: a
// position within a removed stretch lands where the stretch was cut out.
// Chapters and any time that refers to the input move by it.
int64_t trimmed_position(const TrimPlan &plan, int64_t frame);

} // namespace bv
