/*
 * Turns interleaved audio into loudness figures by way of a ring of K-weighted samples and two
 * histograms of block energies. Incoming audio is cut into steps that end on 100 ms marks; each
 * step is filtered into the ring, after which the 400 ms window, and once a second the 3 s window,
 * is counted in its histogram. The integrated loudness, the gates and the range are worked out
 * from the histograms when asked for, while the short-term loudness is read from the ring itself.
 * Those ring reads write to mutable caches even through const methods, so one meter must not be
 * read from two threads at once.
 */
#include "enhance/loudnorm_r128.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <mutex>

// Every expression below is written in the order the filter's source
// writes it, and this file is built without fused multiply-adds, so that
// each rounding is the filter's.

namespace bv {

namespace {

// The channel roles of the filter's map, by their values there.
enum Role {
  // A role less one is the row of v_ that holds the channel's filter state. The constructor hands
  // out only roles 0 to 5, which keeps that row within the five there are.
  kUnused = 0,
  kLeft = 1,
  kRight = 2,
  kCenter = 3,
  kLeftSurround = 4,  // also M+110
  kRightSurround = 5, // also M-110
  kDualMono = 6,
  kMp060 = 9,
  kMm060 = 10,
  kMp090 = 11,
  kMm090 = 12,
};

// Bins are 0.1 LU wide, so they cover -70 to +30 LUFS.
constexpr int kBins = 1000;

// Bin i runs from boundaries[i] up to, but not including, boundaries[i + 1], and energies[i] is
// its centre, which stands for every block counted there. Bin 0 covers -70.0 to -69.9 LUFS and
// counts as -69.95.
struct Histogram {
  double energies[kBins];
  double boundaries[kBins + 1];
};

// The tables are the same for all meters, so they are filled once, under call_once, and only read
// afterwards, also when meters are built on several threads.
const Histogram &histogram() {
  static Histogram h;
  static std::once_flag once;
  std::call_once(once, [] {
    // Adding 0.691 before the power undoes the subtraction in energy_to_loudness. This first edge,
    // -70 LUFS or about 1.17e-7 as an energy, doubles as the absolute gate.
    h.boundaries[0] = std::pow(10.0, (-70.0 + 0.691) / 10.0);
    for (int i = 0; i < kBins; ++i)
      h.energies[i] = std::pow(10.0, (static_cast<double>(i) / 10.0 - 69.95 + 0.691) / 10.0);
    for (int i = 1; i < kBins + 1; ++i)
      h.boundaries[i] = std::pow(10.0, (static_cast<double>(i) / 10.0 - 70.0 + 0.691) / 10.0);
  });
  return h;
}

// Bisects the edges, keeping the answer in [index_min, index_max). An energy equal to an edge
// belongs to the bin above it. One below the first edge would come out as bin 0, so callers test
// for that first; one above the last edge lands in bin 999.
std::size_t find_histogram_index(double energy) {
  const Histogram &h = histogram();
  std::size_t index_min = 0;
  std::size_t index_max = kBins;
  std::size_t index_mid;
  do {
    index_mid = (index_min + index_max) / 2;
    if (energy >= h.boundaries[index_mid])
      index_min = index_mid;
    else
      index_max = index_mid;
  } while (index_max - index_min != 1);
  return index_min;
}

// Adds the squares of sample frames [from, to) of interleaved audio to each
// channel's sum, in order, the channels side by side. The channel count is
// a constant here, so that the sums stay in registers.
template <int kChannels>
void add_squares(const double *audio_data, int64_t from, int64_t to, double *sums) {
  double acc[kChannels];
  for (int c = 0; c < kChannels; ++c)
    acc[c] = sums[c];
  // Frames form the outer loop, yet each channel still adds its squares in time order, so the
  // rounding matches that of summing one channel at a time.
  for (int64_t i = from; i < to; ++i)
    for (int c = 0; c < kChannels; ++c)
      acc[c] += audio_data[i * kChannels + c] * audio_data[i * kChannels + c];
  for (int c = 0; c < kChannels; ++c)
    sums[c] = acc[c];
}

// Adds to what sums already holds, so the caller sets the starting values; this lets a window be
// summed in pieces.
void add_squares(const double *audio_data, int channels, int64_t from, int64_t to, double *sums) {
  switch (channels) {
  case 1: return add_squares<1>(audio_data, from, to, sums);
  case 2: return add_squares<2>(audio_data, from, to, sums);
  case 3: return add_squares<3>(audio_data, from, to, sums);
  case 4: return add_squares<4>(audio_data, from, to, sums);
  case 5: return add_squares<5>(audio_data, from, to, sums);
  case 6: return add_squares<6>(audio_data, from, to, sums);
  case 7: return add_squares<7>(audio_data, from, to, sums);
  case 8: return add_squares<8>(audio_data, from, to, sums);
  default: break;
  }
  for (int c = 0; c < channels; ++c) {
    double acc = sums[c];
    for (int64_t i = from; i < to; ++i)
      acc += audio_data[i * channels + c] * audio_data[i * channels + c];
    sums[c] = acc;
  }
}

// An energy of zero gives minus infinity.
double energy_to_loudness(double energy) { return 10 * std::log10(energy) - 0.691; }

// The first histogram bin a gate at this energy lets through.
std::size_t first_bin_over(double gate) {
  const Histogram &h = histogram();
  if (gate < h.boundaries[0])
    return 0;
  std::size_t index = find_histogram_index(gate);
  // A bin counts only if its centre reaches the gate. A gate at -69.97 LUFS keeps bin 0, one at
  // -69.93 starts at bin 1. A gate over the last centre gives kBins, and the callers' loops then
  // run over nothing.
  if (gate > h.energies[index])
    ++index;
  return index;
}

} // namespace

// Sizes the ring, gives each channel its role and derives the filter for this sample rate.
LoudnormR128::LoudnormR128(int channels, int sample_rate)
    : channels_(channels), channel_map_(static_cast<std::size_t>(channels), kUnused),
      peak_(static_cast<std::size_t>(channels), 0.0), block_histogram_(kBins, 0),
      short_term_histogram_(kBins, 0) {
  const unsigned long rate = static_cast<unsigned long>(sample_rate);
  // Rounded to the nearest frame: 11025 Hz gives 1103.
  samples_in_100ms_ = static_cast<int64_t>((rate + 5) / 10);
  // The short-term window, 3 s, rounded up to whole 100 ms steps.
  audio_data_frames_ = static_cast<int64_t>(rate * 3000 / 1000);
  // Steps must end exactly at the ring's end, since add() wraps only on equality. At 11025 Hz,
  // 33075 frames become 33090, which is 30 steps of 1103.
  if (audio_data_frames_ % samples_in_100ms_)
    audio_data_frames_ =
        audio_data_frames_ + samples_in_100ms_ - (audio_data_frames_ % samples_in_100ms_);
  audio_data_.assign(static_cast<std::size_t>(audio_data_frames_ * channels), 0.0);
  // One entry more than there are blocks: entry 0 stays zero and is the start for a sum over the
  // whole ring.
  ring_prefix_.assign(
      static_cast<std::size_t>((audio_data_frames_ / samples_in_100ms_ + 1) * channels), 0.0);
  channel_sums_.assign(static_cast<std::size_t>(channels), 0.0);
  // Nothing can be measured before a full 400 ms is in, so the first step is four times as long as
  // the later ones.
  needed_frames_ = samples_in_100ms_ * 4;
  histogram();

  if (channels == 4) {
    channel_map_ = {kLeft, kRight, kLeftSurround, kRightSurround};
  } else if (channels == 5) {
    channel_map_ = {kLeft, kRight, kCenter, kLeftSurround, kRightSurround};
  } else {
    // Roles go by position. The fourth channel and those past the sixth stay unused: they count
    // towards the peak but not the loudness.
    const int roles[] = {kLeft, kRight, kCenter, kUnused, kLeftSurround, kRightSurround};
    for (int i = 0; i < channels && i < 6; ++i)
      channel_map_[static_cast<std::size_t>(i)] = roles[i];
  }

  // Two second-order sections are designed here, a high shelf (pb, pa) and then a high-pass (rb,
  // ra), each with its frequency warped by the tangent for the bilinear transform.
  double f0 = 1681.974450955533;
  double G = 3.999843853973347;
  double Q = 0.7071752369554196;
  double K = std::tan(M_PI * f0 / static_cast<double>(rate));
  double Vh = std::pow(10.0, G / 20.0);
  double Vb = std::pow(Vh, 0.4996667741545416);
  double pb[3] = {0.0, 0.0, 0.0};
  double pa[3] = {1.0, 0.0, 0.0};
  double rb[3] = {1.0, -2.0, 1.0};
  double ra[3] = {1.0, 0.0, 0.0};
  double a0 = 1.0 + K / Q + K * K;
  pb[0] = (Vh + Vb * K / Q + K * K) / a0;
  pb[1] = 2.0 * (K * K - Vh) / a0;
  pb[2] = (Vh - Vb * K / Q + K * K) / a0;
  pa[1] = 2.0 * (K * K - 1.0) / a0;
  pa[2] = (1.0 - K / Q + K * K) / a0;
  // f0, Q and K are reused for the second section, so the shelf's coefficients must be complete by
  // now.
  f0 = 38.13547087602444;
  Q = 0.5003270373238773;
  K = std::tan(M_PI * f0 / static_cast<double>(rate));
  ra[1] = 2.0 * (K * K - 1.0) / (1.0 + K / Q + K * K);
  ra[2] = (1.0 - K / Q + K * K) / (1.0 + K / Q + K * K);
  // Multiplying the two sections' polynomials gives one fourth-order filter. Both leading
  // denominator terms are 1, so a_[0] is 1 and k_filter need not divide by it.
  b_[0] = pb[0] * rb[0];
  b_[1] = pb[0] * rb[1] + pb[1] * rb[0];
  b_[2] = pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0];
  b_[3] = pb[1] * rb[2] + pb[2] * rb[1];
  b_[4] = pb[2] * rb[2];
  a_[0] = pa[0] * ra[0];
  a_[1] = pa[0] * ra[1] + pa[1] * ra[0];
  a_[2] = pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0];
  a_[3] = pa[1] * ra[2] + pa[2] * ra[1];
  a_[4] = pa[2] * ra[2];
}

