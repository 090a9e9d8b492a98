// Progress reports of a long call, and the caller's way to cancel it.
#pragma once

#include <string_view>

namespace bv {

// The steps of an enhance call, in the order they run.
enum class Stage {
  Decode,       // opening and reading the input
  Measure,      // loudness, true peak and noise floor of the input
  Denoise,      // RNNoise (and the measurement of its result)
  FirstPass,    // loudnorm's first (measuring) pass
  SecondPass,   // the correction chain with loudnorm's second pass, encoded
  MeasureAfter, // decoding and measuring the written file
  Trim,         // leading, trailing and long inner silence cut
  Dehum,        // mains hum found and notched
  Level,        // the speech leveler
};

// "decode", "measure", "denoise", "first loudness pass", "second pass and
// encode", "measure after", "trim silence", "remove hum", "level speech".
const char *stage_name(Stage stage);

// One progress report. fraction is the share of the whole call done so far
// (0..1, never decreasing within a call); for a batch it is the share of the
// batch, and the file fields say which file is under way.
struct ProgressInfo {
  Stage stage = Stage::Decode;
  double fraction = 0;
  int file_index = -1;   // batch: position of the current file in the listing
  int files_done = 0;    // batch: files finished so far
  int file_count = 0;    // batch: entries in the listing
  std::string_view file; // batch: the current file's name
};

// Told of progress at least once per second of audio worked through in every
// stage. Returning false cancels the call: it ends with the error
// "cancelled", leaves no output or temporary file behind, and an existing
// destination file as it was. Called on the thread of the call (for a batch
// with several jobs, on one of its threads, never two at once).
class Progress {
public:
  virtual ~Progress() = default;
  virtual bool update(const ProgressInfo &info) = 0;
};

} // namespace bv
