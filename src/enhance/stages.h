// The processing stages of an enhance call: denoise, first loudness pass,
// correction chain. Each works on the call's spill file (the working audio,
// read in blocks); the PcmBlock forms run the same code over a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "analysis/measure.h"
#include "base/error.h"
#include "base/progress_tracker.h"
#include "enhance/applied.h"
#include "enhance/loudnorm_dynamic.h"
#include "graph/graph.h"
#include "media/blocks.h"
#include "media/pcm.h"
#include "media/spill.h"
#include "media/writer.h"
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

// Copies a block into a new spill file (in $TMPDIR), and back.
Result<SpillFile> spill_of(const PcmBlock &block);
Result<PcmBlock> block_of(const SpillFile &spill);

// Suppresses noise with RNNoise at 48 kHz and mixes at strength/10 with the
// input, sample for sample in time (the suppressor's lag is compensated and
// every sample goes through it). The RNNoise state belongs to this call
// alone: made here, and destroyed before it returns. On success *work holds
// the result (rate and channels unchanged; at 48 kHz the spill is processed
// in place, otherwise it is replaced by a new one made in spill_dir) and
// "denoise" is appended. Fails with the stage's messages; a failure ends the
// enhance call.
Status denoise_spill(SpillFile *work, int sample_rate, int channels, int strength,
                     const std::string &spill_dir, AppliedList *applied,
                     ProgressTracker *progress = nullptr);
Status denoise_pcm(PcmBlock *work, int sample_rate, int channels, int strength,
                   AppliedList *applied);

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

// The first-pass filter text for a target in LUFS and a true-peak ceiling
// in dBTP.
void loudnorm_first_pass_text(double target, double ceiling, char *buf, std::size_t size);
// The second-pass filter text: loudnorm given the first pass's figures,
// linear where they allow.
void loudnorm_second_pass_text(double target, double ceiling, const LoudnormFirstPass &fp,
                               char *buf, std::size_t size);
// The settings loudnorm takes from loudnorm_first_pass_text (measured
// figures and offset at their defaults), for the measuring pass computed by
// the library.
LoudnormDynamicSettings loudnorm_measuring_settings(double target, double ceiling);

// The settings loudnorm takes from that text, for its dynamic mode
// computed by the library (LoudnormDynamic).
LoudnormDynamicSettings loudnorm_dynamic_settings(double target, double ceiling,
                                                  const LoudnormFirstPass &fp);

// Runs loudnorm's first pass over the audio and reads its JSON figures.
// Appends "loudnorm" when there is something to normalize. level_pieces,
// when not empty, is run before loudnorm in the first pass (see
// build_level_pieces), so that the figures describe what the second pass
// will be given.
Status loudnorm_measure(const SpillFile &work, int sample_rate, int channels, double target,
                        double ceiling, LoudnormFirstPass *fp, AppliedList *applied,
                        const char *level_pieces = nullptr, ProgressTracker *progress = nullptr);
Status loudnorm_measure(const PcmBlock &work, int sample_rate, int channels, double target,
                        double ceiling, LoudnormFirstPass *fp, AppliedList *applied,
                        const char *level_pieces = nullptr);
// The same at the default ceiling of -1.5 dBTP.
inline Status loudnorm_measure(const SpillFile &work, int sample_rate, int channels, double target,
                               LoudnormFirstPass *fp, AppliedList *applied,
                               const char *level_pieces = nullptr,
                               ProgressTracker *progress = nullptr) {
  return loudnorm_measure(work, sample_rate, channels, target, EnhanceOptions{}.true_peak, fp,
                          applied, level_pieces, progress);
}
inline Status loudnorm_measure(const PcmBlock &work, int sample_rate, int channels, double target,
                               LoudnormFirstPass *fp, AppliedList *applied,
                               const char *level_pieces = nullptr) {
  return loudnorm_measure(work, sample_rate, channels, target, EnhanceOptions{}.true_peak, fp,
                          applied, level_pieces);
}

// The pass that gives the second loudness pass its measured figures, as
// one filter description over the working audio: the level pieces (when not
// empty), then loudnorm's measuring pass (two passes) or the loudness meter
// (one pass).
std::string figure_pass_description(double target, double ceiling, const char *level_pieces,
                                    bool one_pass);

// Reads the figures the pass of figure_pass_description captured. The
// two-pass form reads loudnorm's JSON as loudnorm_measure does and appends
// "loudnorm" when there is something to normalize; the one-pass form reads
// the meter's summary (failing with "loudness measurement failed" when it
// found no integrated loudness) and labels nothing (see label_loudnorm).
Status read_figure_pass(const std::string &text, double target, bool one_pass,
                        LoudnormFirstPass *fp, AppliedList *applied);

