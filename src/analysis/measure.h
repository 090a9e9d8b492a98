// Integrated loudness, loudness range, true peak and noise floor of a block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bv {

// -999 means not found (0 for lra); treat any figure at or below -900 as
// absent.
struct LoudnessStats {
  double integrated = -999;  // LUFS
  double lra = 0;            // LU
  double threshold = -999;   // LUFS
  double true_peak = -999;   // dBFS
  double noise_floor = -999; // dB
};

// Measures the block with the ebur128 and astats filters. Returns 0 when the
// integrated loudness was found; -1 otherwise (the error text is set only
// when the graph failed). *stats is written only when the graph ran.
int measure_pcm(const int16_t *samples, int64_t frames, int sample_rate, int channels,
                LoudnessStats *stats);

// Reads the figures out of captured filter text (its first len bytes) into
// *stats, defaults first: the sections of the last "Summary:" and the last
// "Noise floor dB". Returns 0 when the integrated loudness was found (not
// below -900). *found_summary, when given, tells whether a summary was seen.
int parse_measurement(const char *text, std::size_t len, LoudnessStats *stats,
                      bool *found_summary = nullptr);

// If label occurs in text, stores the number after its first occurrence
// (past spaces and tabs, as strtod reads it) in *out.
void parse_label(const char *text, const char *label, double *out);

} // namespace bv
