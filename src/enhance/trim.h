// Silence trimming as a stage: the plan of analysis/silence.h carried out
// on the working audio.
//
// Chapters and the input's alignment: the cut moves every later position
// back by what was removed before it (trimmed_position). A chapter's start
// and end move that way; a chapter left with no length (it lay wholly in
// removed silence) is dropped. Anything that lines the output up with the
// input (a transcript's times, an edit list) maps its times the same way;
// the report's "trim_start_s" is the offset of the output's start in the
// input when only the ends were cut.
#pragma once

#include <string>

#include "analysis/silence.h"
#include "base/error.h"
#include "base/progress_tracker.h"
#include "enhance/applied.h"
#include "media/spill.h"

namespace bv {

struct TrimReport {
  double removed_s = 0; // "trimmed_s": every second cut
  double start_s = 0;   // "trim_start_s": cut at the start
  double end_s = 0;     // "trim_end_s": cut at the end
  double inner_s = 0;   // from inner pauses
  TrimPlan plan;        // to move chapters and times (trimmed_position)
};

// The entry point: plans the trim of the working audio and, when the plan
// removes anything, replaces *work with a new spill (made in spill_dir)
// holding the kept audio; the old one goes away with it.
//   sample_rate:   of the working audio
//   settings:      from the options (trim_threshold_lu, trim_margin_s,
//                  max_pause_s)
//   applied:       gets "trim_silence" when audio was removed
//   progress:      told of 2 * work->frames() sample frames in the stage the
//                  caller has begun; may be null
// Fails on a spill read or write error or "cancelled"; *work is then as it
// was.
Status trim_spill(SpillFile *work, int sample_rate, const TrimSettings &settings,
                  const std::string &spill_dir, AppliedList *applied,
                  ProgressTracker *progress = nullptr, TrimReport *report = nullptr);

} // namespace bv