// True when every figure lies within the range loudnorm accepts for the
// option it fills (measured_I, measured_TP, measured_LRA, measured_thresh,
// offset), as the second pass writes it.
bool normalizable(const LoudnormFirstPass &fp);

// Reads the input figures a LoudnormMeter run printed (enhance/first_pass.h),
// with no offset: they equal the measuring pass's, whose offset only that
// pass gives.
Status read_metered_figures(const std::string &text, double target, LoudnormFirstPass *fp);

// The second pass's figures from a measurement of the very samples it will
// be given: integrated loudness, loudness range, true peak and gating
// threshold, with no offset. Audio the meter found no loudness in (it
// reports -70 LUFS) is not normalizable, as loudnorm's own pass finds.
void loudnorm_figures_from(const LoudnessStats &stats, LoudnormFirstPass *fp);

// The loudness range the second pass is given.
inline constexpr double kSecondPassLra = 11;

// The highest and lowest integrated loudness loudnorm normalizes to (its I
// option's range), in LUFS.
inline constexpr double kLoudnormMaxTarget = -5;
inline constexpr double kLoudnormMinTarget = -70;

// Inputs shorter than this (seconds) are not normalized by loudnorm's
// dynamic mode: it works on a window of 3 seconds, and on FFmpeg 5.1 an
// input shorter than one window comes out far below the target.
inline constexpr double kDynamicMinSeconds = 3.0;

// Inputs shorter than one 400 ms block hold no gated loudness to measure.
inline constexpr double kMeasurableSeconds = 0.4;

// The ceiling the peak gain puts the true peak at when the options give no
// true_peak.
inline constexpr double kPeakGainCeiling = -0.1;

// Fails, before any audio is decoded, when loudness normalization is asked
// for a target it cannot reach (above -5 LUFS) or the options document's
// target_lufs was not a number.
Status check_target(const EnhanceOptions &opts);

// True when loudnorm's second pass, given these figures, normalizes with
// one gain (its linear mode): the figures are all there (a range of 0 counts
// as absent), the gain keeps the true peak under the ceiling (dBTP), and the
// range is within the target's. Otherwise it works dynamically, and where it
// lands depends on the offset loudnorm's own measuring pass gives (see
// estimated_offset).
bool second_pass_is_linear(const LoudnormFirstPass &fp, double target, double ceiling);

// The factor loudnorm's linear mode multiplies every sample by, given these
// figures: the target minus the integrated loudness as the chain writes
// them, as an amplitude, computed as the filter computes it.
double loudnorm_linear_factor(const LoudnormFirstPass &fp, double target);

// The offset (dB) loudnorm's measuring pass would give its dynamic second
// pass, estimated from the figures of one pass (fp; its offset is not
// read) for a target in LUFS and a ceiling in dBTP: the loudness the
// limiter takes from one gain to the target that would put the true peak
// above the ceiling. 0 where that gain keeps the true peak under the
// ceiling or the figures hold no peak.
double estimated_offset(const LoudnormFirstPass &fp, double target, double ceiling);

// How the second loudness pass levels the audio.
enum class LevelMode {
  Linear,  // loudnorm with one gain
  Dynamic, // loudnorm's dynamic processing
  Gain,    // one gain of our own (a volume piece) in loudnorm's place
  Skipped, // nothing levels the audio
};

// The report's name of a mode: "linear", "dynamic", "gain" or "skipped".
const char *level_mode_name(LevelMode mode);

struct SecondPass {
  LevelMode mode = LevelMode::Skipped;
  double gain_db = 0; // the gain of LevelMode::Gain
  std::string note;   // why the pass is not linear; empty when it is
};

// Decides the second pass from the figures of what it will be given (fp;
// null when no figures were made) and the input's length. With loudnorm
// off it is skipped. With opts.gain_db set (a batch's album gain) it is
// that gain, lowered where it would put the true peak above the ceiling.
// Otherwise it is loudnorm, linear or dynamic as loudnorm itself decides,
// except on inputs too short for the dynamic mode, which get the one gain
// to the target the ceiling allows.
// dynamic_ok false (a layout loudnorm's own meter weighs otherwise, see
// loudnorm_meters_layout) gives the one gain to the target wherever
// loudnorm would work dynamically.
SecondPass plan_second_pass(const EnhanceOptions &opts, const LoudnormFirstPass *fp, int64_t frames,
                            int sample_rate, bool dynamic_ok = true);

// True when loudnorm's own meter weighs the channels of this layout as the
// loudness meter (FFmpeg's ebur128, BS.1770) does. loudnorm does not look
// at the layout: it counts channels 1 to 3 at full weight, leaves out the
// fourth (LFE in 5.1) and everything past the sixth, and weighs the fifth
// and sixth as surrounds (the third and fourth of four channels, the fourth
// and fifth of five). For any
// other layout, its figures and its dynamic mode would aim at another
// loudness than the one the report measures.
bool loudnorm_meters_layout(int channels, uint64_t channel_mask);

