// The options document of an enhance call.
#pragma once

#include <optional>
#include <string>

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
  // the calling thread; more lets independent passes overlap (1..16). A
  // call starts at most this many threads besides the calling one.
  int threads = 4;
  // The document gave "threads" (a batch then keeps it as it is, rather
  // than sharing the machine's cores between its jobs).
  bool threads_given = false;
  // 2: loudnorm measures in a pass of its own before the second pass; 1:
  // the second pass takes its measured figures from the loudness
  // measurement the call makes anyway.
  int loudness_passes = 2;
  // Files a batch enhances at once (1..16).
  int jobs = 1;
  // False when the document's target_lufs was not a number (target_lufs
  // then holds 0.0), so that a refusal can say what was given.
  bool target_is_number = true;
  // The true-peak ceiling in dBTP of both loudness passes (-9..0). The peak
  // gain puts the true peak at it when the document gives it
  // (true_peak_given), else at -0.1 dBTP.
  double true_peak = -1.5;
  bool true_peak_given = false;
  // When set (LU, 0 or more): a file whose loudness is already within this
  // much of the target, with its true peak under the ceiling, is copied
  // instead of normalized.
  std::optional<double> skip_within_lu;
  // Copy the input's metadata into the output (flag).
  bool keep_metadata = false;
  // Batch album mode (flag): the files of a batch get one gain together.
  // An enhance call of one file ignores it.
  bool album = false;
  // Not read from the document; set by a batch in album mode. With loudnorm
  // on, the second pass applies exactly this gain in dB (limited by the
  // true-peak ceiling) instead of loudnorm, and no measuring pass runs.
  std::optional<double> gain_db;
  // Where the working audio goes when the destination's folder has no room
  // for it ("spill_dir"; empty: $TMPDIR, or /tmp).
  std::string spill_dir;
};

// Fills *opts from the JSON text (NULL or "" gives the defaults). Fails when
// the text is not strict JSON or its root is not an object; *opts holds the
// defaults or the parsed values either way.
Status parse_options(const char *text, EnhanceOptions *opts);

} // namespace bv
