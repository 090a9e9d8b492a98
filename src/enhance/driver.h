// The enhance operation: decode, measure, process, write, report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/measure.h"
#include "base/error.h"
#include "base/progress.h"
#include "options/options.h"

namespace bv {

class ProgressTracker;

// What one enhance call reports.
struct EnhanceOutcome {
  double before_lufs = 0;
  double after_lufs = 0;
  double before_peak = 0; // -70 when not measured
  double after_peak = 0;  // -70 when not measured
  int64_t size_bytes = 0;
  double duration_s = 0;
  std::vector<std::string> applied;
  // Set when BV_TEST_CHAIN ran instead of the chain: 1 when its description
  // failed, else 0. No file was written.
  std::optional<int> test_chain_status;
  // Set when the options asked for one loudness pass: the passes the
  // normalization took (1: its figures came from the call's own
  // measurement).
  std::optional<int> loudness_passes;
  // How the second loudness pass levelled the audio: "linear", "dynamic",
  // "gain" or "skipped", and why when it was not linear (empty when it
  // was). Empty when no file was written (BV_TEST_CHAIN).
  std::string loudnorm_mode;
  std::string loudnorm_note;
  // The loudness range of the input and of the written file, in LU.
  double lra_before = 0;
  double lra_after = 0;
  // Set when the file was already within skip_within_lu of the target: it
  // was copied (or only re-encoded) instead of processed, and this says so.
  std::optional<std::string> skipped_reason;
  // Set when the output's encoder runs at another rate than the input's
  // (one it takes): that rate.
  std::optional<int> output_sample_rate;
  // True when the input's tail could not be decoded: the part before it was
  // processed, and duration_s is that part's length.
  bool input_damaged = false;
  int64_t packets_lost = 0; // the decoder's `packets_lost`
};

// The whole enhance call: checks that in_path is a regular file ("file not
// found: <path>"), then decodes it, measures, processes, writes out_path and
// measures what was written. The working audio is kept in a spill file
// beside out_path (or in the temporary directory), never whole in memory.
// progress may be null; when it cancels, the call fails with "cancelled"
// and out_path is left as it was.
Result<EnhanceOutcome> enhance_file(const char *in_path, const char *out_path,
                                    const EnhanceOptions &opts, Progress *progress = nullptr);

// Loudness, true peak and loudness range of the written file.
struct AfterFigures {
  double integrated;
  double true_peak;
  double lra = 0;
};

// Decodes the written file again and measures it. The mid figures stand in
// when the file cannot be decoded or measured; no failure here fails the
// call.
AfterFigures measure_output(const char *path, const LoudnessStats &mid);

// Decodes a file and measures it as the enhance call measures its input and
// its output, telling the tracker (when given) how far it got, as the stage
// that measures the output. *measured is false when the file cannot be
// decoded or has no measurable loudness; only a cancel fails it.
Status measure_file(const char *path, ProgressTracker *progress, int threads, LoudnessStats *stats,
                    bool *measured);

// The same, telling the tracker how far it got: only a cancel fails it.
// With threads > 1 the measurement's graphs run on threads of their own.
Status measure_output(const char *path, const LoudnessStats &mid, ProgressTracker *progress,
                      AfterFigures *after, int threads = 1);

} // namespace bv