// Takes the peaks from the unfiltered input, then writes the weighted audio at the ring's current
// position without moving it. The caller must see that frames fits before the ring's end.
void LoudnormR128::filter(const double *src, int64_t frames) {
  // Sums cached past the block written to are stale from here on. With 4800 frames to a block,
  // writing at frame 48000 leaves the sums up to block 10 valid. The minimum keeps an earlier mark
  // that ring_sums has not yet worked off.
  dirty_block_ = std::min(dirty_block_, audio_data_index_ / channels_ / samples_in_100ms_);
  double *audio_data = audio_data_.data() + audio_data_index_;
  const int64_t stride = channels_;
  for (int c = 0; c < channels_; ++c) {
    double max = 0.0;
    for (int64_t i = 0; i < frames; ++i) {
      const double v = src[c + i * stride];
      if (v > max)
        max = v;
      else if (-v > max)
        max = -1.0 * v;
    }
    max /= 1.0;
    if (max > peak_[static_cast<std::size_t>(c)])
      peak_[static_cast<std::size_t>(c)] = max;
  }
  // Each channel's filter state is kept in locals over the block (the
  // stores to the filtered audio cannot touch it then), and two channels
  // are filtered side by side where there are two.
  int cs[2], cis[2], pending = 0;
  const auto run = [&] {
    if (pending == 2)
      k_filter<2>(src, frames, audio_data, cs, cis);
    else if (pending == 1)
      k_filter<1>(src, frames, audio_data, cs, cis);
    pending = 0;
  };
  for (int c = 0; c < channels_; ++c) {
    int ci = channel_map_[static_cast<std::size_t>(c)] - 1;
    if (ci < 0)
      continue;
    // Dual mono shares the left channel's state.
    if (ci == kDualMono - 1)
      ci = 0;
    // Two channels on one state (only dual mono maps so) run one by one.
    if (pending == 1 && cis[0] == ci)
      run();
    cs[pending] = c;
    cis[pending] = ci;
    if (++pending == 2)
      run();
  }
  // An odd number of used channels leaves one still waiting.
  run();
}

