// The probe operation: decode, measure, report.
#pragma once

#include <string>

#include "base/error.h"
#include "base/progress.h"

namespace bv {

// What probing a file reports. The analysis layer's result and the core's
// report are this one struct; its JSON writer is in the core (probe_json).
struct ProbeReport {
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
  // The input is damaged (its tail could not be decoded, audio was lost in
  // the middle, or it ends clearly short of the length its container
  // declares): the figures are those of the audio that decoded, duration_s
  // its length. Written as "input_damaged": true after the other members,
  // and only when set.
  bool input_damaged = false;
  // Packets lost in the middle and replaced by silence ("packets_lost",
  // after "input_damaged", only when above 0).
  int64_t packets_lost = 0;
};

// Threads a probe's measurement may start by default besides the calling
// one: one graph per figure and channel for mono and stereo.
inline constexpr int kProbeThreads = 5;

// Checks that in_path is a regular file ("file not found: <path>"), decodes
// it block by block into the measurement and reports its figures. An input
// whose tail is damaged is measured up to the damage. Fails with the
// decoder's message, or "loudness measurement failed".
//
// With progress, the decoding is reported as stage "decode" at least once
// per second of audio, its share taken from the duration the container
// states, and the end of the measurement as stage "measure". When progress
// says stop, the call fails with "cancelled" (ErrorKind::Cancelled).
//
// threads is how many threads the measurement may start besides the
// calling one (see Meter::start); with 1 or fewer the file is decoded and
// measured on the calling thread alone, with no hand-offs, as a host that
// probes many files at once wants. The report is the same either way.
Result<ProbeReport> probe_file(const char *in_path, Progress *progress = nullptr,
                               int threads = kProbeThreads);

} // namespace bv
