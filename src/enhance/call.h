// The state of one enhance call as its steps run, and the steps
// themselves. Internal to the enhance layer: the driver makes a Call from
// the plan and runs the planned steps over it in order.
#pragma once

#include <memory>
#include <string>

#include "analysis/file_meter.h"
#include "analysis/output_meter.h"
#include "base/progress_tracker.h"
#include "enhance/dehum.h"
#include "enhance/driver.h"
#include "enhance/first_pass.h"
#include "enhance/level_speech.h"
#include "enhance/plan.h"
#include "enhance/stages.h"
#include "enhance/trim.h"
#include "graph/fanout.h"
#include "media/decoder.h"
#include "media/spill.h"
#include "media/writer.h"

namespace bv {

// A figure pass that rides along with a measurement over the same blocks,
// on threads of its own: a figure run (one pass), or loudnorm's meter (two
// passes), whose figures decide whether loudnorm's whole measuring pass,
// following the spill in a SpillFollower, is waited for. Its failures are
// kept until its result is asked for, so that a call fails with the message
// of the first stage that fails, as when the passes run one after the
// other.
class Rider {
public:
  void start_run(const std::string &description, int rate, int channels, uint64_t channel_mask);
  void start_meter(const char *level_pieces, int rate, int channels, uint64_t channel_mask);
  void push(const SharedBlock &block);
  void finish();
  const Status &status() const { return status_; }
  const std::string &text() const { return metering_ ? meter_.text() : graph_.text(); }

private:
  GraphWorker graph_;
  LoudnormMeter meter_;
  BlockWorker meter_worker_; // declared after the meter: joined before it goes
  Status status_;
  bool running_ = false;
  bool metering_ = false;
};

// One output being written: the output meter before the writer, so that it
// outlives the writer's writing. Dropping it before commit removes the
// writer's temporary.
struct CallOutput {
  OutputMeter meter;
  Writer writer;
};

// Everything one call holds while its steps run. Members are declared in
// the order they must outlive each other: a worker after what it reads, the
// output meter before the writer whose packets it takes.
struct Call {
  Call(const char *in, const char *out, const EnhanceOptions &o, const CallHooks &h, Progress *sink,
       CallPlan p, Decoder *d);

  const char *in_path;
  const char *out_path;
  const EnhanceOptions &opts;
  const CallHooks &hooks;
  const CallPlan plan;
  ProgressTracker progress;
  Decoder &dec;
  const int rate;
  const int channels;
  const uint64_t channel_mask;
  std::string spill_dir; // the destination's folder, or where the spill has room
  WriteExtras extras;

  Rider rider;
  SpillFile work;
  SpillFollower follower; // after the working audio: stopped before it goes

  LoudnessStats before; // the input's figures
  LoudnessStats mid;    // the working audio's, after denoising
  double duration = 0;
  bool skipping = false; // already within the tolerance of the target
  bool copied = false;   // the output is a byte copy of the input
  bool encoded = false;  // the output is written and closed, not yet in place
  bool finished = false; // nothing more to run (a test chain ran)
  LoudnormFirstPass first;
  AppliedList applied;
  int passes = 1;
  SecondPass second;
  TrimReport trim;
  DehumReport dehum;
  LevelReport level;

  // The chain's output, kept for an encode again at another gain.
  SpillFile rendered;
  // The gain (dB) the current output was encoded at over `rendered` where
  // it was foreseen before the first encode; 0 otherwise.
  double rendered_gain = 0;
  // The output is still to be encoded, at a gain: the encoder's overshoot,
  // measured on excerpts of the chain's output (foreseen_peak, dBTP),
  // would take it above the ceiling.
  bool at_foreseen_gain = false;
  double foreseen_peak = -999;
  std::unique_ptr<CallOutput> output;
  AfterFigures after{0, 0};
  EnhanceReport report;

  // Whether a planned step runs, given what the call found so far.
  bool runs(const PlannedStep &step) const;
  // The sample frames a step works through, for its progress.
  int64_t frames() const;
};

// The steps, one function each (steps.cpp).
Status decode_step(Call &c);
Status trim_step(Call &c);
Status dehum_step(Call &c);
Status denoise_step(Call &c);
Status level_step(Call &c);
Status measure_working_step(Call &c);
Status first_pass_step(Call &c);
Status write_step(Call &c);
Status measure_after_step(Call &c);
Status hold_step(Call &c);

// The written file is corrected when its true peak is above the ceiling by
// more than this (dB), or a dynamic or linear second pass landed further
// than kTargetTolerance (LU) from the target; it is encoded at most
// kMaxEncodes times in all.
inline constexpr double kCeilingTolerance = 0.05;
inline constexpr double kTargetTolerance = 0.5;
inline constexpr int kMaxEncodes = 3;
// A raise towards the target smaller than this (dB), where the ceiling
// allows no more, is not made.
inline constexpr double kMinRaise = 0.3;

} // namespace bv
