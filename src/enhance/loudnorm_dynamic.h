// FFmpeg's loudnorm filter in its dynamic mode, computed here the same way
// to the bit (its processing is the same in FFmpeg 5.1 and 8.1): a gain
// that follows the short-term loudness of a 3-second look-ahead, smoothed
// over 2.1 s by a Gaussian window, then a true-peak limiter with a 210 ms
// buffer, on interleaved doubles at the filter's 192 kHz.
//
// The filter meters its input for the gain and its output for its summary;
// the output meter feeds the gain only while the audio has not yet come up
// to the target after a quiet start. This computation meters the output
// only for as long as the gain reads it, and leaves out the figures nothing
// reads (the range of each frame, the look-ahead metered again at the end).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "enhance/loudnorm_r128.h"

namespace bv {

// The filter's options as it reads them from its description: loudness in
// LUFS, range in LU, the ceiling in dBTP and the offset in dB.
struct LoudnormDynamicSettings {
  double target_i = -24;
  double target_lra = 7;
  double target_tp = -2;
  double measured_i = 0;
  double measured_thresh = -70;
  double offset = 0;
  // A gain (dB) the input is given before anything else sees it, and
  // which the measured figures above already include: audio louder than
  // the filter's measured_I and measured_thresh allow (over 0 LUFS, which
  // float audio can be) is processed as the filter would process it
  // brought down into their range. 0 leaves the input as it comes.
  double input_gain_db = 0;
};

// Success when every setting lies within the range the filter accepts for
// its option; else "loudnorm setting out of range: " and the option.
Status check_settings(const LoudnormDynamicSettings &settings);

class LoudnormDynamic {
public:
  // Receives the output: frames sample frames of interleaved doubles.
  using Sink = std::function<Status(const double *samples, int64_t frames)>;

  // With summary, both meters run to the end, as the filter's do, for the
  // summary it prints (summary()).
  LoudnormDynamic(int channels, int sample_rate, const LoudnormDynamicSettings &settings,
                  bool summary = false);

  // Takes interleaved doubles in blocks of any size; hands each frame the
  // filter would put out to sink as soon as it is complete.
  Status push(const double *samples, int64_t frames, const Sink &sink);
  // Ends the input and hands the rest (the look-ahead) to sink.
  Status finish(const Sink &sink);

  // Whether the output meter still runs (for tests and benchmarks).
  bool metering_output() const { return r128_out_ != nullptr; }

  // The JSON summary the filter prints as it is torn down, once finished
  // (constructed with summary).
  std::string summary() const;

private:
  enum class FrameType { First, Inner, Final, Linear };
  enum class Limiter { Out, Attack, Sustain, Release };

  Status process(const double *src, int64_t nb_samples, const Sink &sink);
  void first_frame(const double *src, int64_t nb_samples, double *dst);
  void inner_frame(const double *src, int64_t nb_samples, double *dst);
  void final_frame(const double *src, int64_t nb_samples, double *dst);
  void update_gain();
  double gaussian_filter(int index) const;
  void detect_peak(int offset, int nb_samples, int *peak_delta, double *peak_value);
  // The envelope's gain for each step env_cnt_ up to length, from
  // env_index_ on, until the frame's nb_samples are done (counted in
  // *smp_cnt); true when the envelope ended within the frame.
  template <class Envelope> bool ramp(int length, int nb_samples, int *smp_cnt, Envelope envelope);
  void limit_opening();
  void limiter_step(int nb_samples, int *smp_count);
  void true_peak_limiter(double *out, int nb_samples);
  int at(int index) const { return index < limiter_buf_size_ ? index : index - limiter_buf_size_; }

  LoudnormDynamicSettings opts_; // target_tp and offset as factors
  int channels_;
  int frame_100ms_; // sample frames in 100 ms
  int frame_3s_;    // sample frames in 3 s

  std::vector<double> buf_;
  int buf_size_;
  int buf_index_ = 0;
  int prev_buf_index_ = 0;

  double delta_[30] = {};
  double weights_[21] = {};
  double prev_delta_ = 0;
  int index_ = 1;

  double gain_reduction_[2] = {};
  std::vector<double> limiter_buf_;
  std::vector<double> prev_smp_;
  int limiter_buf_index_ = 0;
  int limiter_buf_size_;
  Limiter limiter_state_ = Limiter::Out;
  int peak_index_ = 0;
  int env_index_ = 0;
  int env_cnt_ = 0;
  int attack_length_;
  int release_length_;

  bool summary_;
  double target_i_db_; // the target as given (the summary's offset)
  FrameType frame_type_ = FrameType::First;
  int above_threshold_ = 0;
  int prev_nb_samples_ = 0;

  LoudnormR128 r128_in_;
  std::unique_ptr<LoudnormR128> r128_out_; // dropped once the gain no longer reads it

  double input_gain_ = 1;       // input_gain_db as a factor
  std::vector<double> scaled_;  // the input at that gain
  std::vector<double> pending_; // input gathered towards the next frame
  int64_t pending_frames_ = 0;
  std::vector<double> out_; // one output frame
};

} // namespace bv
