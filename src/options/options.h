// The options document of an enhance call.
#pragma once

#include "base/error.h"

namespace bv {

struct EnhanceOptions {
  int denoise = 0;            // 0..10, 0: no denoising
  int loudnorm = 1;           // flag
  double target_lufs = -14.0; // -70..0
  int repair_clicks = 0;      // flag
  char eq[32] = "none";       // "podcast", "music", "voice" or "none"
  int normalize_peak = 0;     // flag
  // How many threads one call may work on: 1 runs every stage in turn on
  // the calling thread; more lets independent passes overlap (1..16).
  int threads = 4;
  // 2: loudnorm measures in a pass of its own before the second pass; 1:
  // the second pass takes its measured figures from the loudness
  // measurement the call makes anyway.
  int loudness_passes = 2;
  // Files a batch enhances at once (1..16).
  int jobs = 1;
};

// Fills *opts from the JSON text (NULL or "" gives the defaults). Fails when
// the text is not strict JSON or its root is not an object; *opts holds the
// defaults or the parsed values either way.
Status parse_options(const char *text, EnhanceOptions *opts);

} // namespace bv
