#include "analysis/true_peak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "graph/graph.h"

namespace bv {

namespace {

// The rate the filter resamples to.
constexpr int kPeakRate = 192000;
// Input sample frames around a resampled sample that its weights reach,
// with room to spare (the resampler's default filter reaches about 17).
constexpr int kReach = 64;
// Input sample frames per decided block, about.
constexpr int kBlockFrames = 1024;
// The longest grid period (input sample frames between the points where
// the input and output grids meet) at which blocks are skipped.
constexpr int kMostPeriod = 1000;
// The lowest rate at which blocks are skipped (below it, the resampler's
// response to the gain bound's test input grows large).
constexpr int kLeastSkipRate = 8000;
// Resampled samples per channel put out by one call, about (the input is
// fed in pieces so that a low rate does not need a huge output at once).
constexpr int kMostOutPerCall = 65536;
// Room left on the gain bound for the rounding of the resampler's sums.
constexpr double kGainRoom = 1.0001;

Result<SwrPtr> make_resampler(int sample_rate, int channels) {
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  SwrContext *raw = nullptr;
  const int err = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_DBL, kPeakRate, &layout,
                                      AV_SAMPLE_FMT_DBL, sample_rate, 0, nullptr);
  av_channel_layout_uninit(&layout);
  if (err < 0 || !raw || swr_init(raw) < 0) {
    swr_free(&raw);
    return fail("cannot set up the true peak resampler");
  }
  return SwrPtr(raw);
}

// Resamples frames of interleaved input with one call, appending what comes
// out to *out.
Result<int> resample(SwrContext *swr, const double *in, int frames, int channels,
                     std::vector<double> *out) {
  const int room = swr_get_out_samples(swr, frames);
  if (room < 0)
    return fail("true peak resampling failed");
  out->resize(static_cast<std::size_t>(room) * channels);
  const uint8_t *src = reinterpret_cast<const uint8_t *>(in);
  uint8_t *dst = reinterpret_cast<uint8_t *>(out->data());
  const int got = swr_convert(swr, &dst, room, &src, frames);
  if (got < 0)
    return fail("true peak resampling failed");
  return got;
}

// Folds the magnitudes of interleaved samples into each channel's peak and
// into *found (any channel's), as the filter folds them: a sample that is not
// a number is kept as the channel's peak until the next one replaces it.
void fold_peaks_one_by_one(const double *y, int64_t frames, int channels, double *peaks,
                           double *found) {
  for (int64_t i = 0; i < frames; ++i, y += channels) {
    for (int c = 0; c < channels; ++c) {
      const double a = std::fabs(y[c]);
      peaks[c] = peaks[c] > a ? peaks[c] : a;
      *found = a > *found ? a : *found;
    }
  }
}

// The same in kLanes running maxima that the compiler keeps in vector
// registers, for as many channels as divide kLanes (lane j holds channel
// j % channels). The lanes also sum a - a, which is not a number once any
// sample is not finite; such a piece is folded one by one instead.
constexpr int kLanes = 8;

void fold_peaks(const double *y, int64_t frames, int channels, double *peaks, double *found) {
  if (frames <= 0)
    return;
  if (kLanes % channels != 0)
    return fold_peaks_one_by_one(y, frames, channels, peaks, found);
  const int64_t n = frames * channels;
  double lane[kLanes] = {};
  double check[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int j = 0; j < kLanes; ++j) {
      const double a = std::fabs(y[i + j]);
      lane[j] = lane[j] > a ? lane[j] : a;
      check[j] += a - a;
    }
  double all = 0;
  for (int j = 0; j < kLanes; ++j)
    all += check[j];
  if (all != 0)
    return fold_peaks_one_by_one(y, frames, channels, peaks, found);
  // Every sample is a number: a peak left not a number by the last piece is
  // replaced by its channel's first sample here, and so by their maximum.
  for (int c = 0; c < channels; ++c)
    peaks[c] = peaks[c] == peaks[c] ? peaks[c] : 0.0;
  for (int j = 0; j < kLanes; ++j)
    peaks[j % channels] = std::max(peaks[j % channels], lane[j]);
  fold_peaks_one_by_one(y + i, (n - i) / channels, channels, peaks, found);
  for (int c = 0; c < channels; ++c)
    *found = std::max(*found, peaks[c]);
}

// The largest magnitude of n samples; infinity when one is not finite, so
// that its block is always resampled. Folded in lanes as above.
double loudest_of(const float *x, int64_t n) {
  float lane[kLanes] = {};
  float check[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int j = 0; j < kLanes; ++j) {
      const float a = std::fabs(x[i + j]);
      lane[j] = lane[j] > a ? lane[j] : a;
      check[j] += a - a;
    }
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    lane[0] = lane[0] > a ? lane[0] : a;
    check[0] += a - a;
  }
  float loudest = 0;
  float all = 0;
  for (int j = 0; j < kLanes; ++j) {
    loudest = std::max(loudest, lane[j]);
    all += check[j];
  }
  return all == 0 ? loudest : INFINITY;
}

} // namespace

