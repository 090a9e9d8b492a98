#include "enhance/driver.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analysis/fanout.h"
#include "analysis/output_meter.h"
#include "base/fs.h"
#include "enhance/applied.h"
#include "enhance/first_pass.h"
#include "enhance/progress.h"
#include "enhance/stages.h"
#include "graph/log_capture.h"
#include "media/decoder.h"
#include "media/spill.h"
#include "media/writer.h"

namespace bv {

namespace {

double reported_peak(double tp) { return tp < -900 ? -70.0 : tp; }

// The stages one call runs, weighted roughly by the time each takes. A
// figure pass that rides along with the decode's measurement adds its
// weight there; one with no run of its own has none.
std::vector<ProgressTracker::Step> plan_for(const EnhanceOptions &opts, bool figure_run,
                                            bool riding) {
  const bool with_decode = riding && opts.denoise < 1;
  const double first = !figure_run ? 0.0 : opts.loudness_passes == 1 ? 1.0 : 4.0;
  // Two passes riding along: the meter's half rides with the decode, the
  // rest of the measuring pass (waited for when the second pass is
  // dynamic) is the first-pass stage.
  const double riding_share = opts.loudness_passes == 1 ? first : first / 2;
  std::vector<ProgressTracker::Step> steps = {
      {Stage::Measure, 1.0 + (with_decode ? riding_share : 0.0)}};
  if (opts.denoise >= 1)
    steps.push_back({Stage::Denoise, 3.0});
  if (opts.loudnorm)
    steps.push_back({Stage::FirstPass, with_decode ? first - riding_share : first});
  steps.push_back({Stage::SecondPass, 3.0});
  steps.push_back({Stage::MeasureAfter, 1.0});
  return steps;
}

// A graph that rides along with a measurement over the same blocks, on a
// thread of its own: the pass that gives the second loudness pass its
// figures. Its failures are kept until its result is asked for, so that a
// call fails with the message of the first stage that fails, as when the
// passes run one after the other.
// For two passes the rider is loudnorm's meter (LoudnormMeter), whose
// figures decide whether loudnorm's whole measuring pass, run beside it by
// a SpillFollower, is waited for.
class Rider {
public:
  void start(const std::string &description, int rate, int channels, uint64_t channel_mask) {
    status_ = graph_.start(description.c_str(), rate, channels, channel_mask);
    running_ = status_.ok();
  }
  void start_meter(const char *level_pieces, int rate, int channels, uint64_t channel_mask) {
    metering_ = true;
    status_ = meter_.setup(level_pieces, rate, channels, channel_mask);
    running_ = status_.ok();
    if (running_)
      meter_worker_.start([this](const int16_t *s, int64_t n) { return meter_.push(s, n); },
                          [this] { return meter_.finish(); });
  }
  void push(const SharedBlock &block) {
    if (running_ && !(metering_ ? meter_worker_.push(block) : graph_.push(block)).ok())
      running_ = false; // the status comes from finish()
  }
  void finish() {
    if (status_.ok())
      status_ = metering_ ? meter_worker_.finish() : graph_.finish();
    running_ = false;
  }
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

// The two-pass figures from the meter's text: the meter's own where the
// second pass will not be dynamic, else the measuring pass's (with its
// offset), waited for from the follower. Labels "loudnorm" once.
Status settle_first_pass(const std::string &metered_text, SpillFollower *follower,
                         const EnhanceOptions &opts, int64_t frames, int rate,
                         ProgressTracker *progress, LoudnormFirstPass *first,
                         AppliedList *applied) {
  LoudnormFirstPass metered;
  BV_TRY(read_metered_figures(metered_text, opts.target_lufs, &metered));
  if (plan_second_pass(opts, &metered, frames, rate).mode != LevelMode::Dynamic) {
    follower->cancel();
    *first = metered;
    label_loudnorm(*first, applied);
    return {};
  }
  // Told as the first-pass stage while it is waited for, so that a cancel
  // is seen.
  while (!follower->wait_for(100))
    BV_TRY(progress->advance(follower->done()));
  std::string text;
  BV_TRY(follower->finish(&text));
  return read_figure_pass(text, opts.target_lufs, false, first, applied);
}

// Decodes the input into a spill file while measuring it (and feeding the
// rider, when given, the same blocks).
Status decode_and_measure(Decoder *dec, SpillFile *spill, LoudnessStats *before,
                          ProgressTracker *progress, int threads, Rider *rider,
                          SpillFollower *follower) {
  const int rate = dec->sample_rate;
  const int64_t block = pass_block_frames(rate);
  const bool sharing = threads > 1;
  std::vector<int16_t> buf(static_cast<std::size_t>(block * dec->channels));
  Meter meter;
  const Status started = meter.start(rate, dec->channels, threads, dec->channel_mask);
  BV_TRY(progress->begin(Stage::Measure, static_cast<int64_t>(dec->duration * rate)));
  bool measuring = started.ok();
  for (;;) {
    Result<int64_t> got = decode_read(dec, buf.data(), block);
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    BV_TRY(spill->append(buf.data(), *got));
    if (follower)
      follower->publish(spill->frames());
    if (sharing) {
      const SharedBlock shared = share_block(buf.data(), *got, dec->channels);
      if (measuring && !meter.push(shared).ok())
        measuring = false;
      if (rider)
        rider->push(shared);
    } else if (measuring && !meter.push(buf.data(), *got).ok()) {
      measuring = false;
    }
    BV_TRY(progress->advance(spill->frames()));
  }
  if (follower)
    follower->end();
  if (rider)
    rider->finish();
  Result<Measurement> m = measuring ? meter.finish() : Result<Measurement>(fail("measure"));
  if (!m.ok() || !m->found)
    return fail("before-measure failed");
  *before = m->stats;
  return progress->end();
}

// Measures the working audio (after denoising), feeding the rider, when
// given, the same blocks and telling the tracker, when given, how far it
// got. Only a cancel fails it; *measured says whether the figures are in.
Status measure_spill(const SpillFile &work, int rate, int channels, LoudnessStats *stats,
                     int threads, Rider *rider, ProgressTracker *progress, bool *measured) {
  *measured = false;
  Meter meter;
  if (!meter.start(rate, channels, threads, work.channel_mask()).ok())
    return {};
  bool measuring = true;
  BV_TRY(each_block(
      work, work.frames(), rate,
      [&](const int16_t *samples, int64_t n) -> Status {
        if (threads <= 1) {
          if (measuring && !meter.push(samples, n).ok())
            measuring = false;
          return {};
        }
        const SharedBlock shared = share_block(samples, n, channels);
        if (rider)
          rider->push(shared);
        if (measuring && !meter.push(shared).ok())
          measuring = false;
        return {};
      },
      progress));
  if (rider)
    rider->finish();
  if (!measuring)
    return {};
  Result<Measurement> m = meter.finish();
  if (m.ok() && m->found) {
    *stats = m->stats;
    *measured = true;
  }
  return {};
}

// Runs the figure pass over the working audio on the calling thread.
Status run_figure_pass(const SpillFile &work, int rate, int channels, const std::string &desc,
                       ProgressTracker *progress, std::string *text) {
  CapturedRun run;
  BV_TRY(run.setup(desc.c_str(), rate, channels, work.channel_mask()));
  BV_TRY(each_block(
      work, work.frames(), rate,
      [&run](const int16_t *samples, int64_t n) { return run.push(samples, n); }, progress));
  BV_TRY(run.finish());
  *text = run.take_text();
  return {};
}

// With several threads, the written stream is measured as it is encoded
// (OutputMeter), so that little is left to do after the encoder's last
// packet.
void tap_output(OutputMeter *om, Writer *writer, int threads) {
  if (threads <= 1)
    return;
  om->start(*writer, threads, pass_block_frames);
  writer->set_packet_tap(om);
}

// The figures of the written file, once it is closed: the output meter's
// when it measured the stream, else read from the file (a format the meter
// does not measure exactly, one thread). Begins the measure-after stage.
Status figures_after(OutputMeter *om, const Writer &writer, const LoudnessStats &mid,
                     ProgressTracker *progress, AfterFigures *after, int threads) {
  const OutputFigures f = threads > 1 ? om->finish() : OutputFigures{};
  if (!f.available)
    return measure_output(writer.written_path().c_str(), mid, progress, after, threads);
  BV_TRY(progress->begin(Stage::MeasureAfter, f.frames));
  *after = {mid.integrated, mid.true_peak, mid.lra};
  if (f.measured)
    *after = {f.stats.integrated, f.stats.true_peak, f.stats.lra};
  return {};
}

// The encoder's rate when it is not the input's.
std::optional<int> encoder_rate_if_other(const Writer &writer, int rate) {
  if (writer.encoder_rate() == rate)
    return std::nullopt;
  return writer.encoder_rate();
}

// True when the options ask only for loudness normalization and the input
// is already within skip_within_lu of the target with its true peak under
// the ceiling. Any other processing asked for runs as usual; so does a
// given gain (a batch's album gain, which keeps the album's balance).
bool skip_within(const EnhanceOptions &opts, const LoudnessStats &before) {
  if (!opts.loudnorm || !opts.skip_within_lu || opts.gain_db || opts.denoise >= 1 ||
      opts.repair_clicks || opts.normalize_peak || std::strcmp(opts.eq, "none") != 0)
    return false;
  return before.integrated > -70 &&
         std::fabs(before.integrated - opts.target_lufs) <= *opts.skip_within_lu &&
         before.true_peak <= opts.true_peak;
}

// The output of a file that needs no processing: a byte copy of the input
// when the output is of the input's container, else the audio encoded with
// no chain. Fills the after figures, the mode and the reason.
Status copy_or_encode(const char *in_path, const char *out_path, const SpillFile &work, int rate,
                      int channels, int threads, const LoudnessStats &before,
                      const WriteExtras &extras, ProgressTracker *progress, EnhanceOutcome *out) {
  char reason[256];
  std::snprintf(reason, sizeof reason, "already at %.2f LUFS, within the tolerance of the target",
                before.integrated);
  out->loudnorm_mode = level_mode_name(LevelMode::Skipped);
  BV_TRY(progress->begin(Stage::SecondPass, work.frames()));
  bool copied = false;
  if (same_container(in_path, out_path)) {
    Result<bool> c = copy_input_over(in_path, out_path);
    if (!c.ok())
      return c.error();
    copied = *c;
  }
  if (copied) {
    BV_TRY(progress->end());
    out->after_lufs = before.integrated;
    out->after_peak = reported_peak(before.true_peak);
    out->lra_after = before.lra;
    out->skipped_reason = std::string(reason) + "; copied";
    out->loudnorm_note = "within the tolerance of the target: copied";
    return {};
  }
  OutputMeter om; // declared before the writer: outlives its writing
  Writer writer;
  BV_TRY(writer.open(out_path, rate, channels, extras));
  tap_output(&om, &writer, threads);
  out->output_sample_rate = encoder_rate_if_other(writer, rate);
  BV_TRY(run_chain(
      "", work, rate, channels,
      [&writer](const int16_t *samples, int64_t n, int) { return writer.write(samples, n); },
      progress));
  BV_TRY(writer.close());
  BV_TRY(progress->end());
  AfterFigures after{before.integrated, before.true_peak, before.lra};
  BV_TRY(figures_after(&om, writer, before, progress, &after, threads));
  BV_TRY(progress->end());
  BV_TRY(writer.commit());
  out->after_lufs = after.integrated;
  out->after_peak = reported_peak(after.true_peak);
  out->lra_after = after.lra;
  out->skipped_reason = std::string(reason) + "; re-encoded for the output's format";
  out->loudnorm_note = "within the tolerance of the target: re-encoded only";
  return {};
}

} // namespace

AfterFigures measure_output(const char *path, const LoudnessStats &mid) {
  AfterFigures after{mid.integrated, mid.true_peak, mid.lra};
  (void)measure_output(path, mid, nullptr, &after);
  return after;
}

Status measure_file(const char *path, ProgressTracker *progress, int threads, LoudnessStats *stats,
                    bool *measured) {
  *measured = false;
  Decoder dec;
  if (!decode_open(&dec, path).ok())
    return {};
  const int64_t block = pass_block_frames(dec.sample_rate);
  std::vector<int16_t> buf(static_cast<std::size_t>(block * dec.channels));
  Meter meter;
  if (!meter.start(dec.sample_rate, dec.channels, threads, dec.channel_mask).ok())
    return {};
  if (progress)
    BV_TRY(
        progress->begin(Stage::MeasureAfter, static_cast<int64_t>(dec.duration * dec.sample_rate)));
  int64_t done = 0;
  for (;;) {
    Result<int64_t> got = decode_read(&dec, buf.data(), block);
    if (!got.ok())
      return {};
    if (*got == 0)
      break;
    if (!meter.push(buf.data(), *got).ok())
      return {};
    done += *got;
    if (progress)
      BV_TRY(progress->advance(done));
  }
  decode_release(&dec);
  Result<Measurement> m = meter.finish();
  if (m.ok() && m->found && !(m->stats.integrated < -900)) {
    *stats = m->stats;
    *measured = true;
  }
  return {};
}

Status measure_output(const char *path, const LoudnessStats &mid, ProgressTracker *progress,
                      AfterFigures *after, int threads) {
  *after = {mid.integrated, mid.true_peak, mid.lra};
  LoudnessStats stats;
  bool measured = false;
  BV_TRY(measure_file(path, progress, threads, &stats, &measured));
  if (measured)
    *after = {stats.integrated, stats.true_peak, stats.lra};
  return {};
}

Result<EnhanceOutcome> enhance_file(const char *in_path, const char *out_path,
                                    const EnhanceOptions &opts, Progress *sink) {
  LibraryCall quiet;
  BV_TRY(check_input_file(in_path));
  BV_TRY(check_target(opts));
  // The figures of the second loudness pass come from loudnorm's own
  // measuring pass (two passes) or from a loudness measurement of what the
  // second pass will be given (one pass): the working audio's measurement
  // itself when no level piece changes it, else a run of its own. A given
  // gain (a batch's album gain) needs only the measurement: its true peak
  // is what the ceiling limits.
  const bool album_gain = opts.loudnorm && opts.gain_db.has_value();
  Decoder dec;
  BV_TRY(decode_open(&dec, in_path));
  const int rate = dec.sample_rate;
  const int channels = dec.channels;
  const uint64_t channel_mask = dec.channel_mask;
  // A layout loudnorm's own meter weighs otherwise is normalized from the
  // call's measurement, and gets one gain where loudnorm would work
  // dynamically.
  const bool layout_ok = loudnorm_meters_layout(channels, channel_mask);
  const bool one_pass = opts.loudness_passes == 1 || album_gain || !layout_ok;
  const double ceiling = opts.true_peak;
  const int threads = opts.threads;
  char level_pieces[kChainSize] = "";
  // Without the peak gain the level pieces do not depend on the measured
  // figures, so they are known before anything is measured.
  if (!opts.normalize_peak)
    build_level_pieces(opts, -999, -999, level_pieces);
  const bool figure_run = opts.loudnorm && !(one_pass && !opts.normalize_peak && !*level_pieces);
  // With several threads the figure pass rides along with the measurement
  // that reads the final working audio (the decode's, or the one after
  // denoising), when its description is known that early.
  const bool riding = threads > 1 && figure_run && !opts.normalize_peak;

  ProgressTracker progress(sink, plan_for(opts, figure_run, riding));
  BV_TRY(progress.begin(Stage::Decode, 0));

  Result<std::string> spill_at = choose_spill_dir(parent_dir(out_path), opts.spill_dir,
                                                  spill_bytes(dec.duration, rate, channels));
  if (!spill_at.ok())
    return spill_at.error();
  const std::string spill_dir = *spill_at;
  // Whether the output can be written, and how, is known before any audio
  // is decoded: a format that cannot hold the input fails the call here.
  Result<OutputPlan> planned = plan_output(out_path, rate, channels, channel_mask);
  if (!planned.ok())
    return planned.error();
  const WriteExtras extras{opts.keep_metadata ? in_path : nullptr, channel_mask};

  // Two passes with several threads: loudnorm's meter rides along, and its
  // whole measuring pass follows the working audio at its own pace, for a
  // second pass that turns out dynamic.
  const bool metering = riding && !one_pass;
  Rider rider;
  if (metering)
    rider.start_meter(level_pieces, rate, channels, channel_mask);
  else if (riding)
    rider.start(figure_pass_description(opts.target_lufs, ceiling, level_pieces, one_pass), rate,
                channels, channel_mask);

  Result<SpillFile> spilled = SpillFile::create(spill_dir, channels, channel_mask);
  if (!spilled.ok())
    return spilled.error();
  SpillFile work = std::move(*spilled);
  // Declared after the working audio: stopped before it goes.
  SpillFollower follower;
  const std::string measuring_pass =
      metering ? figure_pass_description(opts.target_lufs, ceiling, level_pieces, false) : "";
  const bool follow_decode = metering && opts.denoise < 1;
  if (follow_decode)
    follower.start(&work, measuring_pass, rate, channels, channel_mask);

  LoudnessStats before;
  BV_TRY(decode_and_measure(&dec, &work, &before, &progress, threads,
                            riding && opts.denoise < 1 ? &rider : nullptr,
                            follow_decode ? &follower : nullptr));
  // A damaged input, or one whose container only estimates its length, is
  // as long as what decoded.
  const bool damaged = dec.damaged;
  const double duration = damaged || dec.duration_estimated ? dec.decoded_duration : dec.duration;
  decode_release(&dec);

  EnhanceOutcome out;
  out.input_damaged = damaged;
  out.packets_lost = dec.packets_lost;
  out.lra_before = before.lra;
  if (skip_within(opts, before) && !std::getenv("BV_TEST_CHAIN")) {
    BV_TRY(copy_or_encode(in_path, out_path, work, rate, channels, threads, before, extras,
                          &progress, &out));
    out.before_lufs = before.integrated;
    out.before_peak = reported_peak(before.true_peak);
    out.size_bytes = file_size(out_path);
    out.duration_s = duration;
    if (opts.loudness_passes == 1)
      out.loudness_passes = 1;
    return out;
  }

  AppliedList applied;
  LoudnessStats mid = before;
  if (opts.denoise >= 1) {
    BV_TRY(denoise_spill(&work, rate, channels, opts.denoise, spill_dir, &applied, &progress));
    // Only denoised audio differs from what the before figures measured.
    // When the figure pass rides along, this reading is its work and is
    // told as its stage.
    bool measured = false;
    if (riding) {
      BV_TRY(progress.end());
      BV_TRY(progress.begin(Stage::FirstPass, work.frames()));
    }
    if (metering) {
      follower.start_complete(&work, measuring_pass, rate, channels, channel_mask);
    }
    BV_TRY(measure_spill(work, rate, channels, &mid, threads, riding ? &rider : nullptr,
                         riding ? &progress : nullptr, &measured));
    if (!measured)
      return fail("mid-measure failed");
    if (!riding)
      BV_TRY(progress.end());
  }

  LoudnormFirstPass first;
  const bool first_pass = opts.loudnorm != 0;
  int passes = one_pass ? 1 : 2;
  // Whether the first-pass stage was begun here and is still to be ended
  // (loudnorm_measure begins and ends its own).
  bool stage_open = false;
  if (first_pass && !figure_run) {
    BV_TRY(progress.begin(Stage::FirstPass, work.frames()));
    stage_open = true;
    loudnorm_figures_from(mid, &first);
  } else if (riding) {
    if (opts.denoise < 1)
      BV_TRY(progress.begin(Stage::FirstPass, work.frames()));
    stage_open = true;
    BV_TRY(rider.status());
    if (metering)
      BV_TRY(settle_first_pass(rider.text(), &follower, opts, work.frames(), rate, &progress,
                               &first, &applied));
    else
      BV_TRY(read_figure_pass(rider.text(), opts.target_lufs, one_pass, &first, &applied));
  } else if (first_pass) {
    // The first pass measures what the second pass will be given: the audio
    // after the chain's level-changing pieces (EQ preset, peak gain).
    build_level_pieces(opts, before.true_peak, mid.true_peak, level_pieces);
    if (one_pass) {
      BV_TRY(progress.begin(Stage::FirstPass, work.frames()));
      stage_open = true;
      std::string text;
      BV_TRY(run_figure_pass(work, rate, channels,
                             figure_pass_description(opts.target_lufs, ceiling, level_pieces, true),
                             &progress, &text));
      BV_TRY(read_figure_pass(text, opts.target_lufs, true, &first, &applied));
    } else if (threads > 1) {
      // The meter on this thread, the measuring pass beside it.
      follower.start_complete(
          &work, figure_pass_description(opts.target_lufs, ceiling, level_pieces, false), rate,
          channels, channel_mask);
      BV_TRY(progress.begin(Stage::FirstPass, work.frames()));
      stage_open = true;
      Result<std::string> metered =
          loudnorm_meter_text(work, rate, channels, level_pieces, &progress);
      if (!metered.ok())
        return metered.error();
      BV_TRY(settle_first_pass(*metered, &follower, opts, work.frames(), rate, &progress, &first,
                               &applied));
    } else {
      BV_TRY(loudnorm_measure(work, rate, channels, opts.target_lufs, ceiling, &first, &applied,
                              level_pieces, &progress));
    }
  }
  const bool short_input = static_cast<double>(work.frames()) < kDynamicMinSeconds * rate;
  if (first_pass && one_pass && !album_gain) {
    // One pass serves where the second pass normalizes with one gain. Where
    // it would work dynamically, where it lands depends on the offset
    // loudnorm's own measuring pass finds, so that pass runs after all
    // (not on an input too short for the dynamic mode, which gets one gain
    // from these figures).
    if (first.normalizable && !second_pass_is_linear(first, opts.target_lufs, ceiling) &&
        !short_input && layout_ok) {
      passes = 2;
      stage_open = false;
      build_level_pieces(opts, before.true_peak, mid.true_peak, level_pieces);
      BV_TRY(loudnorm_measure(work, rate, channels, opts.target_lufs, ceiling, &first, &applied,
                              level_pieces, &progress));
    } else {
      label_loudnorm(first, &applied);
    }
  }
  if (stage_open)
    BV_TRY(progress.end());

  const SecondPass second =
      plan_second_pass(opts, first_pass ? &first : nullptr, work.frames(), rate, layout_ok);
  if (album_gain && second.mode == LevelMode::Gain)
    applied.add("loudnorm");
  char chain[kChainSize];
  build_chain(opts, before.true_peak, mid.true_peak, first_pass ? &first : nullptr, chain, &applied,
              ChainInput{rate, work.frames(), &second});

  if (const char *test_chain = std::getenv("BV_TEST_CHAIN")) {
    out.test_chain_status = run_test_chain(test_chain, work, rate, channels);
    return out;
  }

  // The file is measured under its temporary name (as it is written, or
  // read back) and put in place last, so a call cancelled at any stage
  // leaves the target as it was.
  OutputMeter om; // declared before the writer: outlives its writing
  Writer writer;
  BV_TRY(writer.open(out_path, rate, channels, extras));
  tap_output(&om, &writer, threads);
  out.output_sample_rate = encoder_rate_if_other(writer, rate);
  BV_TRY(progress.begin(Stage::SecondPass, work.frames()));
  if (threads > 1) {
    // The encoder works on a thread of its own, fed the chain's output
    // through a bounded queue. Declared after the writer, the worker is
    // joined before the writer goes away on every way out.
    BlockWorker encoder;
    encoder.start([&writer](const int16_t *samples, int64_t n) { return writer.write(samples, n); },
                  [] { return Status(); });
    BV_TRY(run_chain(
        chain, work, rate, channels,
        [&encoder](const int16_t *samples, int64_t n, int k) {
          return encoder.push(share_block(samples, n, k));
        },
        &progress));
    BV_TRY(encoder.finish());
  } else {
    BV_TRY(run_chain(
        chain, work, rate, channels,
        [&writer](const int16_t *samples, int64_t n, int) { return writer.write(samples, n); },
        &progress));
  }
  BV_TRY(writer.close());
  BV_TRY(progress.end());
  work = SpillFile();

  AfterFigures after{mid.integrated, mid.true_peak};
  BV_TRY(figures_after(&om, writer, mid, &progress, &after, threads));
  BV_TRY(progress.end());
  BV_TRY(writer.commit());

  out.before_lufs = before.integrated;
  out.after_lufs = after.integrated;
  out.before_peak = reported_peak(before.true_peak);
  out.after_peak = reported_peak(after.true_peak);
  out.size_bytes = file_size(out_path);
  out.duration_s = duration;
  for (int i = 0; i < applied.count; ++i)
    out.applied.emplace_back(applied.labels[i]);
  if (opts.loudness_passes == 1)
    out.loudness_passes = passes;
  out.loudnorm_mode = level_mode_name(second.mode);
  out.loudnorm_note = second.note;
  out.lra_after = after.lra;
  return out;
}

} // namespace bv
