// An estimate of the samples the true peak's resampler puts out, cheap
// enough to run over every block, with a bound on its error: which blocks
// may hold the peak is decided on it, and only those are resampled.
//
// The resampler (libswresample, as ebur128 sets it up) is a fixed filter
// on a grid: input frame n and output sample j meet every p input frames
// and q output samples, and the weight of input n in output j depends only
// on their distance v = j*p - n*q. The weights are measured once from the
// resampler's own response to lone unit samples, so the estimate is the
// resampler's sum, in single precision: its error is at most room() times
// the largest input magnitude in reach.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "media/ff_holders.h"

namespace bv {

// The rate the true peak is measured at.
constexpr int kPeakRate = 192000;

// The resampler as ebur128 sets it up: doubles in, doubles out, from the
// input rate to kPeakRate, with the library's default filter.
Result<SwrPtr> make_peak_resampler(int sample_rate, int channels);
// Resamples frames of interleaved input with one call, replacing *out with
// what comes out; returns the samples per channel put out.
Result<int> resample_into(SwrContext *swr, const double *in, int frames, int channels,
                          std::vector<double> *out);

class PeakScreen {
public:
  // Measures the weights at this input rate. Fails when the resampler
  // cannot be set up, or when its response is not one of such a grid.
  Status start(int sample_rate);

  // The largest sum of weight magnitudes of any output sample.
  double gain_bound() const { return gain_bound_; }
  // Input frames before and after a block that its outputs' weights reach.
  int reach_before() const { return reach_before_; }
  int reach_after() const { return reach_after_; }
  // Whether blocks of this many input frames can be estimated: a whole
  // number of the estimate's own periods.
  bool fits(int block_frames) const;

  // The largest estimated magnitude of the output samples of a block of
  // one channel's input: with x at input frame s of the run, the outputs
  // from s*q/p to (s + frames)*q/p (s a whole number of the estimate's
  // periods). x[-reach_before()] to x[frames + reach_after() - 1] are read.
  double largest(const float *x, int frames) const;
  // The bound on the error of each estimate, relative to the largest input
  // magnitude in reach (the rounding of single precision over the filter's
  // length, with room to spare).
  double room() const { return room_; }

private:
  int p_ = 0;                  // input frames per grid period
  int q_ = 0;                  // output samples per grid period
  int groups_ = 0;             // groups of 8 output samples per estimate period
  int taps_ = 0;               // input frames each group's sums run over
  int period_in_ = 0;          // input frames per estimate period
  std::vector<int> at_;        // per group: its first input frame, from the period's start
  std::vector<float> weights_; // per group, per tap: 8 weights, one per output
  double gain_bound_ = 0;
  double room_ = 0;
  int reach_before_ = 0;
  int reach_after_ = 0;
  bool wide_ = false; // the processor has AVX2 and FMA
};

} // namespace bv
