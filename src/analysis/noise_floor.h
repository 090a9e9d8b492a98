// The noise floor of audio pushed in blocks, as FFmpeg's astats filter
// reports it, computed without running the filter's other statistics.
//
// The noise floor is the quietest stretch of the audio: over every window
// of 50 ms (the filter's default length), the largest magnitude in it;
// the smallest of those over the run, per channel, and the loudest
// channel's overall. FFmpeg releases compute the window's largest
// magnitude in one of two ways, and the figure depends on which:
//  - Histogram: rounded to one of 8192 steps of full scale first;
//  - Window: exactly, by a queue of the window's falling magnitudes,
//    which drops its front when a magnitude equal to it leaves the window.
// The method the linked FFmpeg uses is found by running astats once over
// a short signal; when neither method gives its figure, the caller runs
// astats itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace bv {

enum class NoiseFloorMethod { Histogram, Window };

// The method of the linked astats filter, found on first use (once per
// process): the one whose figure for a fixed test signal is the filter's
// own, to the last bit. None when neither is, or when the filter cannot
// run.
std::optional<NoiseFloorMethod> astats_noise_floor_method();

class NoiseFloor {
public:
  NoiseFloor(NoiseFloorMethod method, int sample_rate, int channels);

  // Interleaved samples of the channel count given.
  void push(const float *samples, int64_t frames);
  // Ends the run and returns the figure in dB as the filter's summary
  // prints it ("%f") and the summary's reader reads it back: minus
  // infinity for digital silence, not a number for a run shorter than one
  // window. A run shorter than a graph's shortest input is measured padded
  // with silence, as the filter sees it.
  double finish();

private:
  struct Channel {
    int pos = 0;        // where the next sample goes in the ring (or block)
    uint64_t count = 0; // samples seen (Histogram: whole blocks)
    double floor;       // not a number until the first whole window
    // Histogram: the window's largest step is the larger of the largest
    // in the current block of window_ samples so far and the largest of
    // the last block from the window's start on. So the steps of the
    // current block, the largest of the last block's from each sample on,
    // the current block's largest so far and the smallest window's largest
    // (-1 until the first whole window).
    std::vector<uint16_t> block;
    std::vector<uint16_t> from_here;
    int block_top = 0;
    int least = -1;
    // Window: the last window_ samples, and the queue of falling
    // magnitudes, a ring with its ends.
    std::vector<float> window;
    std::vector<double> queue;
    int front = 0;
    int back = 0;
  };
  // One channel's steps, every channels_-th of p.
  void push_histogram(Channel &c, const uint16_t *p, int64_t frames) const;
  void add_window(Channel &c, float x) const;

  NoiseFloorMethod method_;
  int channels_;
  int window_; // samples per window
  int64_t frames_ = 0;
  std::vector<Channel> per_channel_;
  std::vector<uint16_t> steps_; // the histogram steps of a piece of pushed samples
};

} // namespace bv