Status TruePeak::start(int sample_rate, int channels, bool skip) {
  sample_rate_ = sample_rate;
  channels_ = channels;
  const int period = sample_rate / std::gcd(sample_rate, kPeakRate);
  skip_ = skip && sample_rate >= kLeastSkipRate && sample_rate < kPeakRate && period <= kMostPeriod;
  // Without skipping, blocks need not fall on the grid.
  const int unit = skip_ ? period : 1;
  block_frames_ = unit * ((kBlockFrames + unit - 1) / unit);
  lead_frames_ = unit * ((kReach + unit - 1) / unit);
  // The one resampler of every run, made here so that one that cannot be
  // made fails the start.
  Result<SwrPtr> swr = make_resampler(sample_rate, channels);
  if (!swr.ok())
    return swr.error();
  run_ = std::move(*swr);
  run_open_ = false;
  if (skip_) {
    Result<double> bound = measure_gain_bound();
    if (bound.ok())
      gain_bound_ = *bound;
    else
      skip_ = false;
  }
  for (Block *b : {&prev_, &cur_, &next_})
    b->samples.assign(static_cast<std::size_t>(block_frames_) * channels, 0.0);
  peaks_.assign(static_cast<std::size_t>(channels), 0.0);
  return {};
}

// The largest sum of weight magnitudes of any resampled sample. Each input
// sample's weight in a resampled one depends only on their distance on the
// grids; a resampler fed lone unit samples, one at every position within a
// grid period (spaced out so their responses stay apart), puts out every
// weight once.
Result<double> TruePeak::measure_gain_bound() {
  const int g = std::gcd(sample_rate_, kPeakRate);
  const int64_t p = sample_rate_ / g;                         // input frames per grid period
  const int64_t q = kPeakRate / g;                            // output samples per grid period
  const int64_t spacing = p * ((2 * kReach + p - 1) / p) + 1; // one more than whole periods
  const int64_t first = 4 * kReach;
  const int64_t frames = first + p * spacing + 4 * kReach;
  std::vector<double> in(static_cast<std::size_t>(frames), 0.0);
  for (int64_t i = 0; i < p; ++i)
    in[static_cast<std::size_t>(first + i * spacing)] = 1.0;
  Result<SwrPtr> swr = make_resampler(sample_rate_, 1);
  if (!swr.ok())
    return swr.error();
  std::vector<double> out;
  Result<int> resampled = resample(swr->get(), in.data(), static_cast<int>(frames), 1, &out);
  if (!resampled.ok())
    return resampled.error();
  const int got = *resampled;
  std::vector<double> sums(static_cast<std::size_t>(q), 0.0);
  for (int64_t j = 0; j < got; ++j) {
    const double w = std::fabs(out[static_cast<std::size_t>(j)]);
    if (w == 0)
      continue;
    // The unit sample this output belongs to: the nearest.
    const int64_t at = (j * p + q / 2) / q; // in input frames
    const int64_t i = std::clamp<int64_t>((at - first + spacing / 2) / spacing, 0, p - 1);
    const int64_t v = j * p - (first + i * spacing) * q;
    sums[static_cast<std::size_t>(((v % q) + q) % q)] += w;
  }
  const double largest = *std::max_element(sums.begin(), sums.end());
  if (!(largest > 0) || !std::isfinite(largest))
    return fail("true peak gain bound not found");
  return largest * kGainRoom;
}

