#include "enhance/plan.h"

#include "enhance/call.h"

#include <algorithm>

namespace bv {

namespace {

// Threads each kind of rider starts: a figure run rides on one; loudnorm's
// meter on two (its resampler and its meter), with its measuring pass
// following the spill on a third.
constexpr int kRunRiderThreads = 1;
constexpr int kMeterRiderThreads = 3;
// loudnorm's meter over the spill meters on one thread while the measuring
// pass follows on another.
constexpr int kSplitMeterThreads = 2;

FigureSource figure_source(const EnhanceOptions &opts, const CallPlan &p, int budget) {
  if (!opts.loudnorm)
    return FigureSource::None;
  // One pass over audio no level piece changes reads the measurement of
  // the working audio itself.
  if (p.one_pass && !opts.normalize_peak && p.level_pieces.empty())
    return FigureSource::Measurement;
  // A figure run can ride along with the last measurement of the working
  // audio when its description is known that early (no peak gain) and
  // there are threads for it.
  if (!opts.normalize_peak) {
    if (p.one_pass && budget >= kRunRiderThreads)
      return FigureSource::RidingRun;
    if (!p.one_pass && budget >= kMeterRiderThreads)
      return FigureSource::RidingMeter;
  }
  if (p.one_pass)
    return FigureSource::Run;
  return budget >= kSplitMeterThreads ? FigureSource::SplitMeter : FigureSource::Measuring;
}

// Progress weights are roughly the time each step takes, per second of
// audio, as measured on ten minutes of speech at 44.1 and 48 kHz, in units
// of a fifth of what the denoiser takes. Decoding the input and measuring
// it costs little next to the rest; loudnorm's meter riding along with it
// (its 192 kHz resampling and meter) about as much.
constexpr double kDecodeWeight = 0.3;
constexpr double kRidingMeterWeight = 0.3;
// loudnorm's measuring pass, which a dynamic second pass waits for.
constexpr double kMeasuringPassWeight = 3.0;
// loudnorm's meter over the working audio alone, for a linear second pass.
constexpr double kMeterPassWeight = 0.6;
// The chain with one gain instead of loudnorm's dynamic mode.
constexpr double kLinearChainWeight = 0.2;

// What the second pass and encode costs per format: with loudnorm's
// dynamic mode (the chain alone is 3 to 4; the encoder runs on a
// thread of its own beside the chain, so only what an encoder costs beyond
// the chain adds to the step's time), and with one gain, where the
// encoder's own time decides the step (measured on tones; AAC on speech,
// which costs it three times what tones do). AAC, the slowest encoder
// FFmpeg has for these formats, costs most either way.
struct WriteWeights {
  double dynamic, encoder;
};

WriteWeights write_weights(const std::string &format) {
  static const struct {
    const char *format;
    WriteWeights weights;
  } kWeights[] = {{"m4a", {10.6, 12.0}}, {"mp4", {10.6, 12.0}}, {"mp3", {2.9, 2.3}},
                  {"ogg", {3.3, 2.5}},   {"opus", {4.1, 1.9}},  {"flac", {2.8, 0.4}},
                  {"wav", {3.4, 0.2}}};
  for (const auto &w : kWeights)
    if (format == w.format)
      return w.weights;
  return {6.6, 2.0};
}

// What encoding the written file again costs, where the encoder is one
// whose true peak commonly lands over a ceiling its input was held under
// (so that a dynamic second pass, which limits at the ceiling, is mostly
// encoded twice), as a share of the second pass and encode, measured on
// speech. 0 for the rest, which seldom need it.
double reencode_weight(const std::string &format, double write) {
  static const struct {
    const char *format;
    double share;
  } kShares[] = {{"m4a", 0.9}, {"mp4", 0.9}, {"ogg", 0.9}, {"opus", 0.74}};
  for (const auto &s : kShares)
    if (format == s.format)
      return s.share * write;
  return 0.0;
}

int rider_threads(FigureSource f) {
  switch (f) {
  case FigureSource::RidingRun: return kRunRiderThreads;
  case FigureSource::RidingMeter: return kMeterRiderThreads;
  default: return 0;
  }
}

// The steps that change the working audio before it is normalized, and
// its measurement after them.
void plan_processing(const EnhanceOptions &opts, bool processed, int budget, CallPlan *plan) {
  CallPlan &p = *plan;
  // Hum goes first (a pause with hum in it is not silence, and the
  // denoiser would take its harmonics for speech), then silence (less to
  // process after it); the leveler last, on the cleaned audio.
  if (opts.dehum != 0)
    p.steps.push_back(
        {StepKind::Dehum, dehum_step, Stage::Dehum, 2.0, Audio::Spill, Audio::Spill, 0});
  if (opts.trim_silence)
    p.steps.push_back({StepKind::Trim, trim_step, Stage::Trim, 1.0, Audio::Spill, Audio::Spill, 0});
  if (opts.denoise >= 1)
    p.steps.push_back(
        {StepKind::Denoise, denoise_step, Stage::Denoise, 5.0, Audio::Spill, Audio::Spill, 0});
  if (opts.level_speech > 0)
    p.steps.push_back(
        {StepKind::Level, level_step, Stage::Level, 1.5, Audio::Spill, Audio::Spill, 0});
  if (processed) {
    // Only processed audio differs from what the decode measured. When the
    // figure pass rides along, this reading is its work and is told as its
    // stage.
    const Stage own = p.steps.back().stage;
    p.steps.push_back({StepKind::MeasureWorking, measure_working_step,
                       p.riding() ? Stage::FirstPass : own, 0.0, Audio::Spill, Audio::None,
                       budget});
  }
}

} // namespace

const PlannedStep *CallPlan::step(StepKind kind) const {
  for (const PlannedStep &s : steps)
    if (s.kind == kind)
      return &s;
  return nullptr;
}

namespace {

// A step of no weight told as another step's stage has no entry of its
// own: its progress counts as that stage's.
bool own_entry(const std::vector<PlannedStep> &steps, const PlannedStep &s) {
  if (s.weight > 0)
    return true;
  for (const PlannedStep &o : steps)
    if (&o != &s && o.stage == s.stage)
      return false;
  return true;
}

} // namespace

std::vector<ProgressTracker::Step> CallPlan::progress_steps() const {
  std::vector<ProgressTracker::Step> out;
  for (const PlannedStep &s : steps)
    if (own_entry(steps, s))
      out.push_back({s.stage, s.weight});
  return out;
}

int CallPlan::progress_step(StepKind kind) const {
  int entry = 0;
  for (const PlannedStep &s : steps) {
    const bool own = own_entry(steps, s);
    if (s.kind == kind)
      return own ? entry : -1;
    entry += own ? 1 : 0;
  }
  return -1;
}

void CallPlan::weigh_for(ProgressTracker *progress, bool dynamic) const {
  const ModeWeights &w = dynamic ? dynamic_weights : linear_weights;
  progress->set_weight(progress_step(StepKind::FirstPass), w.first_pass);
  progress->set_weight(progress_step(StepKind::Write), w.write);
  progress->set_weight(progress_step(StepKind::Hold), w.hold);
}

CallPlan plan_call(const EnhanceOptions &opts, const PlanInput &input) {
  CallPlan p;
  p.album_gain = opts.loudnorm && opts.gain_db.has_value();
  // A layout loudnorm's own meter weighs otherwise is normalized from the
  // call's measurement, and gets one gain where loudnorm would work
  // dynamically.
  p.layout_ok = loudnorm_meters_layout(input.channels, input.channel_mask);
  p.one_pass = opts.loudness_passes == 1 || p.album_gain || !p.layout_ok;
  // Without the peak gain the level pieces do not depend on the measured
  // figures, so they are known before anything is measured.
  if (!opts.normalize_peak) {
    char pieces[kChainSize] = "";
    build_level_pieces(opts, -999, -999, pieces);
    p.level_pieces = pieces;
  }
  // One thread runs every step in turn on the calling thread; more start
  // at most that many threads besides it.
  const int budget = opts.threads > 1 ? opts.threads : 0;
  p.figures = figure_source(opts, p, budget);
  // The steps that change the working audio before it is normalized: its
  // measurement then follows them.
  const bool processed =
      opts.trim_silence || opts.dehum != 0 || opts.denoise >= 1 || opts.level_speech > 0;
  p.ride_decode = p.riding() && !processed;
  p.meter_threads = budget - rider_threads(p.figures);

  // A figure pass that rides along with the decode's measurement adds its
  // weight there; one with no run of its own has none. Two passes riding
  // along: loudnorm's meter rides with the decode, and its measuring pass
  // (waited for when the second pass is dynamic) follows at its own pace,
  // so the first-pass stage is what is left of it once the decode ends.
  const bool figure_run = opts.loudnorm && p.figures != FigureSource::Measurement;
  const bool two_passes = figure_run && !p.one_pass;
  const double first = !figure_run ? 0.0 : two_passes ? kMeasuringPassWeight : 1.0;
  const double riding_share = two_passes ? kRidingMeterWeight : first;
  const double with_decode = p.ride_decode ? riding_share : 0.0;
  const int first_threads = p.figures == FigureSource::SplitMeter ? kSplitMeterThreads : 0;

  p.steps.push_back({StepKind::Decode, decode_step, Stage::Measure, kDecodeWeight + with_decode,
                     Audio::Input, Audio::Spill, budget, true});
  plan_processing(opts, processed, budget, &p);
  if (opts.loudnorm)
    p.steps.push_back({StepKind::FirstPass, first_pass_step, Stage::FirstPass, first - with_decode,
                       Audio::Spill, Audio::None, first_threads});
  // The written stream is measured as it is encoded where there are
  // threads for it and the format allows; else the file is read back.
  const bool metered_as_written = budget > 1 && output_meter_exact(input.format.c_str());
  // A linear second pass is one gain, so the encoder decides the write
  // (click repair keeps the chain's weight whatever the mode); without
  // normalization there is no second pass to weigh.
  const WriteWeights writes = write_weights(input.format);
  const double linear_write =
      opts.repair_clicks ? writes.dynamic : std::max(kLinearChainWeight, writes.encoder);
  const double write = opts.loudnorm ? writes.dynamic : linear_write;
  p.steps.push_back({StepKind::Write, write_step, Stage::SecondPass, write, Audio::Spill,
                     Audio::Output, budget, true});
  p.steps.push_back({StepKind::MeasureAfter, measure_after_step, Stage::MeasureAfter,
                     metered_as_written ? 0.1 : kDecodeWeight, Audio::Output, Audio::None, budget,
                     true});
  // Normalized audio is held under the ceiling on the written file itself.
  // The encode that may take is reserved where it is likely; the write
  // step gives the reservation back once the second pass is known not to
  // be dynamic.
  const double hold = opts.loudnorm ? reencode_weight(input.format, write) : 0.0;
  if (opts.loudnorm)
    p.steps.push_back({StepKind::Hold, hold_step, Stage::MeasureAfter, hold, Audio::Spill,
                       Audio::Output, budget, true});
  // A linear second pass takes its figures from loudnorm's meter alone
  // (nothing more where it rode along with the decode).
  p.dynamic_weights = {first - with_decode, write, hold};
  p.linear_weights = {two_passes ? (p.ride_decode ? 0.0 : kMeterPassWeight) : first - with_decode,
                      linear_write, 0.0};
  return p;
}

} // namespace bv
