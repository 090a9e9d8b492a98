/*
 * Turns interleaved float audio into a gated loudness and a peak without keeping the samples. The
 * constructor derives both filters and the oversampler from the rate; push() then carries filter
 * states, peaks and the current step from call to call, so how the audio is split into calls does
 * not matter. Each finished block leaves one energy in blocks_, and gating runs over those when
 * the loudness is asked for. scan_file() feeds a scanner from a decoder.
 */
#include "analysis/r128_scan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "media/decoder.h"

namespace bv {
namespace {

constexpr int kTaps = 49; // of the oversampling filter

double energy_to_lufs(double z) { return -0.691 + 10.0 * std::log10(z); }

// The channel weights of BS.1770 for the default layouts: full weight,
// except the LFE of 5.1 (left out) and its surrounds (+1.5 dB).
double weight_of(int channel, int channels) {
  if (channels == 6) {
    if (channel == 3)
      return 0.0;
    if (channel >= 4)
      return 1.41;
  }
  return 1.0;
}

} // namespace

// A step has at least one frame, which lets the equality test in push() be met and keeps the block
// mean's divisor above zero.
R128Scan::R128Scan(int sample_rate, int channels, bool with_true_peak)
    : rate_(sample_rate), channels_(channels), ch_(static_cast<std::size_t>(channels)),
      step_frames_(std::max(1, sample_rate / 10)), step_energy_(4, 0.0) {
  const double pi = std::numbers::pi;
  // The K-weighting: a high shelf (+4 dB above about 1.7 kHz), then a
  // high-pass at about 38 Hz, designed for the rate by the bilinear transform.
  {
    const double f0 = 1681.974450955533, g = 3.999843853973347, q = 0.7071752369554196;
    const double k = std::tan(pi * f0 / rate_);
    const double vh = std::pow(10.0, g / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    shelf_ = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0,
              (vh - vb * k / q + k * k) / a0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = std::tan(pi * f0 / rate_);
    const double a0 = 1.0 + k / q + k * k;
    // The numerator 1, -2, 1 is left undivided by a0; its double zero at 0 Hz makes a constant
    // offset die away instead of counting as loudness.
    highpass_ = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  for (int c = 0; c < channels_; ++c)
    ch_[c].weight = weight_of(c, channels_);

  // The oversampler: a Hann-windowed sinc of kTaps taps split into one
  // polyphase branch per output phase.
  factor_ = !with_true_peak ? 1 : rate_ < 96000 ? 4 : rate_ < 192000 ? 2 : 1;
  // At factor 1 no branches are built, tp stays 0 and true_peak() rests on sp alone.
  if (factor_ > 1) {
    phases_.assign(static_cast<std::size_t>(factor_), {});
    for (int j = 0; j < kTaps; ++j) {
      const double m = j - (kTaps - 1) / 2.0;
      double c = 1.0;
      if (std::fabs(m) > 1e-6)
        c = std::sin(m * pi / factor_) / (m * pi / factor_);
      c *= 0.5 * (1.0 - std::cos(2.0 * pi * j / (kTaps - 1)));
      // Tap j goes to branch j % factor_ at place j / factor_: at factor 4, tap 6 is the second
      // tap of branch 2.
      std::vector<double> &ph = phases_[static_cast<std::size_t>(j % factor_)];
      const std::size_t at = static_cast<std::size_t>(j / factor_);
      if (ph.size() <= at)
        ph.resize(at + 1, 0.0);
      ph[at] = c;
    }
    // Rounded up to the longest branch: at factor 4, branch 0 has 13 taps and the others 12, so
    // (49 + 3) / 4 = 13 samples suffice.
    const std::size_t len = static_cast<std::size_t>((kTaps + factor_ - 1) / factor_);
    for (Channel &c : ch_)
      c.history.assign(len, 0.0);
  }
}

void R128Scan::push(const float *samples, int64_t frames) {
  const Biquad &s = shelf_, &h = highpass_;
  for (int64_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels_; ++c) {
      Channel &ch = ch_[c];
      const double x = samples[i * channels_ + c];
      ch.sp = std::max(ch.sp, std::fabs(x));
      if (factor_ > 1) {
        // The history holds the newest sample first.
        std::vector<double> &hist = ch.history;
        std::move_backward(hist.begin(), hist.end() - 1, hist.end());
        hist[0] = x;
        for (const std::vector<double> &ph : phases_) {
          double acc = 0;
          for (std::size_t k = 0; k < ph.size(); ++k)
            acc += ph[k] * hist[k];
          ch.tp = std::max(ch.tp, std::fabs(acc));
        }
      }
      // Direct form II transposed, the shelf then the high-pass.
      const double y1 = s.b0 * x + ch.s1[0];
      ch.s1[0] = s.b1 * x - s.a1 * y1 + ch.s1[1];
      ch.s1[1] = s.b2 * x - s.a2 * y1;
      const double y2 = h.b0 * y1 + ch.s2[0];
      ch.s2[0] = h.b1 * y1 - h.a1 * y2 + ch.s2[1];
      ch.s2[1] = h.b2 * y1 - h.a2 * y2;
      current_ += ch.weight * y2 * y2;
    }
    if (++in_step_ == step_frames_) {
      // The four slots form a ring, so from the fourth step on every step closes a block that
      // shares three steps with the one before: ten steps give seven blocks. A step still
      // unfinished at the end enters no block.
      step_energy_[static_cast<std::size_t>(steps_ % 4)] = current_;
      ++steps_;
      current_ = 0;
      in_step_ = 0;
      if (steps_ >= 4) {
        double sum = 0;
        for (double e : step_energy_)
          sum += e;
        blocks_.push_back(sum / (4.0 * static_cast<double>(step_frames_)));
      }
    }
  }
}

double R128Scan::true_peak() const {
  double peak = 0;
  for (const Channel &c : ch_)
    peak = std::max({peak, c.tp, c.sp});
  return peak;
}

// Blocks from all series are pooled before gating, so a longer file weighs more. The gates are
// compared as energies, which saves a logarithm per block.
double R128Scan::gated_loudness(const std::vector<const std::vector<double> *> &series) {
  const double abs_gate = std::pow(10.0, (-70.0 + 0.691) / 10.0);
  double sum = 0;
  int64_t n = 0;
  for (const std::vector<double> *s : series)
    for (double z : *s)
      if (z > abs_gate) {
        sum += z;
        ++n;
      }
  if (n == 0)
    return -70.0;
  // A tenth of the mean energy is 10 LU down: a mean of -20 LUFS puts the gate at -30.
  const double rel_gate = sum / static_cast<double>(n) * std::pow(10.0, -1.0);
  double kept = 0;
  int64_t m = 0;
  for (const std::vector<double> *s : series)
    for (double z : *s)
      if (z > abs_gate && z > rel_gate) {
        kept += z;
        ++m;
      }
  // The loudest block exceeds a tenth of a finite mean, so m is 0 here only when the sum is not
  // finite.
  return m == 0 ? -70.0 : energy_to_lufs(kept / static_cast<double>(m));
}

Result<R128Scan> scan_file(const char *path, bool (*told_continue)(void *), void *ctx) {
  Decoder d;
  BV_TRY(d.open(path));
  R128Scan scan(d.sample_rate(), d.channels());
  constexpr int64_t kBlock = 8192;
  std::vector<float> buf(static_cast<std::size_t>(kBlock * d.channels()));
  for (;;) {
    Result<int64_t> n = d.read(buf.data(), kBlock);
    if (!n.ok()) {
      d.close();
      return n.error();
    }
    if (*n == 0)
      break;
    scan.push(buf.data(), *n);
    if (told_continue && !told_continue(ctx)) {
      d.close();
      return cancelled_error();
    }
  }
  d.close();
  return scan;
}

} // namespace bv
