// A loudness scanner of our own (ITU-R BS.1770 / EBU R128): integrated
// loudness from K-weighted 400 ms blocks, and the true peak by 4x (2x at
// 96 kHz and up) oversampling, at full precision, over 16-bit blocks. The
// tag writer uses it: ReplayGain and R128 gains are written to 0.01 dB and
// peaks to six digits, finer than the figures the ebur128 filter prints.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace bv {

class R128Scan {
public:
  // with_true_peak false leaves the oversampling out (true_peak() is then
  // the sample peak).
  R128Scan(int sample_rate, int channels, bool with_true_peak = true);

  void push(const float *samples, int64_t frames);

  // The gated integrated loudness in LUFS; -70 when no block passes the
  // absolute gate (silence, or less than 400 ms of audio).
  double integrated() const { return gated_loudness({&blocks_}); }
  // The highest true peak of any channel, linear (1.0 is full scale); never
  // below the highest sample.
  double true_peak() const;
  // The mean-square energy of every 400 ms block (channel weights applied),
  // in order: for the loudness of several files taken as one.
  const std::vector<double> &blocks() const { return blocks_; }

  // The gated loudness of the union of several files' blocks.
  static double gated_loudness(const std::vector<const std::vector<double> *> &series);

private:
  struct Biquad {
    double b0, b1, b2, a1, a2;
  };
  struct Channel {
    double weight = 1;
    double s1[2] = {0, 0}, s2[2] = {0, 0}; // the two stages' states
    std::vector<double> history;           // the oversampler's input, newest last
    double tp = 0;                         // highest oversampled magnitude
    double sp = 0;                         // highest sample magnitude
  };

  int rate_;
  int channels_;
  Biquad shelf_{}, highpass_{};
  std::vector<Channel> ch_;
  int factor_ = 4;
  std::vector<std::vector<double>> phases_; // oversampling filter, one per output phase
  int64_t step_frames_;                     // 100 ms
  std::vector<double> step_energy_;         // weighted energy of the last four steps
  double current_ = 0;                      // energy of the step under way
  int64_t in_step_ = 0;                     // frames of the step under way
  int64_t steps_ = 0;
  std::vector<double> blocks_;
};

// Decodes a file and scans it: its integrated loudness, true peak and
// block energies. Fails as the decoder does; told_continue, when given, is
// asked after every block and stops the scan with "cancelled" on false.
Result<R128Scan> scan_file(const char *path, bool (*told_continue)(void *) = nullptr,
                           void *ctx = nullptr);

} // namespace bv