// Direct form II: v[l][0] is the newest state value and v[l][1] to v[l][4] the four before it,
// shared by the recursive and the forward part.
template <int kLanes>
void LoudnormR128::k_filter(const double *src, int64_t frames, double *audio_data, const int *cs,
                            const int *cis) {
  const int64_t stride = channels_;
  double v[kLanes][5];
  for (int l = 0; l < kLanes; ++l)
    for (int k = 0; k < 5; ++k)
      v[l][k] = v_[cis[l]][k];
  for (int64_t i = 0; i < frames; ++i) {
    for (int l = 0; l < kLanes; ++l) {
      const int c = cs[l];
      v[l][0] = (src[c + i * stride] / 1.0) - a_[1] * v[l][1] - a_[2] * v[l][2] - a_[3] * v[l][3] -
                a_[4] * v[l][4];
      audio_data[i * channels_ + c] =
          b_[0] * v[l][0] + b_[1] * v[l][1] + b_[2] * v[l][2] + b_[3] * v[l][3] + b_[4] * v[l][4];
      v[l][4] = v[l][3];
      v[l][3] = v[l][2];
      v[l][2] = v[l][1];
      v[l][1] = v[l][0];
    }
  }
  for (int l = 0; l < kLanes; ++l) {
    // Subnormal state is cleared once per call, not per sample, so the way the input is split into
    // calls can affect the last bits. Entry 0 is left out because it is overwritten before it is
    // next read.
    for (int k = 4; k >= 1; --k)
      v[l][k] = std::fabs(v[l][k]) < DBL_MIN ? 0.0 : v[l][k];
    for (int k = 0; k < 5; ++k)
      v_[cis[l]][k] = v[l][k];
  }
}

