#include "enhance/driver.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/debug.h"
#include "base/fs.h"
#include "base/worker.h"
#include "enhance/call.h"
#include "graph/log_capture.h"

namespace bv {

Call::Call(const char *in, const char *out, const EnhanceOptions &o, const CallHooks &h,
           Progress *sink, CallPlan p, Decoder *d)
    : in_path(in), out_path(out), opts(o), hooks(h), plan(std::move(p)),
      progress(sink, plan.progress_steps()), dec(*d), rate(d->sample_rate()),
      channels(d->channels()), channel_mask(d->channel_mask()),
      spill_dir(parent_dir(out)), extras{o.keep_metadata ? in : nullptr, d->channel_mask(),
                                         output_choices(o, d->bits(), d->float_samples())},
      passes(plan.one_pass ? 1 : 2) {}

bool Call::runs(const PlannedStep &step) const {
  if (finished)
    return false;
  if (skipping && !step.when_skipping)
    return false;
  // A copied input was measured already: its figures are the input's.
  return !(copied && (step.kind == StepKind::MeasureAfter || step.kind == StepKind::Hold));
}

int64_t Call::frames() const {
  if (work.frames() > 0 || !dec.is_open())
    return work.frames();
  return static_cast<int64_t>(dec.duration() * dec.sample_rate());
}

namespace {

// The report of a call whose steps all ran.
EnhanceReport finish_report(Call &c) {
  EnhanceReport &r = c.report;
  r.warnings = c.opts.warnings;
  if (r.test_chain_status)
    return std::move(r);
  r.output = c.out_path;
  r.before_lufs = c.before.integrated;
  r.after_lufs = c.after.integrated;
  r.before_peak = reported_peak(c.before.true_peak);
  r.after_peak = reported_peak(c.after.true_peak);
  // The file not yet in place is measured where it is.
  const char *written = c.encoded ? c.output->writer.written_path().c_str() : c.out_path;
  r.size_mb = static_cast<double>(file_size(written)) * (1.0 / 1048576.0);
  r.duration_s = c.duration;
  r.lra_before = c.before.lra;
  r.lra_after = c.after.lra;
  for (int i = 0; i < c.applied.count; ++i)
    r.applied.emplace_back(c.applied.labels[i]);
  if (c.opts.loudness_passes == 1)
    r.loudness_passes = c.skipping ? 1 : c.passes;
  if (c.opts.dehum != 0) {
    r.dehum_asked = true;
    // Asked for 50 or 60 Hz with no hum found, the nominal notches run but
    // no fundamental was found: hum_hz stays null.
    if (c.dehum.applied && c.dehum.found)
      r.hum_hz = c.dehum.hum_hz;
    r.hum_harmonics = c.dehum.applied ? c.dehum.harmonics : 0;
  }
  if (c.opts.trim_silence) {
    r.trimmed_s = c.trim.removed_s;
    r.trim_start_s = c.trim.start_s;
    r.trim_end_s = c.trim.end_s;
  }
  return std::move(r);
}

// Passes the call's progress on to the host's sink, never lower than what
// it told already: a call run again after a thread could not start begins
// its stages anew from where the host last saw it.
class HeldProgress : public Progress {
public:
  explicit HeldProgress(Progress *host) : host_(host) {}
  bool update(const ProgressInfo &info) override {
    ProgressInfo held = info;
    held.fraction = std::max(info.fraction, told_);
    told_ = held.fraction;
    return host_->update(held);
  }

private:
  Progress *host_;
  double told_ = 0;
};

// One run of the call with these options. *stepped is set once every step
// ran, so that a failure of the host's hook or of putting the output in
// place is told apart from one of the call's own work.
Result<EnhanceReport> run_call(const char *in_path, const char *out_path,
                               const EnhanceOptions &opts, Progress *sink, const CallHooks &hooks,
                               bool *stepped) {
  Decoder dec;
  BV_TRY(dec.open(in_path));
  CallPlan plan = plan_call(
      opts, {dec.sample_rate(), dec.channels(), dec.channel_mask(), lower_extension(out_path)});
  if (hooks.edit_plan)
    hooks.edit_plan(&plan);
  Call c(in_path, out_path, opts, hooks, sink, std::move(plan), &dec);
  BV_TRY(c.progress.begin(Stage::Decode, 0));
  // Whether the output can be written, and how, is known before any audio
  // is decoded: a format that cannot hold the input fails the call here.
  Result<OutputPlan> planned =
      plan_output(out_path, c.rate, c.channels, c.channel_mask, c.extras.choices);
  if (!planned.ok())
    return planned.error();
  if (hooks.output_planned)
    BV_TRY(hooks.output_planned(planned->warnings));
  // Denoising at another rate than 48 kHz holds, for a moment, the working
  // audio, its copy at 48 kHz and that copy resampled back.
  const double copies = opts.denoise >= 1 && c.rate != 48000 ? 2.0 + 48000.0 / c.rate : 1.0;
  Result<std::string> spill_at = choose_spill_dir(
      c.spill_dir, opts.spill_dir, spill_bytes(dec.duration(), c.rate, c.channels, copies));
  if (!spill_at.ok())
    return spill_at.error();
  c.spill_dir = *spill_at;
  Result<SpillFile> spilled = SpillFile::create(c.spill_dir, c.channels, c.channel_mask);
  if (!spilled.ok())
    return spilled.error();
  c.work = std::move(*spilled);
  // Each step runs as its progress step, which closes with it. A step with
  // no entry of its own is part of its stage's other step, which closes the
  // stage.
  for (const PlannedStep &step : c.plan.steps) {
    if (!c.runs(step))
      continue;
    const int entry = c.plan.progress_step(step.kind);
    if (entry >= 0) {
      BV_TRY(c.progress.in_step(entry, step.stage, c.frames(), [&] { return step.run(c); }));
      continue;
    }
    BV_TRY(c.progress.begin(step.stage, c.frames()));
    BV_TRY(step.run(c));
  }
  *stepped = true;
  // The output is put in place last, after the last progress report and
  // once the report is made, so that a call cancelled or failing at any
  // point leaves the destination as it was.
  if (c.encoded)
    c.report.links_broken = c.output->writer.links_to_break();
  EnhanceReport report = finish_report(c);
  report.warnings.insert(report.warnings.end(), planned->warnings.begin(), planned->warnings.end());
  if (hooks.before_commit && !report.test_chain_status)
    BV_TRY(hooks.before_commit(report));
  if (c.encoded)
    BV_TRY(c.output->writer.commit());
  return report;
}

} // namespace

Result<EnhanceReport> enhance_file(const char *in_path, const char *out_path,
                                   const EnhanceOptions &opts, Progress *sink,
                                   const CallHooks &hooks) {
  LibraryCall quiet;
  BV_TRY(check_input_file(in_path));
  BV_TRY(check_target(opts));
  HeldProgress held(sink);
  Progress *progress = sink ? &held : nullptr;
  // Outlives the run's Call, whose threads are all joined when it goes.
  RefusedThreads refused;
  bool stepped = false;
  Result<EnhanceReport> r = run_call(in_path, out_path, opts, progress, hooks, &stepped);
  if (r.ok() || stepped || refused.count() == 0 || opts.threads <= 1 ||
      r.error().kind == ErrorKind::Cancelled)
    return r;
  // A thread of the call could not be started (a process limit, say), and
  // the call failed. What it started is released with its Call; it runs
  // again as with "threads": 1, every step in turn on the calling thread,
  // which writes the same output and report.
  debug_print("enhance: run again on the calling thread alone (%s)\n", r.message().c_str());
  EnhanceOptions alone = opts;
  alone.threads = 1;
  return run_call(in_path, out_path, alone, progress, hooks, &stepped);
}

} // namespace bv
