#include "analysis/true_peak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <utility>

#include "graph/graph.h"

namespace bv {

namespace {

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

// Running maxima of the magnitudes of x[0, n) in kLanes lanes (lane j
// holds the samples at j modulo kLanes) that the compiler keeps in vector
// registers, over as many whole lanes' worth as n holds (`done`). The
// lanes also sum a - a, which is not a number once any sample is not
// finite (`finite`).
constexpr int kLanes = 8;

template <class T> struct LaneMaxima {
  T top[kLanes];
  int64_t done;
  bool finite;
};

template <class T> LaneMaxima<T> lane_maxima(const T *x, int64_t n) {
  T top[kLanes] = {};
  T check[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int j = 0; j < kLanes; ++j) {
      const T a = std::fabs(x[i + j]);
      top[j] = top[j] > a ? top[j] : a;
      check[j] += a - a;
    }
  LaneMaxima<T> m;
  T all = 0;
  for (int j = 0; j < kLanes; ++j) {
    m.top[j] = top[j];
    all += check[j];
  }
  m.done = i;
  m.finite = all == 0;
  return m;
}

// fold_peaks_one_by_one in lanes, for as many channels as divide kLanes
// (lane j then holds channel j % channels); a piece with a sample that is
// not finite is folded one by one.
void fold_peaks(const double *y, int64_t frames, int channels, double *peaks, double *found) {
  if (frames <= 0)
    return;
  if (kLanes % channels != 0)
    return fold_peaks_one_by_one(y, frames, channels, peaks, found);
  const int64_t n = frames * channels;
  const LaneMaxima<double> m = lane_maxima(y, n);
  if (!m.finite)
    return fold_peaks_one_by_one(y, frames, channels, peaks, found);
  // Every sample is a number: a peak left not a number by the last piece is
  // replaced by its channel's first sample here, and so by their maximum.
  for (int c = 0; c < channels; ++c)
    peaks[c] = peaks[c] == peaks[c] ? peaks[c] : 0.0;
  for (int j = 0; j < kLanes; ++j)
    peaks[j % channels] = std::max(peaks[j % channels], m.top[j]);
  fold_peaks_one_by_one(y + m.done, (n - m.done) / channels, channels, peaks, found);
  for (int c = 0; c < channels; ++c)
    *found = std::max(*found, peaks[c]);
}

// The largest magnitude of n samples; infinity when one is not finite, so
// that its block is always resampled.
double loudest_of(const float *x, int64_t n) {
  const LaneMaxima<float> m = lane_maxima(x, n);
  bool finite = m.finite;
  float loudest = 0;
  for (int j = 0; j < kLanes; ++j)
    loudest = std::max(loudest, m.top[j]);
  for (int64_t i = m.done; i < n; ++i) {
    finite = finite && std::isfinite(x[i]);
    loudest = std::max(loudest, std::fabs(x[i]));
  }
  return finite ? loudest : INFINITY;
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
  Result<SwrPtr> swr = make_peak_resampler(sample_rate, channels);
  if (!swr.ok())
    return swr.error();
  run_ = std::move(*swr);
  run_open_ = false;
  screening_ = false;
  if (skip_) {
    if (screen_.start(sample_rate).ok()) {
      gain_bound_ = screen_.gain_bound();
      screening_ = screen_.fits(block_frames_) && screen_.reach_before() <= kReach &&
                   screen_.reach_after() <= kReach;
    } else {
      skip_ = false;
    }
  }
  for (Block *b : {&prev_, &cur_, &next_})
    b->samples.assign(static_cast<std::size_t>(block_frames_) * channels, 0.0);
  peaks_.assign(static_cast<std::size_t>(channels), 0.0);
  return {};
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
        BV_TRY(decide(cur_, std::max(cur_.index > 0 ? prev_.tail : 0.0, next_.head), true));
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
  Result<int> resampled = resample_into(run_.get(), samples, frames, channels_, &out_);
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

double TruePeak::screened(const Block &block) {
  const int before = screen_.reach_before();
  const int after = screen_.reach_after();
  const int frames = block.frames;
  screen_in_.resize(static_cast<std::size_t>(before + frames + after));
  double loudest = 0;
  for (int c = 0; c < channels_; ++c) {
    auto take = [&](const Block &from, int first, int count, float *to) {
      const double *x = from.samples.data() + static_cast<std::size_t>(first) * channels_ + c;
      for (int i = 0; i < count; ++i)
        to[i] = static_cast<float>(x[static_cast<std::size_t>(i) * channels_]);
    };
    float *x = screen_in_.data();
    take(prev_, prev_.frames - before, before, x);
    take(block, 0, frames, x + before);
    take(next_, 0, after, x + before + frames);
    loudest = std::max(loudest, screen_.largest(x + before, frames));
  }
  return loudest;
}

Status TruePeak::decide(const Block &block, double neighbours, bool whole_neighbours) {
  const double near = std::max(neighbours, block.loudest);
  const double bound = gain_bound_ * near;
  bool skippable = skip_ && bound <= found_;
  // Where the gain bound cannot rule the block out, the estimate of its
  // resampled samples may (not for the first block, whose samples the
  // resampler's start shapes, nor without whole blocks around it).
  if (skip_ && !skippable && screening_ && whole_neighbours && block.index > 0 &&
      std::isfinite(bound))
    skippable = screened(block) + screen_.room() * near <= found_;
  if (!skippable) {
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
    BV_TRY(decide(cur_, std::max(cur_.index > 0 ? prev_.tail : 0.0, next_.head), false));
  if (next_.frames > 0) {
    std::swap(prev_, cur_);
    std::swap(cur_, next_);
    BV_TRY(decide(cur_, cur_.index > 0 ? prev_.tail : 0.0, false));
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
