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
    int pos = 0; // where the next sample goes in the window's ring
    uint64_t count = 0;
    double floor; // not a number until the first whole window
    // Histogram: the step of each of the last window_ samples, the number
    // of them per step, and the highest step that may hold any.
    std::vector<uint16_t> window_steps;
    std::vector<uint64_t> steps;
    int top = 0;
    // Window: the last window_ samples, and the queue of falling
    // magnitudes, a ring with its ends.
    std::vector<float> window;
    std::vector<double> queue;
    int front = 0;
    int back = 0;
  };
  void add_histogram(Channel &c, float x) const;
  void add_window(Channel &c, float x) const;

  NoiseFloorMethod method_;
  int channels_;
  int window_; // samples per window
  int64_t frames_ = 0;
  std::vector<Channel> per_channel_;
};

} // namespace bv
