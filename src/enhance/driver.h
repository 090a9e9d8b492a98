// The enhance operation: decode, measure, process, write, report.
#pragma once

#include "analysis/measure.h"
#include "options/options.h"

namespace bv {

// The enhance operation's own work after the entry checks and options.
int enhance_file(const char *in_path, const char *out_path, const EnhanceOptions &opts,
                 const char **out_json);

// Loudness and true peak of the written file.
struct AfterFigures {
  double integrated;
  double true_peak;
};

// Decodes the written file again and measures it. The mid figures stand in
// when the file cannot be decoded or measured; no failure here fails the
// call (a message recorded on the way stays in the error text).
AfterFigures measure_output(const char *path, const LoudnessStats &mid);

} // namespace bv
