#include "analysis/peak_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace bv {

Result<SwrPtr> make_peak_resampler(int sample_rate, int channels) {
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

Result<int> resample_into(SwrContext *swr, const double *in, int frames, int channels,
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

namespace {

// Input frames the unit samples of the weights' measurement are kept apart
// by, at least (the default filter reaches about 17 on each side).
constexpr int kProbeReach = 64;
// Room left on the gain bound for the rounding of the resampler's sums.
constexpr double kGainRoom = 1.0001;
// Output samples summed side by side, and the sums each is split into
// (the taps are a multiple of it).
constexpr int kLanes = 8;
constexpr int kChains = 4;

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

struct Table {
  int groups, taps, period_in;
  const int *at;
  const float *weights;
};

// Eight neighbouring output samples at a time: each group's weights are
// laid out per input frame, so that one input sample, times eight weights,
// adds to all eight sums at once.
inline __attribute__((always_inline)) float largest_of(const Table &t, const float *x, int frames) {
  Lanes top = {};
  for (int start = 0; start < frames; start += t.period_in) {
    const float *w = t.weights;
    for (int g = 0; g < t.groups; ++g, w += t.taps * kLanes) {
      const float *in = x + start + t.at[g];
      // Four sums side by side, so that each addition need not wait for
      // the one before it.
      Lanes part[kChains] = {};
      for (int k = 0; k < t.taps; k += kChains)
        for (int c = 0; c < kChains; ++c) {
          Lanes weight;
          std::memcpy(&weight, w + (k + c) * kLanes, sizeof weight);
          part[c] += weight * in[k + c];
        }
      const Lanes sum = (part[0] + part[1]) + (part[2] + part[3]);
      const Lanes minus = -sum;
      const Lanes magnitude = sum > minus ? sum : minus;
      top = top > magnitude ? top : magnitude;
    }
  }
  float m = 0;
  for (int l = 0; l < kLanes; ++l)
    m = std::max(m, top[l]);
  return m;
}

__attribute__((target("avx2,fma"))) float largest_wide(const Table &t, const float *x, int frames) {
  return largest_of(t, x, frames);
}

float largest_narrow(const Table &t, const float *x, int frames) {
  return largest_of(t, x, frames);
}

// The resampler's weights by distance v = j*p - n*q of output j from input
// n (0 outside [vmin, vmax]).
struct Weights {
  int64_t vmin = 0, vmax = -1;
  std::vector<double> by_distance;
  double at(int64_t v) const {
    return v < vmin || v > vmax ? 0.0 : by_distance[static_cast<std::size_t>(v - vmin)];
  }
};

// Measures them from the resampler itself at this rate, whose grid period
// is p input frames for q output samples.
Result<Weights> measure_weights(int sample_rate, int64_t p, int64_t q) {
  // The resampler fed lone unit samples, one at every position within a
  // grid period (spaced out so that their responses stay apart), puts out
  // every weight once: the response of input n in output j is the weight
  // at v = j*p - n*q.
  const int64_t spacing = p * ((2 * kProbeReach + p - 1) / p) + 1; // one more than whole periods
  const int64_t first = 4 * kProbeReach;
  const int64_t frames = first + p * spacing + 4 * kProbeReach;
  std::vector<double> in(static_cast<std::size_t>(frames), 0.0);
  for (int64_t i = 0; i < p; ++i)
    in[static_cast<std::size_t>(first + i * spacing)] = 1.0;
  Result<SwrPtr> swr = make_peak_resampler(sample_rate, 1);
  if (!swr.ok())
    return swr.error();
  std::vector<double> out;
  Result<int> got = resample_into(swr->get(), in.data(), static_cast<int>(frames), 1, &out);
  if (!got.ok())
    return got.error();
  // The distance of each response sample from the unit sample it belongs
  // to (the nearest); the weights are then laid out by distance.
  auto distance = [&](int64_t j) {
    const int64_t near = (j * p + q / 2) / q; // in input frames
    const int64_t i = std::clamp<int64_t>((near - first + spacing / 2) / spacing, 0, p - 1);
    return j * p - (first + i * spacing) * q;
  };
  int64_t vmin = INT64_MAX, vmax = INT64_MIN;
  for (int64_t j = 0; j < *got; ++j)
    if (out[static_cast<std::size_t>(j)] != 0) {
      vmin = std::min(vmin, distance(j));
      vmax = std::max(vmax, distance(j));
    }
  if (vmin > vmax)
    return fail("true peak gain bound not found");
  Weights r;
  r.vmin = vmin;
  r.vmax = vmax;
  std::vector<double> &by_distance = r.by_distance;
  by_distance.assign(static_cast<std::size_t>(vmax - vmin + 1), 0.0);
  std::vector<bool> seen(by_distance.size(), false);
  for (int64_t j = 0; j < *got; ++j) {
    const double w = out[static_cast<std::size_t>(j)];
    if (w == 0)
      continue;
    const auto at = static_cast<std::size_t>(distance(j) - vmin);
    if (seen[at])
      return fail("true peak resampler is not a filter on a grid");
    seen[at] = true;
    by_distance[at] = w;
  }
  return r;
}

} // namespace

Status PeakScreen::start(int sample_rate) {
  const int g = std::gcd(sample_rate, kPeakRate);
  p_ = sample_rate / g;
  q_ = kPeakRate / g;
  const int64_t p = p_, q = q_;
  Result<Weights> measured = measure_weights(sample_rate, p, q);
  if (!measured.ok())
    return measured.error();
  const Weights &w = *measured;
  const int64_t vmin = w.vmin, vmax = w.vmax;

  // Each output's weights are those at one residue of v modulo q.
  std::vector<double> sums(static_cast<std::size_t>(q), 0.0);
  for (int64_t v = vmin; v <= vmax; ++v)
    sums[static_cast<std::size_t>(((v % q) + q) % q)] += std::fabs(w.at(v));
  const double largest = *std::max_element(sums.begin(), sums.end());
  if (!(largest > 0) || !std::isfinite(largest))
    return fail("true peak gain bound not found");
  gain_bound_ = largest * kGainRoom;

  // The estimate's period: whole groups of output samples, whole grid
  // periods. Group g holds outputs 8g to 8g + 7 of it; its sums run over
  // the input frames from at_[g] that any of them reaches.
  const int64_t outputs = std::lcm(q, int64_t{kLanes});
  groups_ = static_cast<int>(outputs / kLanes);
  period_in_ = static_cast<int>(outputs / q * p);
  at_.assign(static_cast<std::size_t>(groups_), 0);
  std::vector<int64_t> last(static_cast<std::size_t>(groups_), 0);
  taps_ = 0;
  for (int k = 0; k < groups_; ++k) {
    const int64_t m = int64_t{k} * kLanes;
    at_[static_cast<std::size_t>(k)] = static_cast<int>(ceil_div(m * p - vmax, q));
    last[static_cast<std::size_t>(k)] = floor_div((m + kLanes - 1) * p - vmin, q);
    taps_ = std::max(taps_, static_cast<int>(last[static_cast<std::size_t>(k)] -
                                             at_[static_cast<std::size_t>(k)] + 1));
  }
  taps_ = (taps_ + kChains - 1) / kChains * kChains;
  weights_.assign(static_cast<std::size_t>(groups_) * taps_ * kLanes, 0.0f);
  reach_before_ = 0;
  reach_after_ = 0;
  for (int k = 0; k < groups_; ++k) {
    const int64_t m = int64_t{k} * kLanes;
    const int64_t from = at_[static_cast<std::size_t>(k)];
    for (int t = 0; t < taps_; ++t)
      for (int l = 0; l < kLanes; ++l)
        weights_[(static_cast<std::size_t>(k) * taps_ + t) * kLanes + l] =
            static_cast<float>(w.at((m + l) * p - (from + t) * q));
    reach_before_ = std::max(reach_before_, static_cast<int>(-from));
    reach_after_ = std::max(reach_after_, static_cast<int>(from + taps_ - period_in_));
  }
  // Each estimate is a sum of taps_ products in single precision of
  // weights rounded to it: within (taps_ + 1) units of its last place of
  // the sum of the magnitudes, which is within the gain bound times the
  // largest input in reach. Four times that is left as room.
  room_ = gain_bound_ * 4.0 * (taps_ + 1) * std::ldexp(1.0, -24);
  wide_ = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return {};
}

bool PeakScreen::fits(int block_frames) const {
  return period_in_ > 0 && block_frames % period_in_ == 0;
}

double PeakScreen::largest(const float *x, int frames) const {
  const Table t{groups_, taps_, period_in_, at_.data(), weights_.data()};
  return wide_ ? largest_wide(t, x, frames) : largest_narrow(t, x, frames);
}

} // namespace bv