// The window ends at audio_data_index_, the place of the next write.
void LoudnormR128::window_sums(int64_t frames_per_block, double *sums) const {
  const int64_t ch = channels_;
  // Each channel's squares summed in the filter's order.
  const auto accumulate = [&](int64_t from, int64_t to) {
    add_squares(audio_data_.data(), channels_, from, to, sums);
  };
  for (int64_t c = 0; c < ch; ++c)
    sums[c] = 0.0;
  // The window reaches back over the ring's start. Its newer part, at the front, is summed first
  // and the older tail second; swapping them could change the rounding. With the index at frame
  // 4800 of 144000 and a window of 19200, that is [0, 4800) and then [129600, 144000).
  if (audio_data_index_ < frames_per_block * ch) {
    accumulate(0, audio_data_index_ / ch);
    accumulate(audio_data_frames_ - (frames_per_block - audio_data_index_ / ch),
               audio_data_frames_);
  } else {
    accumulate(audio_data_index_ / ch - frames_per_block, audio_data_index_ / ch);
  }
}

void LoudnormR128::ring_sums(double *sums) const {
  // A window as long as the ring sums the whole ring in the order it is
  // stored, wherever the ring stands: the sums up to each 100 ms block stay
  // as they were until a block before it is written, so only the blocks
  // from the first one written since are summed again.
  const int64_t ch = channels_;
  const int64_t blocks = audio_data_frames_ / samples_in_100ms_;
  // With nothing written since the last call, dirty_block_ equals blocks: this copies the finished
  // total and the loop below does nothing.
  for (int64_t c = 0; c < ch; ++c)
    sums[c] = ring_prefix_[static_cast<std::size_t>(dirty_block_ * ch + c)];
  for (int64_t b = dirty_block_; b < blocks; ++b) {
    add_squares(audio_data_.data(), channels_, b * samples_in_100ms_, (b + 1) * samples_in_100ms_,
                sums);
    for (int64_t c = 0; c < ch; ++c)
      ring_prefix_[static_cast<std::size_t>((b + 1) * ch + c)] = sums[c];
  }
  dirty_block_ = blocks;
}