Status TruePeak::push(const float *samples, int64_t frames) {
  frames_ += frames;
  while (frames > 0) {
    const int at = next_.frames;
    const int take = static_cast<int>(std::min<int64_t>(block_frames_ - at, frames));
    const int64_t n = static_cast<int64_t>(take) * channels_;
    std::copy(samples, samples + n,
              next_.samples.data() + static_cast<std::size_t>(at) * channels_);
    next_.loudest = std::max(next_.loudest, loudest_of(samples, n));
    if (at < kReach)
      next_.head = std::max(
          next_.head,
          loudest_of(samples, static_cast<int64_t>(std::min(take, kReach - at)) * channels_));
    const int tail_from = std::max(at, block_frames_ - kReach);
    if (tail_from < at + take)
      next_.tail = std::max(next_.tail,
                            loudest_of(samples + static_cast<int64_t>(tail_from - at) * channels_,
                                       static_cast<int64_t>(at + take - tail_from) * channels_));
    next_.frames += take;
    samples += n;
    frames -= take;
    if (next_.frames == block_frames_) {
      if (have_cur_)
        BV_TRY(decide(cur_, std::max(cur_.index > 0 ? prev_.tail : 0.0, next_.head)));
      std::swap(prev_, cur_);
      std::swap(cur_, next_);
      have_cur_ = true;
      next_.frames = 0;
      next_.loudest = next_.head = next_.tail = 0;
      next_.index = cur_.index + 1;
    }
  }
  return {};
}

Status TruePeak::open_run(const Block *before) {
  // Set up again, the resampler starts afresh (keeping its filter, which
  // depends on the rates alone).
  if (swr_init(run_.get()) < 0)
    return fail("cannot set up the true peak resampler");
  run_open_ = true;
  idle_blocks_ = 0;
  run_skip_out_ = 0;
  if (!before)
    return {};
  // The lead ends where the block starts, on the grid: what it puts out
  // stands for the lead alone and is dropped.
  const double *lead =
      before->samples.data() + static_cast<std::size_t>(before->frames - lead_frames_) * channels_;
  const int64_t lead_out = static_cast<int64_t>(lead_frames_) * kPeakRate / sample_rate_;
  run_skip_out_ = lead_out;
  return feed(lead, lead_frames_);
}

Status TruePeak::feed(const double *samples, int frames) {
  const int piece = static_cast<int>(
      std::max<int64_t>(1, static_cast<int64_t>(kMostOutPerCall) * sample_rate_ / kPeakRate));
  while (frames > piece) {
    BV_TRY(feed_piece(samples, piece));
    samples += static_cast<std::size_t>(piece) * channels_;
    frames -= piece;
  }
  return feed_piece(samples, frames);
}

Status TruePeak::feed_piece(const double *samples, int frames) {
  Result<int> resampled = resample(run_.get(), samples, frames, channels_, &out_);
  if (!resampled.ok())
    return resampled.error();
  const int got = *resampled;
  resampled_ += frames;
  int64_t from = std::min<int64_t>(run_skip_out_, got);
  run_skip_out_ -= from;
  fold_peaks(out_.data() + static_cast<std::size_t>(from) * channels_, got - from, channels_,
             peaks_.data(), &found_);
  return {};
}

Status TruePeak::decide(const Block &block, double neighbours) {
  const double bound = gain_bound_ * std::max(neighbours, block.loudest);
  if (!skip_ || !(bound <= found_)) {
    if (!run_open_)
      BV_TRY(open_run(block.index > 0 ? &prev_ : nullptr));
    idle_blocks_ = 0;
    return feed(block.samples.data(), block.frames);
  }
  if (run_open_) {
    // A run goes on through one block it could skip (cheaper than starting
    // again after it); at the second, its last samples, which wait for
    // input after them, are let out by a little of the block, and it ends.
    if (++idle_blocks_ < 2)
      return feed(block.samples.data(), block.frames);
    BV_TRY(feed(block.samples.data(), std::min(kReach, block.frames)));
    run_open_ = false;
  }
  return {};
}

Result<double> TruePeak::finish() {
  const std::vector<float> silence = short_run_padding(frames_, channels_);
  if (!silence.empty())
    BV_TRY(push(silence.data(), static_cast<int64_t>(silence.size()) / channels_));
  if (have_cur_)
    BV_TRY(decide(cur_, std::max(cur_.index > 0 ? prev_.tail : 0.0, next_.head)));
  if (next_.frames > 0) {
    std::swap(prev_, cur_);
    std::swap(cur_, next_);
    BV_TRY(decide(cur_, cur_.index > 0 ? prev_.tail : 0.0));
  }
  run_open_ = false;
  double loudest = 0.0;
  for (double p : peaks_)
    loudest = loudest > p ? loudest : p;
  peak_ = loudest;
  char text[64];
  std::snprintf(text, sizeof text, "%5.1f", 20 * std::log10(loudest));
  return std::strtod(text, nullptr);
}

} // namespace bv
