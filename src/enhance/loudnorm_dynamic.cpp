/*
 * Brings a stream of audio towards a target loudness with a gain that follows the measured
 * loudness, then holds its peaks to a ceiling. push cuts the input into one block of 3 s and then
 * blocks of 100 ms, and process runs the step that frame_type_ selects, with Linear taking input
 * that ends before 3 s. Samples wait in buf_, pick up a smoothed gain from the delta_ ring on
 * their way into limiter_buf_, and leave through true_peak_limiter. finish must follow the last
 * push, because most of the look-ahead is still buffered then.
 */
#include "enhance/loudnorm_dynamic.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Every expression below is written in the order the filter's source
// writes it, and this file is built without fused multiply-adds, so that
// each rounding is the filter's. Its quirks are kept too (the sustained
// limiter looks a whole frame ahead of where it stands; the look-ahead
// checks are fixed at 1920 samples, 10 ms at 192 kHz): they shape the
// output.

namespace bv {

namespace {

// The filter's frame length in sample frames for a length in milliseconds
// (rounded, then made even).
int frame_size(int sample_rate, int frame_len_msec) {
  // 44100 Hz and 10 ms give 441, which becomes 442.
  const int size =
      static_cast<int>(std::round(static_cast<double>(sample_rate) * (frame_len_msec / 1000.0)));
  return size + (size % 2);
}

} // namespace

// Bounds are inclusive, and the first setting outside its range is the one reported. The test asks
// "not within" rather than "outside" so that a NaN, which fails both comparisons, is refused too.
Status check_settings(const LoudnormDynamicSettings &s) {
  const struct {
    const char *name;
    double value, lo, hi;
  } options[] = {{"I", s.target_i, -70, -5},
                 {"LRA", s.target_lra, 1, 50},
                 {"TP", s.target_tp, -9, 0},
                 {"measured_I", s.measured_i, -99, 0},
                 {"measured_thresh", s.measured_thresh, -99, 0},
                 {"offset", s.offset, -99, 99}};
  for (const auto &o : options)
    if (!(o.value >= o.lo && o.value <= o.hi))
      return fail("loudnorm setting out of range: %s=%g (%g to %g)", o.name, o.value, o.lo, o.hi);
  return {};
}

// The frame_ and _length_ members count sample frames, while buf_size_ and limiter_buf_size_ count
// interleaved samples. At 192 kHz in stereo, frame_100ms_ is 19200, but the 210 ms limiter buffer
// holds 40320 * 2 = 80640. frame_3s_ must stay declared before buf_size_ in the class, since
// members are initialized in declaration order and buf_size_ is computed from it.
LoudnormDynamic::LoudnormDynamic(int channels, int sample_rate,
                                 const LoudnormDynamicSettings &settings, bool summary)
    : opts_(settings), channels_(channels), frame_100ms_(frame_size(sample_rate, 100)),
      frame_3s_(frame_size(sample_rate, 3000)), buf_size_(frame_3s_ * channels),
      limiter_buf_size_(frame_size(sample_rate, 210) * channels),
      attack_length_(frame_size(sample_rate, 10)), release_length_(frame_size(sample_rate, 100)),
      summary_(summary), target_i_db_(settings.target_i), r128_in_(channels, sample_rate),
      r128_out_(std::make_unique<LoudnormR128>(channels, sample_rate)) {
  buf_.assign(static_cast<std::size_t>(buf_size_), 0.0);
  limiter_buf_.assign(static_cast<std::size_t>(limiter_buf_size_), 0.0);
  prev_smp_.assign(static_cast<std::size_t>(channels), 0.0);
  // From here on offset and target_tp in opts_ are linear factors, no longer dB: a ceiling of -1
  // dBTP becomes about 0.891. The target and measured loudness stay in LUFS.
  opts_.offset = std::pow(10., settings.offset / 20.);
  opts_.target_tp = std::pow(10., settings.target_tp / 20.);
  if (settings.input_gain_db != 0)
    input_gain_ = std::pow(10., settings.input_gain_db / 20.);

  // A 21-point Gaussian centred on entry 10. Scaling the weights to a sum of 1 means that a run of
  // equal gains passes through gaussian_filter unchanged.
  double total_weight = 0.0;
  const double sigma = 3.5;
  const int offset = 21 / 2;
  const double c1 = 1.0 / (sigma * std::sqrt(2.0 * M_PI));
  const double c2 = 2.0 * std::pow(sigma, 2.0);
  for (int i = 0; i < 21; i++) {
    const int x = i - offset;
    weights_[i] = c1 * std::exp(-(std::pow(x, 2.0) / c2));
    total_weight += weights_[i];
  }
  const double adjust = 1.0 / total_weight;
  for (int i = 0; i < 21; i++)
    weights_[i] *= adjust;
}

// Weighs the 21 entries of the delta_ ring centred on index, which must lie in 0 to 29. For index
// 0 the window starts at 20 and wraps to end at 10; for index 10 the start comes out as 30, which
// the wrap in the loop turns into 0.
double LoudnormDynamic::gaussian_filter(int index) const {
  double result = 0.;
  index = index - 10 > 0 ? index - 10 : index + 20;
  for (int i = 0; i < 21; i++)
    result += delta_[((index + i) < 30) ? (index + i) : (index + i - 30)] * weights_[i];
  return result;
}

// Finds the first peak over the ceiling among nb_samples frames, starting 1920 frames beyond
// offset from limiter_buf_index_. On success *peak_delta is the distance from the search's start
// and peak_index_ the place in the ring. Otherwise *peak_delta is -1 and *peak_value is left
// unset. prev_smp_ carries the last magnitudes from one call to the next.
void LoudnormDynamic::detect_peak(int offset, int nb_samples, int *peak_delta, double *peak_value) {
  const int channels = channels_;
  const double *buf = limiter_buf_.data();
  const double ceiling = opts_.target_tp;
  *peak_delta = -1;

  int index = limiter_buf_index_ + (offset * channels) + (1920 * channels);
  if (index >= limiter_buf_size_)
    index -= limiter_buf_size_;

  // In the opening frame there are no magnitudes from an earlier search, so they are taken from
  // the sample frame just before the start.
  if (frame_type_ == FrameType::First) {
    for (int c = 0; c < channels; c++)
      prev_smp_[c] = std::fabs(buf[index + c - channels]);
  }

  for (int n = 0; n < nb_samples; n++) {
    for (int c = 0; c < channels; c++) {
      // index stands on a whole sample frame: index + c needs no wrap. The
      // peak test is the filter's with its terms in another order (they
      // have no effects), the cheap one first.
      const double self = std::fabs(buf[index + c]);
      // Requiring n > 0 makes every reported distance at least 1, so the hold in the Sustain state
      // always moves forward.
      if ((self > ceiling) && (n > 0) && (prev_smp_[c] <= self) &&
          (std::fabs(buf[at(index + c + channels)]) <= self)) {
        bool detected = true;
        // The sample must also be no smaller than those 2 to 11 frames later, so a rise that is
        // still under way is not taken for its peak.
        for (int i = 2; i < 12; i++) {
          if (std::fabs(buf[at(index + c + (i * channels))]) > self) {
            detected = false;
            break;
          }
        }
        // This continue also skips the update of prev_smp_[c], so the next frame is compared with
        // the older magnitude.
        if (!detected)
          continue;

        // The loudest channel at this frame sets the value, so that one gain shared by all
        // channels brings each of them under the ceiling here.
        double max_peak = 0;
        for (int k = 0; k < channels; k++) {
          if (k == 0 || std::fabs(buf[index + k]) > max_peak)
            max_peak = std::fabs(buf[index + k]);
          prev_smp_[k] = std::fabs(buf[at(index + k)]);
        }
        *peak_delta = n;
        peak_index_ = index;
        *peak_value = max_peak;
        return;
      }
      prev_smp_[c] = self;
    }
    index += channels;
    if (index >= limiter_buf_size_)
      index -= limiter_buf_size_;
  }
}

// Multiplies the buffer in place by envelope(k), one sample frame per step, until the envelope or
// the current block ends. It returns true only if the block still has frames left. Progress lives
// in env_cnt_ and env_index_, so an envelope cut off by the block's end resumes in the next call.
// If both end together it returns false, and the next call returns true without touching a sample.
template <class Envelope>
bool LoudnormDynamic::ramp(int length, int nb_samples, int *smp_cnt, Envelope envelope) {
  double *buf = limiter_buf_.data();
  for (; env_cnt_ < length; env_cnt_++) {
    const double env = envelope(env_cnt_);
    for (int c = 0; c < channels_; c++)
      buf[env_index_ + c] *= env;
    env_index_ += channels_;
    if (env_index_ >= limiter_buf_size_)
      env_index_ -= limiter_buf_size_;
    ++*smp_cnt;
    if (*smp_cnt >= nb_samples) {
      // The break skips the loop's own increment; without this one the next block would apply the
      // same step twice.
      env_cnt_++;
      break;
    }
  }
  return *smp_cnt < nb_samples;
}

// The opening frame's first 10 ms over the ceiling are brought under it at
// once, and the limiter starts sustained.
void LoudnormDynamic::limit_opening() {
  const int channels = channels_;
  double *buf = limiter_buf_.data();
  const double ceiling = opts_.target_tp;
  double max = 0.;
  for (int n = 0; n < 1920; n++)
    for (int c = 0; c < channels; c++)
      max = std::fabs(buf[n * channels + c]) > max ? std::fabs(buf[n * channels + c]) : max;
  // With a ceiling of 0.891 and a maximum of 1.2 the factor is 0.7425. It stays in
  // gain_reduction_[1], where the Sustain state picks it up as the gain to hold.
  if (max > ceiling) {
    gain_reduction_[1] = ceiling / max;
    limiter_state_ = Limiter::Sustain;
    for (int n = 0; n < 1920; n++)
      for (int c = 0; c < channels; c++)
        buf[n * channels + c] *= gain_reduction_[1];
  }
}

// One turn of the limiter's state machine over the frame's nb_samples,
// from *smp_count on.
void LoudnormDynamic::limiter_step(int nb_samples, int *smp_count) {
  const int channels = channels_;
  const double ceiling = opts_.target_tp;
  int &smp_cnt = *smp_count;
  int peak_delta;
  // Set by detect_peak only when it finds a peak, so it may be read only after peak_delta has been
  // checked.
  double peak_value;
  switch (limiter_state_) {
  case Limiter::Out:
    detect_peak(smp_cnt, nb_samples - smp_cnt, &peak_delta, &peak_value);
    if (peak_delta != -1) {
      env_cnt_ = 0;
      // Moves the count to where the attack begins, so that the ramp ends just before the peak.
      // env_index_ then stands 1920 frames ahead of the count, the same lead detect_peak searches
      // with. The count can turn negative here: a peak at 500 with an attack of 1920 gives -1420
      // from a count of 0.
      smp_cnt += (peak_delta - attack_length_);
      gain_reduction_[0] = 1.;
      gain_reduction_[1] = ceiling / peak_value;
      limiter_state_ = Limiter::Attack;

      env_index_ = peak_index_ - (attack_length_ * channels);
      if (env_index_ < 0)
        env_index_ += limiter_buf_size_;
      env_index_ += (env_cnt_ * channels);
      if (env_index_ > limiter_buf_size_)
        env_index_ -= limiter_buf_size_;
    } else {
      smp_cnt = nb_samples;
    }
    break;

  case Limiter::Attack: {
    const double from = gain_reduction_[0], to = gain_reduction_[1];
    const int length = attack_length_;
    // The gain falls in a straight line and reaches its end value at k = length - 1. That divisor
    // is why the length must be at least 2.
    if (ramp(length, nb_samples, &smp_cnt,
             [&](int k) { return from - ((double)k / (length - 1) * (from - to)); })) {
      env_cnt_ = 0;
      // Undoes the shorter attack that the Sustain state may have set for a closer peak.
      attack_length_ = 1920;
      limiter_state_ = Limiter::Sustain;
    }
    break;
  }

  case Limiter::Sustain:
    detect_peak(smp_cnt, nb_samples, &peak_delta, &peak_value);
    if (peak_delta == -1) {
      // No further peak in reach: the next turn lets the gain climb from the held value back to 1.
      limiter_state_ = Limiter::Release;
      gain_reduction_[0] = gain_reduction_[1];
      gain_reduction_[1] = 1.;
      env_cnt_ = 0;
      break;
    } else {
      const double gain_reduction = ceiling / peak_value;
      // A held gain of 0.8 with a ceiling of 0.891 shows both cases. A peak of 1.2 needs 0.7425,
      // so a new attack runs from 0.8 down to it over the distance to that peak; a peak of 1.0
      // needs only 0.891, so 0.8 is held up to it.
      if (gain_reduction < gain_reduction_[1]) {
        limiter_state_ = Limiter::Attack;
        attack_length_ = peak_delta;
        if (attack_length_ <= 1)
          attack_length_ = 2;
        gain_reduction_[0] = gain_reduction_[1];
        gain_reduction_[1] = gain_reduction;
        env_cnt_ = 0;
        break;
      }
      const double hold = gain_reduction_[1];
      env_cnt_ = 0;
      // The result is not needed: the state stays Sustain either way, and the next turn searches
      // again from the new count.
      ramp(peak_delta, nb_samples, &smp_cnt, [&](int) { return hold; });
    }
    break;

  case Limiter::Release: {
    const double from = gain_reduction_[0], to = gain_reduction_[1];
    const int length = release_length_;
    // No search for peaks runs during the release; one that rises over the ceiling meanwhile meets
    // the clamp in true_peak_limiter.
    if (ramp(length, nb_samples, &smp_cnt,
             [&](int k) { return from + (((double)k / (length - 1)) * (to - from)); })) {
      env_cnt_ = 0;
      limiter_state_ = Limiter::Out;
    }
    break;
  }
  }
}

// Puts out nb_samples frames from limiter_buf_index_ on, without moving that index; the callers
// advance it as they refill the ring.
void LoudnormDynamic::true_peak_limiter(double *out, int nb_samples) {
  const int channels = channels_;
  const double *buf = limiter_buf_.data();
  const double ceiling = opts_.target_tp;
  int index = limiter_buf_index_;
  if (frame_type_ == FrameType::First)
    limit_opening();
  int smp_cnt = 0;
  // A turn may only change state, or even set the count back, so turns repeat until the count
  // covers the block.
  do
    limiter_step(nb_samples, &smp_cnt);
  while (smp_cnt < nb_samples);

  for (int n = 0; n < nb_samples; n++) {
    for (int c = 0; c < channels; c++) {
      out[c] = buf[index + c];
      // Whatever the envelopes left over the ceiling is clipped to it, with its sign kept.
      if (std::fabs(out[c]) > ceiling)
        out[c] = ceiling * (out[c] < 0 ? -1 : 1);
    }
    out += channels;
    index += channels;
    if (index >= limiter_buf_size_)
      index -= limiter_buf_size_;
  }
}

// Takes exactly 3 s and puts out only the first 100 ms; the rest stays in buf_ as look-ahead.
void LoudnormDynamic::first_frame(const double *src, int64_t nb_samples, double *dst) {
  const int channels = channels_;
  std::memcpy(buf_.data(), src, static_cast<std::size_t>(nb_samples * channels) * sizeof(double));

  const double shortterm = r128_in_.loudness_shortterm();
  double env_shortterm;
  // Audio that opens under the measured threshold gets the gain for the whole programme, target
  // minus measured_i, instead of being lifted to the target by itself. At -70 LUFS or less the
  // gain is 0 dB.
  if (shortterm < opts_.measured_thresh) {
    above_threshold_ = 0;
    env_shortterm = shortterm <= -70. ? 0. : opts_.target_i - opts_.measured_i;
  } else {
    above_threshold_ = 1;
    env_shortterm = shortterm <= -70. ? 0. : opts_.target_i - shortterm;
  }
  for (int n = 0; n < 30; n++)
    delta_[n] = std::pow(10., env_shortterm / 20.);
  prev_delta_ = delta_[index_];

  buf_index_ = limiter_buf_index_ = 0;
  // Fills the limiter's ring exactly once, so limiter_buf_index_ wraps back to 0, where
  // limit_opening expects the audio to start, and buf_index_ ends 210 ms into buf_.
  for (int n = 0; n < (limiter_buf_size_ / channels); n++) {
    for (int c = 0; c < channels; c++)
      limiter_buf_[limiter_buf_index_ + c] = buf_[buf_index_ + c] * delta_[index_] * opts_.offset;
    limiter_buf_index_ += channels;
    if (limiter_buf_index_ >= limiter_buf_size_)
      limiter_buf_index_ -= limiter_buf_size_;
    buf_index_ += channels;
  }

  true_peak_limiter(dst, frame_100ms_);
  if (r128_out_)
    r128_out_->add(dst, frame_100ms_);
  frame_type_ = FrameType::Inner;
  // The output meter is needed only for the summary, or while update_gain waits for the output to
  // reach the target.
  if (above_threshold_ && !summary_)
    r128_out_.reset();
}

void LoudnormDynamic::inner_frame(const double *src, int64_t frames, double *dst) {
  const int channels = channels_;
  const int nb_samples = static_cast<int>(frames);
  // index_ is the oldest entry of delta_, so this window covers index_ to index_ + 20 and the next
  // one starts an entry later. Sliding from one to the other across the block avoids a step in
  // gain: from 1.0 to 1.2, the middle sample gets 1.1.
  const double gain = gaussian_filter(index_ + 10 < 30 ? index_ + 10 : index_ + 10 - 30);
  const double gain_next = gaussian_filter(index_ + 11 < 30 ? index_ + 11 : index_ + 11 - 30);

  for (int n = 0; n < nb_samples; n++) {
    const double along = (double)n / nb_samples;
    for (int c = 0; c < channels; c++) {
      buf_[prev_buf_index_ + c] = src[c];
      limiter_buf_[limiter_buf_index_ + c] =
          buf_[buf_index_ + c] * (gain + (along * (gain_next - gain))) * opts_.offset;
    }
    src += channels;
    limiter_buf_index_ += channels;
    if (limiter_buf_index_ >= limiter_buf_size_)
      limiter_buf_index_ -= limiter_buf_size_;
    prev_buf_index_ += channels;
    if (prev_buf_index_ >= buf_size_)
      prev_buf_index_ -= buf_size_;
    buf_index_ += channels;
    if (buf_index_ >= buf_size_)
      buf_index_ -= buf_size_;
  }

  // A short last block still moves the index by a full 100 ms, so that it lands on the oldest
  // audio not yet put out. With 10000 frames of 19200 it skips another 9200.
  const int subframe_length = (frame_100ms_ - nb_samples) * channels;
  limiter_buf_index_ = limiter_buf_index_ + subframe_length < limiter_buf_size_
                           ? limiter_buf_index_ + subframe_length
                           : limiter_buf_index_ + subframe_length - limiter_buf_size_;

  true_peak_limiter(dst, nb_samples);
  if (r128_out_)
    r128_out_->add(dst, nb_samples);
  update_gain();
  prev_nb_samples_ = nb_samples;
}

void LoudnormDynamic::update_gain() {
  const double global = r128_in_.loudness_global();
  const double shortterm = r128_in_.loudness_shortterm();
  const double relative_threshold = r128_in_.relative_threshold();

  // After a quiet opening the gain creeps up by 1.0058 a block, about 0.05 dB, while the input is
  // over the measured threshold. Once the output reaches the target the flag becomes 1 and stays
  // so. r128_out_ exists as long as the flag is 0.
  if (above_threshold_ == 0) {
    if (shortterm > opts_.measured_thresh)
      prev_delta_ *= 1.0058;
    const double shortterm_out = r128_out_->loudness_shortterm();
    if (shortterm_out >= opts_.target_i) {
      above_threshold_ = 1;
      if (!summary_)
        r128_out_.reset(); // nothing reads it from here on
    }
  }

  // Quiet passages keep the previous gain, so pauses and background noise are not pulled up to the
  // target.
  if (shortterm < relative_threshold || shortterm <= -70. || above_threshold_ == 0) {
    delta_[index_] = prev_delta_;
  } else {
    // With target -16, range 11 and global -20, a short-term loudness of -22 gives -2 + 6 = 4 dB,
    // the plain gain from global to target. At -30 the difference of -10 is cut to -5.5, giving
    // -5.5 + 14 = 8.5 dB.
    const double half_range = opts_.target_lra / 2.;
    const double env_global = std::fabs(shortterm - global) < half_range
                                  ? shortterm - global
                                  : half_range * ((shortterm - global) < 0 ? -1 : 1);
    const double env_shortterm = opts_.target_i - shortterm;
    delta_[index_] = std::pow(10., (env_global + env_shortterm) / 20.);
  }

  prev_delta_ = delta_[index_];
  index_++;
  if (index_ >= 30)
    index_ -= 30;
}

// Starts the limiter's ring afresh from src, which must hold at least 210 ms, and applies one
// fixed gain to all of it.
void LoudnormDynamic::final_frame(const double *src, int64_t frames, double *dst) {
  const int channels = channels_;
  const int nb_samples = static_cast<int>(frames);
  const double gain = gaussian_filter(index_ + 10 < 30 ? index_ + 10 : index_ + 10 - 30);
  limiter_buf_index_ = 0;
  int src_index = 0;

  for (int n = 0; n < limiter_buf_size_ / channels; n++) {
    for (int c = 0; c < channels; c++)
      limiter_buf_[limiter_buf_index_ + c] = src[src_index + c] * gain * opts_.offset;
    src_index += channels;
    limiter_buf_index_ += channels;
    if (limiter_buf_index_ >= limiter_buf_size_)
      limiter_buf_index_ -= limiter_buf_size_;
  }

  const int subframe_length = frame_100ms_;
  for (int i = 0; i < nb_samples / subframe_length; i++) {
    true_peak_limiter(dst, subframe_length);
    for (int n = 0; n < subframe_length; n++) {
      for (int c = 0; c < channels; c++) {
        // Past the end of src the ring is filled with zeros, so the limiter's search does not meet
        // old samples there.
        if (src_index < (nb_samples * channels))
          limiter_buf_[limiter_buf_index_ + c] = src[src_index + c] * gain * opts_.offset;
        else
          limiter_buf_[limiter_buf_index_ + c] = 0.;
      }
      if (src_index < (nb_samples * channels))
        src_index += channels;
      limiter_buf_index_ += channels;
      if (limiter_buf_index_ >= limiter_buf_size_)
        limiter_buf_index_ -= limiter_buf_size_;
    }
    dst += (subframe_length * channels);
  }
}

Status LoudnormDynamic::process(const double *src, int64_t nb_samples, const Sink &sink) {
  const std::size_t samples = static_cast<std::size_t>(nb_samples * channels_);
  // The final block comes out of buf_ and was metered when it first arrived; it is added again
  // only when a summary is wanted.
  if (frame_type_ != FrameType::Final || summary_)
    r128_in_.add(src, nb_samples);
  // Only finish can hand over a first block this short, since push waits for the full 3 s.
  if (frame_type_ == FrameType::First && nb_samples < frame_3s_) {
    // Under 3 s in all: one gain to the target, as far as the ceiling
    // allows (as FFmpeg 8.1 limits it; 5.1 took the ceiling minus the
    // peak, a difference of amplitudes, as the factor).
    const double global = r128_in_.loudness_global();
    const double true_peak = r128_in_.sample_peak();
    const double offset = std::pow(10., (opts_.target_i - global) / 20.);
    const double offset_tp = true_peak * offset;
    // With target -16, loudness -22 and peak 0.5 the factor is 1.995, which would put the peak at
    // 0.998. Over a ceiling of 0.891 it becomes 0.891 / 0.5 = 1.782.
    opts_.offset = offset_tp < opts_.target_tp ? offset : opts_.target_tp / true_peak;
    frame_type_ = FrameType::Linear;
  }
  out_.resize(samples);
  int64_t out_frames = nb_samples;
  switch (frame_type_) {
  case FrameType::First:
    first_frame(src, nb_samples, out_.data());
    out_frames = frame_100ms_;
    break;
  case FrameType::Inner: inner_frame(src, nb_samples, out_.data()); break;
  case FrameType::Final:
    final_frame(src, nb_samples, out_.data());
    if (summary_)
      r128_out_->add(out_.data(), nb_samples);
    break;
  case FrameType::Linear:
    for (std::size_t i = 0; i < samples; ++i)
      out_[i] = src[i] * opts_.offset;
    if (summary_)
      r128_out_->add(out_.data(), nb_samples);
    break;
  }
  // out_ is overwritten by the next block, so a sink that keeps the samples must copy them.
  return sink(out_.data(), out_frames);
}

// Accepts any number of frames. Full blocks go straight from the caller's memory to process, and
// only remainders are copied to pending_. It must not be called after finish, when frame_type_ can
// be Final and a 100 ms block is too short for final_frame.
Status LoudnormDynamic::push(const double *samples, int64_t frames, const Sink &sink) {
  const int64_t k = channels_;
  if (input_gain_ != 1) {
    scaled_.assign(samples, samples + frames * k);
    for (double &x : scaled_)
      x *= input_gain_;
    samples = scaled_.data();
  }
  while (frames > 0) {
    // Read anew on each turn, because processing the first block changes the size from 3 s to 100
    // ms. It cannot change while frames are pending.
    const int64_t need = frame_type_ == FrameType::First ? frame_3s_ : frame_100ms_;
    if (pending_frames_ == 0 && frames >= need) {
      BV_TRY(process(samples, need, sink));
      samples += need * k;
      frames -= need;
      continue;
    }
    const int64_t take = std::min(frames, need - pending_frames_);
    pending_.resize(static_cast<std::size_t>(need * k));
    std::memcpy(pending_.data() + pending_frames_ * k, samples,
                static_cast<std::size_t>(take * k) * sizeof(double));
    pending_frames_ += take;
    samples += take * k;
    frames -= take;
    if (pending_frames_ == need) {
      pending_frames_ = 0;
      BV_TRY(process(pending_.data(), need, sink));
    }
  }
  return {};
}

// Sends the pending remainder, then the look-ahead. For 3.5 s of input the output is 0.1 s from
// the first block, 0.5 s from five inner ones and 2.9 s here, so the length is kept. With no input
// nothing reaches the sink, and a second call does nothing.
Status LoudnormDynamic::finish(const Sink &sink) {
  if (pending_frames_ > 0) {
    const int64_t n = pending_frames_;
    pending_frames_ = 0;
    BV_TRY(process(pending_.data(), n, sink));
  }
  if (frame_type_ != FrameType::Inner)
    return {};
  // The look-ahead: the buffered input the frames so far have not put out,
  // processed at the last gain.
  const int channels = channels_;
  const int nb_samples = frame_3s_ - frame_100ms_;
  // The limiter's ring still holds 110 ms that were not put out. Reading buf_ from that much
  // earlier takes them again without the limiter's gain, as final_frame rebuilds the ring.
  const int offset = (limiter_buf_size_ / channels - frame_100ms_) * channels;
  buf_index_ = buf_index_ - offset < 0 ? buf_index_ - offset + buf_size_ : buf_index_ - offset;
  std::vector<double> tail(static_cast<std::size_t>(nb_samples * channels));
  for (int n = 0; n < nb_samples; n++) {
    for (int c = 0; c < channels; c++)
      tail[static_cast<std::size_t>(n * channels + c)] = buf_[buf_index_ + c];
    buf_index_ += channels;
    if (buf_index_ >= buf_size_)
      buf_index_ -= buf_size_;
  }
  // Must be set before process, which chooses final_frame by it.
  frame_type_ = FrameType::Final;
  return process(tail.data(), nb_samples, sink);
}

// Empty once the output meter has been released, which happens only to an object built without
// summary.
std::string LoudnormDynamic::summary() const {
  if (!r128_out_)
    return {};
  return loudnorm_summary_text(r128_in_, *r128_out_, frame_type_ == FrameType::Linear,
                               target_i_db_);
}

} // namespace bv