double LoudnormR128::block_energy(int64_t frames_per_block) const {
  double *sums = channel_sums_.data();
  // The cached path holds only for a window that fills the ring. Rounding can make the ring longer
  // than 30 steps (31 at 11024 Hz), and the 3 s window then goes through window_sums.
  if (frames_per_block == audio_data_frames_)
    ring_sums(sums);
  else
    window_sums(frames_per_block, sums);
  double sum = 0.0;
  for (int c = 0; c < channels_; ++c) {
    const int role = channel_map_[static_cast<std::size_t>(c)];
    if (role == kUnused)
      continue;
    double channel_sum = sums[c];
    // Surround channels weigh 1.41 times as much, about 1.5 dB.
    if (role == kLeftSurround || role == kRightSurround || role == kMp060 || role == kMm060 ||
        role == kMp090 || role == kMm090)
      channel_sum *= 1.41;
    else if (role == kDualMono)
      channel_sum *= 2.0;
    sum += channel_sum;
  }
  sum /= static_cast<double>(frames_per_block);
  return sum;
}

// Blocks under -70 LUFS are dropped here for good, so the histogram holds only what passed the
// absolute gate.
void LoudnormR128::gating_block(int64_t frames_per_block) {
  const double sum = block_energy(frames_per_block);
  if (sum >= histogram().boundaries[0])
    ++block_histogram_[find_histogram_index(sum)];
}

// Measures only when a step is complete; a shorter remainder is filtered and stored, and
// needed_frames_ remembers how much is still to come.
void LoudnormR128::add(const double *samples, int64_t frames) {
  const double *src = samples;
  while (frames > 0) {
    if (frames >= needed_frames_) {
      filter(src, needed_frames_);
      src += needed_frames_ * channels_;
      frames -= needed_frames_;
      // The index moves before the measurements, as windows end at it, and wraps only after them.
      audio_data_index_ += needed_frames_ * channels_;
      gating_block(samples_in_100ms_ * 4);
      short_term_frame_counter_ += needed_frames_;
      if (short_term_frame_counter_ == samples_in_100ms_ * 30) {
        const double st_energy = block_energy(samples_in_100ms_ * 30);
        if (st_energy >= histogram().boundaries[0])
          ++short_term_histogram_[find_histogram_index(st_energy)];
        // Setting the counter back to 2 s makes the next short-term value due 1 s later: they fall
        // at 3 s, 4 s, 5 s and so on.
        short_term_frame_counter_ = samples_in_100ms_ * 20;
      }
      // From now on each 100 ms ends a new 400 ms block, which shares 300 ms with the one before.
      needed_frames_ = samples_in_100ms_;
      if (audio_data_index_ == audio_data_frames_ * channels_)
        audio_data_index_ = 0;
    } else {
      filter(src, frames);
      audio_data_index_ += frames * channels_;
      short_term_frame_counter_ += frames;
      needed_frames_ -= frames;
      frames = 0;
    }
  }
}

// Sets the relative gate, 10 dB under the mean energy of the counted blocks, and returns how many
// there were. With none, the threshold is 0 and callers must go by the count.
int64_t LoudnormR128::relative_threshold_energy(double *threshold) const {
  const Histogram &h = histogram();
  int above_thresh_counter = 0;
  *threshold = 0.0;
  for (int j = 0; j < kBins; ++j) {
    *threshold += block_histogram_[static_cast<std::size_t>(j)] * h.energies[j];
    above_thresh_counter += static_cast<int>(block_histogram_[static_cast<std::size_t>(j)]);
  }
  if (above_thresh_counter != 0) {
    *threshold /= static_cast<double>(above_thresh_counter);
    *threshold *= std::pow(10.0, -10.0 / 10.0);
  }
  return above_thresh_counter;
}

// Averages energies, not decibels, over the bins that pass the relative gate.
double LoudnormR128::loudness_global() const {
  const Histogram &h = histogram();
  double relative_threshold;
  if (!relative_threshold_energy(&relative_threshold))
    return -HUGE_VAL;
  const std::size_t start_index = first_bin_over(relative_threshold);
  double gated_loudness = 0.0;
  std::size_t above_thresh_counter = 0;
  for (std::size_t j = start_index; j < kBins; ++j) {
    gated_loudness += block_histogram_[j] * h.energies[j];
    above_thresh_counter += block_histogram_[j];
  }
  if (!above_thresh_counter)
    return -HUGE_VAL;
  gated_loudness /= static_cast<double>(above_thresh_counter);
  return energy_to_loudness(gated_loudness);
}

double LoudnormR128::relative_threshold() const {
  double threshold;
  if (!relative_threshold_energy(&threshold))
    return -70.0;
  return energy_to_loudness(threshold);
}

