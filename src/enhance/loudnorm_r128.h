// The meter inside FFmpeg's loudnorm filter, computed here the same way to
// the bit: FFmpeg's own port of libebur128 (libavfilter's ebur128.c, the
// same in FFmpeg 5.1 and 8.1), in histogram mode, measuring integrated
// loudness, short-term loudness for the range, and the sample peak.
//
// loudnorm in its linear mode meters its input and its output; with a gain
// of one both see the same samples, so the figures of one meter are the
// whole summary. Running this meter instead of the filter leaves out the
// second meter, the graph and the copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bv {

class LoudnormR128 {
public:
  LoudnormR128(int channels, int sample_rate);

  // Interleaved doubles, as one frame the filter is handed.
  void add(const double *samples, int64_t frames);

  // The figures as the filter's summary reads them: gated loudness (minus
  // infinity with no block over the gates), relative threshold (-70 with
  // none), loudness range, and the largest sample magnitude of any channel.
  double loudness_global() const;
  double relative_threshold() const;
  double loudness_range() const;
  // The loudness of the last 3 s (minus infinity for silence), as the
  // dynamic mode reads it after each frame.
  double loudness_shortterm() const;
  double sample_peak() const;

  // loudnorm's JSON summary for a linear run at a gain of one and the
  // target given (its output figures are its input figures).
  std::string linear_summary(double target) const;

private:
  void filter(const double *src, int64_t frames);
  // The K-weighting of kLanes channels (cs) on their filter states (cis).
  template <int kLanes>
  void k_filter(const double *src, int64_t frames, double *audio_data, const int *cs,
                const int *cis);
  // The mean weighted energy of the last frames_per_block sample frames.
  double block_energy(int64_t frames_per_block) const;
  // Each channel's sum of squares over the last frames_per_block sample
  // frames, or over the whole ring (the short-term window).
  void window_sums(int64_t frames_per_block, double *sums) const;
  void ring_sums(double *sums) const;
  // Counts the 400 ms block that just ended in the histogram.
  void gating_block(int64_t frames_per_block);
  int64_t relative_threshold_energy(double *threshold) const;

  int channels_;
  int64_t samples_in_100ms_;
  int64_t audio_data_frames_;
  std::vector<double> audio_data_; // the filtered audio, a ring
  // Per channel, the ring's sum of squares up to each 100 ms block, valid
  // for the blocks before dirty_block_ (the first written since).
  mutable std::vector<double> ring_prefix_;
  mutable int64_t dirty_block_ = 0;
  mutable std::vector<double> channel_sums_;
  int64_t audio_data_index_ = 0; // in samples (frames times channels)
  int64_t needed_frames_;
  int64_t short_term_frame_counter_ = 0;
  std::vector<int> channel_map_;
  double b_[5], a_[5];
  double v_[5][5] = {};
  std::vector<double> peak_; // per channel
  std::vector<unsigned long> block_histogram_, short_term_histogram_;
};

// loudnorm's JSON summary of a run whose input and output meters are these:
// its target is the target loudness as the filter read it.
std::string loudnorm_summary_text(const LoudnormR128 &in, const LoudnormR128 &out, bool linear,
                                  double target);

} // namespace bv
