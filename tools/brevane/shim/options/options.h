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
};

// Fills *opts from the JSON text (NULL or "" gives the defaults). Fails when
// the text is not strict JSON or its root is not an object; *opts holds the
// defaults or the parsed values either way.
Status parse_options(const char *text, EnhanceOptions *opts);

} // namespace bv
