// The processing stages of an enhance call: denoise, first loudness pass,
// correction chain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "enhance/applied.h"
#include "media/pcm.h"
#include "options/options.h"

namespace bv {

// RNNoise works on frames of 480 samples at 48 kHz. Its output lags its
// input by two frames: each call filters the spectrum of the previous call's
// analysis window (one frame held back), and the overlap-add of windows two
// frames long returns the first half of that window (one more frame).
inline constexpr int kRnFrame = 480;
inline constexpr int kRnLag = 2 * kRnFrame;

// Size of a chain text buffer.
inline constexpr std::size_t kChainSize = 2048;

// Suppresses noise with RNNoise at 48 kHz and mixes at strength/10 with the
// input, sample for sample in time (the suppressor's lag is compensated and
// every sample goes through it). On success work holds the result (rate and
// channels unchanged; at 48 kHz the block is processed in place, otherwise
// it is replaced) and "denoise" is appended. Returns 0, or -1 with the error
// text set; a failure ends the enhance call, and at rates other than 48 kHz
// work may then hold its samples one step nearer to zero, or be released.
int denoise_pcm(PcmBuffer *work, int sample_rate, int channels, int strength, AppliedList *applied);

// Figures of loudnorm's first pass.
struct LoudnormFirstPass {
  double input_i = 0;
  double input_tp = 0;
  double input_lra = 0;
  double input_thresh = 0;
  double target_offset = 0;
  // False when a figure is not finite or outside the range loudnorm accepts
  // for it (digital silence): there is nothing to normalize.
  bool normalizable = true;
};

// The first-pass filter text for a target in LUFS.
void loudnorm_first_pass_text(double target, char *buf, std::size_t size);

// Runs loudnorm's first pass over the block and reads its JSON figures.
// Returns 0 (appending "loudnorm" when there is something to normalize), or
// -1 with the error text set. level_pieces, when not empty, is run before
// loudnorm in the first pass (see build_level_pieces), so that the figures
// describe what the second pass will be given.
int loudnorm_measure(const PcmBuffer &work, int sample_rate, int channels, double target,
                     LoudnormFirstPass *fp, AppliedList *applied,
                     const char *level_pieces = nullptr);

// The pieces of the chain that run before the second loudness pass and
// change the level it sees: the EQ preset and the peak gain, exactly as
// build_chain writes them, into a buffer of kChainSize bytes (empty when
// neither applies). Adds no labels.
void build_level_pieces(const EnhanceOptions &opts, double before_tp, double mid_tp, char *buf);

// Stores the number after the quoted key in *out; -1 when the key is absent.
int json_num(const char *text, const char *key, double *out);

// Reads first-pass figures out of captured text. Returns 0, or -1 with the
// error text set ("loudnorm did not print JSON", "loudnorm JSON missing fields").
int parse_loudnorm_json(const char *text, double target, LoudnormFirstPass *fp);

// The chain builder: pieces for noise reduction, click repair, EQ preset,
// peak gain and the second loudness pass (fp null when the first pass did
// not run), into a buffer of kChainSize bytes. Appends the labels of the
// pieces it adds.
void build_chain(const EnhanceOptions &opts, double before_tp, double mid_tp,
                 const LoudnormFirstPass *fp, char *chain, AppliedList *applied);

// Runs the chain over the block; an empty chain changes nothing. The result
// has the input's sample rate: a chain whose output rate differs (loudnorm in
// dynamic mode works at 192 kHz) is ended with a resampler back to it.
// Returns 0, or -1 with "filter chain failed: %s".
int run_chain(const char *chain, PcmBuffer *work, int sample_rate, int channels);

// The BV_TEST_CHAIN path: runs the variable's description and prints its
// loudness. Returns 1 when the description fails, else 0.
int run_test_chain(const char *description, const PcmBuffer &work, int sample_rate, int channels);

} // namespace bv
