// Integrated loudness, loudness range, true peak and noise floor of audio
// pushed in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "graph/fanout.h"
#include "graph/graph.h"

namespace bv {

// -999 means not found (0 for lra); treat any figure at or below -900 as
// absent.
struct LoudnessStats {
  double integrated = -999;  // LUFS
  double lra = 0;            // LU
  double threshold = -999;   // LUFS
  double true_peak = -999;   // dBFS
  double noise_floor = -999; // dB
};

// What a measurement found: its figures, and whether the integrated
// loudness was among them.
struct Measurement {
  LoudnessStats stats;
  bool found = false;
};

// Integrated loudness and loudness range from the ebur128 filter over a
// stream of blocks, its summary captured and read when the run ends; the
// true peak (see true_peak.h) and the noise floor (see noise_floor.h)
// computed here to the bit of the figures ebur128 and astats give. Where
// the linked astats filter's noise floor method is not known, astats runs
// after the loudness meter (or in a graph of its own) instead.
//
// `threads` is how many threads the measurement may start. With fewer
// than two everything runs on the calling thread. With more, the work is
// split over threads of their own that see the same blocks: the loudness
// meter; the figures computed here; and, in the fine split of stereo
// (with threads for one graph per figure and channel: five), the true
// peak of each channel apart. The figures are the same either way: each
// sees the samples it saw in one graph, and the split figures combine as
// the filters combine their channels (the loudest true peak, the highest
// noise floor).
class NoiseFloor;
class TruePeak;

class Meter {
public:
  Meter();
  ~Meter();
  Meter(const Meter &) = delete;
  Meter &operator=(const Meter &) = delete;

  // Fails when a measuring graph cannot be built. channel_mask is the
  // input's layout (AV_CH_* bits, 0 for the default of the count): the
  // loudness meter weighs surround channels up and leaves LFE out.
  // Without `noise` the noise floor is left out (noise_floor stays -999):
  // only a probe reports it. The other figures are the same either way.
  Status start(int sample_rate, int channels, int threads = 1, uint64_t channel_mask = 0,
               bool noise = true);
  Status push(const float *samples, int64_t frames);
  // The same for a block other consumers share (no copy is made).
  Status push(const SharedBlock &block);
  // Ends the run and reads the figures. Fails when running a graph
  // failed; a run whose summary has no integrated loudness succeeds with
  // found false.
  Result<Measurement> finish();

private:
  // start with the threads given, no fewer.
  Status start_on(int sample_rate, int channels, int threads, uint64_t channel_mask, bool noise);
  Result<Measurement> combine_parts(const std::string &own);
  Status push_own(const float *samples, int64_t frames);

  int channels_ = 0;
  // The figures computed here rather than by the filters: the noise floor
  // (see noise_floor.h) and the true peak of all channels (see
  // true_peak.h), on the calling thread with one graph, else on a worker
  // of their own, declared after them so that it is joined first.
  std::unique_ptr<NoiseFloor> noise_floor_;
  std::unique_ptr<TruePeak> true_peak_;
  BlockWorker own_worker_;
  CapturedRun run_; // the single graph (one thread)
  struct Part {
    enum Kind { Loudness, Peak, Noise } kind;
    int channel = -1; // the one channel it measures (mono and stereo), or -1

    GraphWorker worker; // a graph's run; a Peak part computes its own:
    std::unique_ptr<TruePeak> own_peak;
    BlockWorker own_worker; // declared after it: joined first
    double own_peak_db = -999;

    Status start_own_peak(int sample_rate);
    Status push(const SharedBlock &block);
    Status finish();
  };
  std::vector<std::unique_ptr<Part>> parts_; // the split graphs (more threads)
};

// Measures a whole block in one run (start, push, finish).
Result<Measurement> measure_pcm(const float *samples, int64_t frames, int sample_rate, int channels,
                                int threads = 1, uint64_t channel_mask = 0);

// Reads the figures out of captured filter text (its first len bytes) into
// *stats, defaults first: the sections of the last "Summary:" and the last
// "Noise floor dB". Returns 0 when the integrated loudness was found (not
// below -900). *found_summary, when given, tells whether a summary was seen.
int parse_measurement(const char *text, std::size_t len, LoudnessStats *stats,
                      bool *found_summary = nullptr);

// Stores the figure after the last "Noise floor dB" within the first len
// bytes of text (up to a zero byte) in *out, when there is one.
void parse_noise_floor(const char *text, std::size_t len, double *out);

// ebur128's summary reads the integrated loudness, its threshold and the
// loudness range up to +10 LUFS: a 400 ms block (or 3 s window) louder than
// that counts at +10. Float audio can be louder. True when these figures,
// over 0 LUFS, may stop short of the audio's.
bool louder_than_meter_reads(const LoudnessStats &stats);

// Audio louder than a meter reads is measured brought down to this
// loudness (LUFS), tried at most this many times at gains ever lower (each
// lowers it by 20 LU at least).
inline constexpr double kLiftedLoudness = -20;
inline constexpr int kLiftTries = 4;

// Runs the same audio again through a filter description (one input, one
// output) with its log captured, and returns the captured text.
using MeasureAgain = std::function<Result<std::string>(const std::string &description)>;

// Figures over 0 LUFS (louder_than_meter_reads) made the audio's own: its
// loudness is measured again (by `again`) brought down by a gain to
// -20 LUFS, lower again while the reading still stops short, and the
// integrated loudness, threshold and range are taken from there, back up
// by that gain. The true peak and noise floor stay as measured (neither
// stops at full scale). Figures at or under 0 LUFS, or a measurement again
// that finds no loudness, leave *stats as it was; only a failure of
// `again` fails.
Status lift_loud_figures(LoudnessStats *stats, const MeasureAgain &again);

// If label occurs in text, stores the number after its first occurrence
// (past spaces and tabs, as strtod reads it) in *out.
void parse_label(const char *text, const char *label, double *out);

} // namespace bv
