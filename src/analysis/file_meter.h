// Measuring a whole file: decoding it and metering every sample, as the
// enhance call measures its input and its written output.
#pragma once

#include "analysis/measure.h"
#include "base/error.h"
#include "base/progress_tracker.h"

namespace bv {

// A true peak as reports give it: -70 when none was measured.
inline double reported_peak(double tp) { return tp < -900 ? -70.0 : tp; }

// Loudness, true peak and loudness range of a written file.
struct AfterFigures {
  double integrated;
  double true_peak;
  double lra = 0;
};

// Decodes a file and measures it, telling the tracker (when given) how far
// it got, as the stage that measures the output. *measured is false when
// the file cannot be decoded or has no measurable loudness; only a cancel
// fails it. With threads > 1 the measurement's graphs run on threads of
// their own. Without `noise` the noise floor is not measured (see Meter).
Status measure_file(const char *path, ProgressTracker *progress, int threads, LoudnessStats *stats,
                    bool *measured, bool noise = true);

// lift_loud_figures over a file, decoded again for each measurement; a
// file that cannot be decoded again leaves *stats as it was.
Status lift_loud_file(const char *path, LoudnessStats *stats);

// Decodes the written file again and measures it. The mid figures stand in
// when the file cannot be decoded or measured; no failure here fails the
// call.
AfterFigures measure_output(const char *path, const LoudnessStats &mid);

// The same, telling the tracker how far it got: only a cancel fails it.
Status measure_output(const char *path, const LoudnessStats &mid, ProgressTracker *progress,
                      AfterFigures *after, int threads = 1);

} // namespace bv
