// The probe operation: decode, measure, report.
#pragma once

#include <string>

#include "base/error.h"

namespace bv {

struct ProbeFigures {
  // The container's duration, or the decoded length when the input is
  // damaged or the container's figure is only an estimate.
  double duration_s = 0;
  int sample_rate = 0;
  int channels = 0;
  double loudness_lufs = 0;
  double true_peak_db = 0;  // -70 when not measured
  double noisefloor_db = 0; // -70 when not measured
  std::string codec;
  std::string format;
  bool damaged = false; // the decoder's `damaged`: what decoded was measured
  int64_t packets_lost = 0; // the decoder's `packets_lost`
};

// Checks that in_path is a regular file ("file not found: <path>"), decodes
// it block by block into the measurement and reports its figures. An input
// whose tail is damaged is measured up to the damage. Fails with the
// decoder's message, or "loudness measurement failed".
Result<ProbeFigures> probe_file(const char *in_path);

} // namespace bv
