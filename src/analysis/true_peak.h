// The true peak of audio pushed in blocks, as FFmpeg's ebur128 filter
// reports it with peak=true, without the filter's loudness measurement:
// the audio resampled to 192 kHz by libswresample in the filter's own
// steps (doubles, tenths of a second at a time), and the largest magnitude
// of what comes out.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "media/ff_holders.h"

namespace bv {

class TruePeak {
public:
  // Fails when the resampler cannot be set up.
  Status start(int sample_rate, int channels);
  // Interleaved samples of the channel count given.
  Status push(const float *samples, int64_t frames);
  // Ends the run and returns the figure in dBFS as the filter's summary
  // prints it ("%5.1f") and the summary's reader reads it back; the
  // loudest channel's. A run shorter than a graph's shortest input is
  // measured padded with silence, as the filter sees it.
  Result<double> finish();

private:
  Status convert(int frames);

  SwrPtr swr_;
  int channels_ = 0;
  int step_ = 0;               // sample frames the filter takes at a time
  std::vector<double> staged_; // input towards the next step
  int staged_frames_ = 0;
  int64_t frames_ = 0;
  std::vector<double> out_; // one step resampled
  std::vector<double> peaks_;
};

} // namespace bv
