// The plan of one enhance call: the steps it will run, in order, each with
// its progress weight, what it reads and writes, and the threads it may
// start. Made from the options and the input's figures before any audio is
// decoded, so that a call's shape (and its thread count) is known up front.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/progress_tracker.h"
#include "enhance/stages.h"
#include "options/options.h"

namespace bv {

// Where a step's audio comes from and where it goes.
enum class Audio {
  None,   // nothing (a step that only reads figures)
  Input,  // the input file, decoded
  Spill,  // the working audio in the spill file
  Output, // the output file, encoded (or copied)
};

// How the first loudness pass gets the figures the second pass needs.
enum class FigureSource {
  None,        // no loudness normalization
  Measurement, // one pass over audio no level piece changes: the call's own
               // measurement of the working audio
  RidingRun,   // one pass: a figure run rides along with the last
               // measurement of the working audio, on a thread of its own
  RidingMeter, // two passes: loudnorm's meter rides along with the last
               // measurement, and its measuring pass follows the spill at its
               // own pace for a second pass that turns out dynamic
  Run,         // one pass: a figure run over the working audio
  SplitMeter,  // two passes: loudnorm's meter over the working audio, its
               // measuring pass beside it where the second pass looks to be
               // dynamic (or after it, where it turns out so)
  Measuring,   // two passes on the calling thread alone: loudnorm's
               // measuring pass where the second pass looks to be dynamic,
               // else its meter (and the measuring pass after it, where the
               // second pass turns out dynamic)
};

// One step of a call.
enum class StepKind {
  Decode,         // decode into the spill while measuring (and feeding riders)
  Trim,           // silence cut from the spill
  Dehum,          // mains hum notched in the spill
  Denoise,        // RNNoise over the spill
  Level,          // the speech leveler over the spill
  MeasureWorking, // the processed audio measured (and riders fed)
  FirstPass,      // the figures of the second loudness pass
  Write,          // the chain with the second loudness pass, encoded (or the
                  // input copied when it is already within the tolerance)
  MeasureAfter,   // the written file's figures
  Hold,           // the written file encoded again where it is over the
                  // ceiling or a dynamic pass missed the target
  Other,          // a step of a caller's own (a test's, say)
};

struct Call;
// A step's work over the call's state (enhance/call.h).
using StepFn = Status (*)(Call &);

struct PlannedStep {
  StepKind kind;
  StepFn run;
  Stage stage;   // the progress stage it is told as
  double weight; // its share of the call's progress
  Audio reads;
  Audio writes;
  int threads;                // threads it may start besides the calling thread
  bool when_skipping = false; // runs too when the input is already within
                              // the tolerance of the target
};

// What the plan is made from: the options and what the input's header says.
struct PlanInput {
  int sample_rate = 0;
  int channels = 0;
  uint64_t channel_mask = 0;
  // The output's extension in lower case ("m4a", "wav", ...), which sets
  // the encoder's share of the work; empty when not known.
  std::string format;
};

// The progress weights of the steps the second pass's mode decides: the
// figures (a linear second pass needs no measuring pass), the second pass
// and encode (loudnorm's dynamic mode costs far more than one gain) and
// the encode again (seldom needed after one gain).
struct ModeWeights {
  double first_pass = 0, write = 0, hold = 0;
};

struct CallPlan {
  // The second pass's figures come from one pass (the call's own
  // measurement) rather than loudnorm's measuring pass.
  bool one_pass = false;
  // loudnorm's own meter weighs this layout as the loudness meter does.
  bool layout_ok = true;
  // A given gain (a batch's album gain) stands in for normalization.
  bool album_gain = false;
  FigureSource figures = FigureSource::None;
  // The level pieces (EQ preset, peak gain) when they are known before
  // anything is measured (no peak gain).
  std::string level_pieces;
  // The riders' figures come with the decode's measurement (no denoise),
  // not with the measurement after denoising.
  bool ride_decode = false;
  // Threads of the decode's (or the denoised audio's) meter.
  int meter_threads = 1;
  std::vector<PlannedStep> steps;
  // The weights for a second pass that is (or looks to be) dynamic, as the
  // steps are planned, and for one that is linear.
  ModeWeights dynamic_weights, linear_weights;

  bool riding() const {
    return figures == FigureSource::RidingRun || figures == FigureSource::RidingMeter;
  }
  const PlannedStep *step(StepKind kind) const;
  // The steps as the progress tracker weighs them.
  std::vector<ProgressTracker::Step> progress_steps() const;
  // The tracker's step a planned step is told as (an index into
  // progress_steps()), or -1 when it counts as its stage's other step.
  int progress_step(StepKind kind) const;
  // Gives the steps not yet begun the weights of a second pass that is,
  // or by the figures at hand looks to be, dynamic or linear.
  void weigh_for(ProgressTracker *progress, bool dynamic) const;
};

// The plan of enhancing an input with these figures with these options.
// opts.threads bounds the threads it may start: at most that many besides
// the calling thread are alive at once.
CallPlan plan_call(const EnhanceOptions &opts, const PlanInput &input);

} // namespace bv