// Appends "loudnorm" when the figures leave something to normalize.
void label_loudnorm(const LoudnormFirstPass &fp, AppliedList *applied);

// The pieces of the chain that run before the second loudness pass and
// change the level it sees: the EQ preset and the peak gain, exactly as
// build_chain writes them, into a buffer of kChainSize bytes (empty when
// neither applies). Adds no labels.
void build_level_pieces(const EnhanceOptions &opts, double before_tp, double mid_tp, char *buf);

// Reads first-pass figures out of captured text: the first JSON object in
// it, whose members are numbers or strings holding numbers. Fails with
// "loudnorm did not print JSON" or "loudnorm JSON missing fields".
Status parse_loudnorm_json(const char *text, double target, LoudnormFirstPass *fp);

// The spectral noise reduction's delay in samples at a rate: afftdn
// returns each window two hops (of rate/80 samples) after it took it in,
// on FFmpeg 5.1 and 8 alike.
int64_t afftdn_latency(int sample_rate);

// What the chain builder knows of the audio it is built for.
struct ChainInput {
  // 0: not known, and the noise reduction's delay is left in.
  int sample_rate = 0;
  int64_t frames = 0; // the length of the working audio
  // The second pass as planned; null writes loudnorm's second pass
  // whenever the figures leave something to normalize.
  const SecondPass *second = nullptr;
  // A dynamic second pass is left out of the text: the caller runs it
  // (run_chain with loudnorm_dynamic_settings).
  bool dynamic_apart = false;
};

// The chain builder: pieces for noise reduction, click repair, EQ preset,
// peak gain and the second loudness pass (fp null when the first pass did
// not run), into a buffer of kChainSize bytes. Appends the labels of the
// pieces it adds. The noise reduction's delay is taken out: the audio is
// padded at its end, the delayed start cut, and the length kept.
void build_chain(const EnhanceOptions &opts, double before_tp, double mid_tp,
                 const LoudnormFirstPass *fp, char *chain, AppliedList *applied,
                 const ChainInput &input = {});

// Runs the chain over the audio and hands the result, at the input's sample
// rate, to sink; an empty chain hands the audio over unchanged. A chain
// whose output rate differs (loudnorm in dynamic mode works at 192 kHz) is
// ended with a resampler back to it. A failure of the chain itself is
// "filter chain failed: %s"; a failure the sink returns is passed on as it
// is. The chain's filters work on up to `threads` threads (see PcmGraph::setup).
//
// With `dynamic`, loudnorm's dynamic second pass follows the chain,
// computed by the library: the chain's output is resampled to 192 kHz as
// doubles, as FFmpeg resamples it for the filter, processed by
// LoudnormDynamic, and resampled back as the filter's output would be; the
// result is the same to the bit as the chain with loudnorm's piece at its
// end.
Status run_chain(const char *chain, const SpillFile &work, int sample_rate, int channels,
                 const PcmSink &sink, ProgressTracker *progress = nullptr, int threads = 1,
                 const LoudnormDynamicSettings *dynamic = nullptr);
// The same over a block, replacing it with the result.
Status run_chain(const char *chain, PcmBlock *work, int sample_rate, int channels);

// The true peak (dBTP) of what the chain's pieces ahead of the peak gain
// (noise reduction, click repair, the EQ preset, as build_chain writes
// them for these options) put out, measured over the whole audio; the mid
// peak when there are none. A peak gain that no second loudness pass
// follows is the last word on the output's true peak, and an EQ preset or
// click repair can raise the peak the gain is to act on.
Result<double> peak_ahead_of_gain(const EnhanceOptions &opts, double mid_tp, const SpillFile &work,
                                  int sample_rate, int channels, ProgressTracker *progress);

// The extension of a path's last component in lower case, without its dot
// ("" when none).
std::string lower_extension(const char *path);

// True when both paths end in the same extension (letter case aside), so
// that a copy of the input is a file of the output's container.
bool same_container(const char *in_path, const char *out_path);

// Copies the input's bytes over out_path, under a temporary name beside it
// renamed over it when complete (through a symbolic link to the file it
// names). True when the output holds the copy (or is the input itself);
// false when out_path is not a regular file, which is left to the writer.
Result<bool> copy_input_over(const char *in_path, const char *out_path);

// The BV_TEST_CHAIN path: runs the variable's description and prints its
// loudness. Returns 1 when the description fails, else 0.
int run_test_chain(const char *description, const SpillFile &work, int sample_rate, int channels);
int run_test_chain(const char *description, const PcmBlock &work, int sample_rate, int channels);

} // namespace bv
