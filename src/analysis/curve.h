// Loudness of a file over time: the momentary and short-term loudness and
// the true peak of every 100 ms step, beside the whole file's figures, and
// the integrated loudness of several files taken as one programme.
#pragma once

#include <functional>
#include <vector>

#include "base/error.h"

namespace bv {

// The value a series holds where the level is minus infinity or below it
// (silence, and the steps before the meter's window has filled).
inline constexpr float kCurveFloor = -120.0f;

struct LoudnessCurve {
  // Seconds per step: 0.1, or rather the whole number of sample frames
  // nearest below a tenth of a second divided by the rate (the meter steps
  // by rate / 10 samples), so step k ends at (k + 1) * step_s.
  double step_s = 0.1;
  // One value per step, in order. momentary: the 400 ms window ending at
  // the step (LUFS); short_term: the 3 s window (LUFS); true_peak: the
  // highest true peak of any channel within the step (dBTP). The first
  // steps, before a window has filled, hold kCurveFloor.
  std::vector<float> momentary, short_term;
  std::vector<float> true_peak;
  double integrated = -70;            // LUFS, gated, the meter's own figure
  double lra = 0;                     // LU
  double true_peak_max = kCurveFloor; // dBTP over the whole file
  int sample_rate = 0;
  int channels = 0;
  double duration_s = 0; // decoded sample frames / rate
};

// Told the share of the file measured so far (0..1, from the duration the
// file states), about once per second of audio; returning false stops the
// measurement, which then fails with "cancelled".
using CurveProgress = std::function<bool(double fraction)>;

// Decodes path and runs the loudness meter (FFmpeg's ebur128 with true
// peaks) over it, one step every 100 ms. Memory grows by three floats per
// step (120 bytes a second of audio). Fails when the file cannot be
// decoded or the meter cannot run.
Result<LoudnessCurve> loudness_curve(const char *path, const CurveProgress &progress = {});

// The gated integrated loudness (ITU-R BS.1770) of the union of several
// series of momentary loudness values: each value of a series is the
// loudness of one 400 ms block (100 ms steps, 75% overlap). Blocks below
// -70 LUFS are dropped, then those more than 10 LU below the power mean of
// the rest. Null series are skipped. Returns -70 when no block passes the
// gates.
double gated_loudness(const std::vector<const std::vector<float> *> &momentary_series);

} // namespace bv
