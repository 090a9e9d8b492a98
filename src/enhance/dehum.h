// Hum removal: notches for a mains fundamental and its harmonics, run as a
// stage of its own over the working audio.
#pragma once

#include <string>
#include <vector>

#include "analysis/hum.h"
#include "base/error.h"
#include "base/progress_tracker.h"
#include "enhance/applied.h"
#include "media/spill.h"

namespace bv {

// The notches' width in Hz: narrow enough to leave speech alone (a few
// hertz out of every harmonic's neighbourhood), wide enough that a
// fundamental known to a thousandth of a hertz is taken down 40 dB and
// more at every harmonic.
inline constexpr double kNotchWidthHz = 1.0;
// One notch: a biquad's coefficients (a0 divided out).
struct NotchCoefficients {
  double b0, b1, b2, a1, a2;
};

// The notches for what was found, below the Nyquist frequency: the audio
// EQ cookbook's notch, kNotchWidthHz wide. They run in our own code, in
// double precision: FFmpeg's bandreject is not in every build the library
// supports, and a peaking equalizer cut deep is no notch (its skirts reach
// far past its width).
std::vector<NotchCoefficients> notch_filters(const HumFinding &hum, int sample_rate);

// The notches' state across the blocks of one pass.
struct NotchState {
  std::vector<double> z;
};

// Runs the notches over interleaved 16-bit samples in place (transposed
// direct form II, double precision, a cascade per channel).
void apply_notches(const std::vector<NotchCoefficients> &notches, int channels, float *samples,
                   int64_t frames, NotchState *state);

// What the stage found, for the report: "hum_hz" (0 when none) and
// "hum_harmonics".
struct DehumReport {
  bool found = false;
  double hum_hz = 0;
  int harmonics = 0;
  bool applied = false; // notches were run (found, or 50/60 asked for)
  int notches = 0;      // how many notches were run
  HumFinding finding;   // what find_hum gave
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
// spill read or write error or "cancelled".
Status dehum_spill(SpillFile *work, int sample_rate, int mode, AppliedList *applied,
                   ProgressTracker *progress = nullptr, DehumReport *report = nullptr);

} // namespace bv
