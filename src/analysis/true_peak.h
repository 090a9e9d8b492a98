// The true peak of audio pushed in blocks, as FFmpeg's ebur128 filter
// reports it with peak=true, without the filter's loudness measurement:
// the audio resampled to 192 kHz by libswresample (doubles in, doubles
// out, from a fresh resampler at the start, never flushed), and the
// largest magnitude of what comes out.
//
// Most of that work can be left out without changing the figure. A
// resampled sample is a weighted sum of the input samples near it, so it
// is at most the sum of the weights' magnitudes (the gain bound, measured
// from the resampler's own response) times the largest input magnitude
// near it. A block of input whose neighbourhood cannot reach the peak
// found so far is not resampled; nor is one whose estimated samples
// (PeakScreen, with its bound on their error) cannot, where the gain
// bound alone cannot rule it out (steady material). A block that can is
// resampled from a fresh resampler started far enough before it, at a
// point where the input and output grids meet, so that its samples are
// those of the one continuous run to the bit. At rates whose grids meet
// too rarely (and at 192 kHz or above) every block is resampled, in one
// run.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/peak_screen.h"
#include "base/error.h"
#include "media/ff_holders.h"

namespace bv {

class TruePeak {
public:
  // Fails when the resampler cannot be set up. Without `skip` every block
  // is resampled (for tests: the figure is the same).
  Status start(int sample_rate, int channels, bool skip = true);
  // Interleaved samples of the channel count given. The decoder makes
  // every sample finite. One that is not is folded as FFmpeg 5.1's filter
  // folds it (the channel's peak forgets what came before); FFmpeg 8.1's
  // filter forgets only within its 100 ms frame, and gives another figure.
  Status push(const float *samples, int64_t frames);
  // Ends the run and returns the figure in dBFS as the filter's summary
  // prints it ("%5.1f") and the summary's reader reads it back; the
  // loudest channel's. A run shorter than a graph's shortest input is
  // measured padded with silence, as the filter sees it.
  Result<double> finish();
  // The largest resampled magnitude, after finish().
  double linear() const { return peak_; }
  // Input sample frames resampled so far (for tests).
  int64_t resampled_frames() const { return resampled_; }

private:
  struct Block {
    std::vector<double> samples; // interleaved
    int frames = 0;
    // Largest magnitudes (infinity for a sample that is not finite): over
    // the block, and over the input its first and last samples' weights
    // reach into from the neighbouring blocks.
    double loudest = 0;
    double head = 0;
    double tail = 0;
    int64_t index = 0; // blocks before it
  };
  Status open_run(const Block *before);
  Status feed(const double *samples, int frames);
  Status feed_piece(const double *samples, int frames);
  Status decide(const Block &block, double neighbours, bool whole_neighbours);
  double screened(const Block &block);

  int sample_rate_ = 0;
  int channels_ = 0;
  int block_frames_ = 0; // a whole number of grid periods when skipping
  int lead_frames_ = 0;  // input a fresh run is started ahead of a block
  bool skip_ = false;
  double gain_bound_ = 0;
  PeakScreen screen_;
  bool screening_ = false;       // whether blocks can be screened
  std::vector<float> screen_in_; // one channel of a block and its reach

  Block prev_, cur_, next_; // the blocks around the one decided next
  bool have_cur_ = false;
  int64_t frames_ = 0;

  SwrPtr run_;               // the resampler of every run
  bool run_open_ = false;    // whether a run is resampling now
  int idle_blocks_ = 0;      // blocks the open run went on through that it could skip
  int64_t run_skip_out_ = 0; // its samples still to drop (those of its lead)
  int64_t resampled_ = 0;
  std::vector<double> out_;
  std::vector<double> peaks_; // per channel
  double found_ = 0;          // the largest magnitude resampled so far, any channel
  double peak_ = 0;
};

} // namespace bv
