// Hum removal: notches for a mains fundamental and its harmonics, as a
// filter text the correction chain can append, or run as a stage of its own
// over the working audio.
#pragma once

#include <string>

#include "analysis/hum.h"
#include "base/error.h"
#include "enhance/applied.h"
#include "enhance/progress.h"
#include "media/spill.h"

namespace bv {

// The notches' width in Hz: narrow enough to leave speech alone (a few
// hertz out of every harmonic's neighbourhood), wide enough that a
// fundamental known to a thousandth of a hertz is taken down 40 dB and
// more at every harmonic.
inline constexpr double kNotchWidthHz = 1.0;
// The notches are peaking equalizers cut this far at their centre (the
// equalizer is in every FFmpeg build the library supports).
inline constexpr double kNotchDepthDb = -80;

// One piece per notch
// ("equalizer=frequency=50.0120:width_type=h:width=1:gain=-80,..."),
// below the Nyquist frequency; empty when there is nothing to notch.
std::string dehum_filter_text(const HumFinding &hum, int sample_rate);

// What the stage found, for the report: "hum_hz" (0 when none) and
// "hum_harmonics".
struct DehumReport {
  bool found = false;
  double hum_hz = 0;
  int harmonics = 0;
  bool applied = false; // notches were run (found, or 50/60 asked for)
  std::string filter;   // the notches' filter text (dehum_filter_text), "" for none
};

// The entry point: finds the hum (mode: the options' dehum, kDehumAuto,
// 50 or 60; 0 does nothing) in the working audio and notches it in place.
//   work:         the call's spill file (16-bit interleaved), overwritten
//   sample_rate:  of the working audio
//   applied:      gets "dehum" when notches were run
//   progress:     told of 3 * work->frames() sample frames (two reading
//                 passes to find the hum, one to notch it) in the stage the
//                 caller has begun; may be null
//   report:       what was found; may be null
// In auto mode, audio without hum is left exactly as it was. Fails on a
// spill read or write error, "cancelled", or "filter chain failed: ...".
Status dehum_spill(SpillFile *work, int sample_rate, int mode, AppliedList *applied,
                   ProgressTracker *progress = nullptr, DehumReport *report = nullptr);

} // namespace bv