double LoudnormR128::loudness_range() const {
  const Histogram &h = histogram();
  const std::vector<unsigned long> &hist = short_term_histogram_;
  std::size_t stl_size = 0;
  double stl_power = 0.0;
  for (std::size_t j = 0; j < kBins; ++j) {
    stl_size += hist[j];
    stl_power += hist[j] * h.energies[j];
  }
  if (!stl_size)
    return 0.0;
  stl_power /= stl_size;
  // The range has its own gate, 20 dB under the mean short-term energy.
  const double stl_integrated = std::pow(10.0, -20.0 / 10.0) * stl_power;
  const std::size_t index = first_bin_over(stl_integrated);
  stl_size = 0;
  for (std::size_t j = index; j < kBins; ++j)
    stl_size += hist[j];
  if (!stl_size)
    return 0.0;
  // Ranks counted from zero, rounded to nearest: of 21 values the 10% rank is 2 and the 95% rank
  // is 19.
  const std::size_t percentile_low = static_cast<std::size_t>((stl_size - 1) * 0.1 + 0.5);
  const std::size_t percentile_high = static_cast<std::size_t>((stl_size - 1) * 0.95 + 0.5);
  stl_size = 0;
  std::size_t j = index;
  // Stops in the bin that holds the wanted rank, with j already one past it, hence j - 1 below.
  // Both ranks are under stl_size, so j cannot run off the histogram.
  while (stl_size <= percentile_low)
    stl_size += hist[j++];
  const double l_en = h.energies[j - 1];
  // Carries on from the low rank's count. If that bin holds the high rank too, j does not move and
  // the range is 0.
  while (stl_size <= percentile_high)
    stl_size += hist[j++];
  const double h_en = h.energies[j - 1];
  return energy_to_loudness(h_en) - energy_to_loudness(l_en);
}

// The ring starts as zeros, so before 3 s have come in the missing part counts as silence: a
// steady tone reads about 4.8 LU low after 1 s.
double LoudnormR128::loudness_shortterm() const {
  const double energy = block_energy(samples_in_100ms_ * 30);
  if (energy <= 0.0)
    return -HUGE_VAL;
  return energy_to_loudness(energy);
}

// A linear magnitude; the summary turns it into decibels.
double LoudnormR128::sample_peak() const {
  double tp = 0;
  for (int c = 0; c < channels_; ++c)
    if (c == 0 || peak_[static_cast<std::size_t>(c)] > tp)
      tp = peak_[static_cast<std::size_t>(c)];
  return tp;
}

std::string LoudnormR128::linear_summary(double target) const {
  return loudnorm_summary_text(*this, *this, true, target);
}

std::string loudnorm_summary_text(const LoudnormR128 &in, const LoudnormR128 &out, bool linear,
                                  double target) {
  const double i_in = in.loudness_global(), tp_in = 20. * std::log10(in.sample_peak()),
               lra_in = in.loudness_range(), thresh_in = in.relative_threshold();
  const double i_out = out.loudness_global(), tp_out = 20. * std::log10(out.sample_peak()),
               lra_out = out.loudness_range(), thresh_out = out.relative_threshold();
  char text[1024];
  // The values are printed inside quotes, so the infinities that silence gives still leave
  // well-formed JSON. The offset is what the output lacks to the target: -24 with an output of
  // -23.4 prints -0.60.
  std::snprintf(text, sizeof text,
                "\n{\n"
                "\t\"input_i\" : \"%.2f\",\n"
                "\t\"input_tp\" : \"%.2f\",\n"
                "\t\"input_lra\" : \"%.2f\",\n"
                "\t\"input_thresh\" : \"%.2f\",\n"
                "\t\"output_i\" : \"%.2f\",\n"
                "\t\"output_tp\" : \"%+.2f\",\n"
                "\t\"output_lra\" : \"%.2f\",\n"
                "\t\"output_thresh\" : \"%.2f\",\n"
                "\t\"normalization_type\" : \"%s\",\n"
                "\t\"target_offset\" : \"%.2f\"\n"
                "}\n",
                i_in, tp_in, lra_in, thresh_in, i_out, tp_out, lra_out, thresh_out,
                linear ? "linear" : "dynamic", target - i_out);
  return text;
}

} // namespace bv
