// The steps of an enhance call, each over the call's state (call.h).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "analysis/r128_scan.h"
#include "base/debug.h"
#include "base/fs.h"
#include "enhance/call.h"
#include "enhance/overshoot.h"
#include "media/blocks.h"

namespace bv {

void Rider::start_run(const std::string &description, int rate, int channels,
                      uint64_t channel_mask) {
  status_ = graph_.start(description.c_str(), rate, channels, channel_mask);
  running_ = status_.ok();
}

void Rider::start_meter(const char *level_pieces, int rate, int channels, uint64_t channel_mask) {
  metering_ = true;
  status_ = meter_.setup(level_pieces, rate, channels, channel_mask);
  if (status_.ok())
    status_ = meter_worker_.start([this](const float *s, int64_t n) { return meter_.push(s, n); },
                                  [this] { return meter_.finish(); });
  running_ = status_.ok();
}

void Rider::push(const SharedBlock &block) {
  if (running_ && !(metering_ ? meter_worker_.push(block) : graph_.push(block)).ok())
    running_ = false; // the status comes from finish()
}

void Rider::finish() {
  if (status_.ok())
    status_ = metering_ ? meter_worker_.finish() : graph_.finish();
  running_ = false;
}

namespace {

// Threads the output meter's own meter may start, of the write step's:
// the encoder and the output meter take one each, the rest is split.
int output_meter_threads(int threads) { return threads - 2 >= 2 ? threads - 2 : 0; }

// The chain's graph threads: what the encoder and the output meter leave.
int chain_threads(int threads) {
  return threads <= 1 ? 1 : std::max(1, threads - 2 - output_meter_threads(threads) + 1);
}

// A meter over the blocks of one pass, and the riders fed the same blocks.
// With threads the blocks are shared with the meter's own threads;
// without, they are measured on the calling thread.
class PassMeter {
public:
  PassMeter(Call &c, bool with_riders, int threads)
      : c_(c), riders_(with_riders), threads_(threads) {}
  Status start() {
    // The enhance call reports no noise floor.
    const Status st = meter_.start(c_.rate, c_.channels, threads_, c_.channel_mask, false);
    measuring_ = st.ok();
    return st;
  }
  void push(const float *samples, int64_t n) {
    if (!riders_ && threads_ < 2) {
      if (measuring_ && !meter_.push(samples, n).ok())
        measuring_ = false;
      return;
    }
    const SharedBlock shared = share_block(samples, n, c_.channels);
    if (measuring_ && !meter_.push(shared).ok())
      measuring_ = false;
    if (riders_)
      c_.rider.push(shared);
  }
  // Ends the riders and reads the figures; false when none were measured.
  bool finish(LoudnessStats *stats) {
    if (riders_)
      c_.rider.finish();
    if (!measuring_)
      return false;
    Result<Measurement> m = meter_.finish();
    if (!m.ok() || !m->found)
      return false;
    *stats = m->stats;
    return true;
  }

private:
  Call &c_;
  const bool riders_;
  const int threads_;
  Meter meter_;
  bool measuring_ = false;
};

// The loudness of working audio over 0 LUFS measured again, brought down
// (see lift_loud_figures), over the spill.
Status lift_loud_work(Call &c, LoudnessStats *stats) {
  return lift_loud_figures(stats, [&c](const std::string &desc) -> Result<std::string> {
    CapturedRun run;
    BV_TRY(run.setup(desc.c_str(), c.rate, c.channels, c.work.channel_mask()));
    BV_TRY(each_block(
        c.work, c.work.frames(), c.rate,
        [&run](const float *samples, int64_t n) { return run.push(samples, n); }, nullptr));
    BV_TRY(run.finish());
    return run.take_text();
  });
}

// Whether the second pass looks to be dynamic by the figures at hand (the
// library's own meter, not loudnorm's, so only a guess). Where it does,
// the figures wait for loudnorm's measuring pass; where not, loudnorm's
// meter alone most likely gives them, and the measuring pass is left
// until the meter's figures say it is needed.
bool looks_dynamic(const Call &c, const LoudnessStats &figures) {
  LoudnormFirstPass fp;
  loudnorm_figures_from(figures, &fp);
  return plan_second_pass(c.opts, &fp, c.work.frames(), c.rate).mode == LevelMode::Dynamic;
}

// The level pieces as the first pass measures them: after the chain's
// level-changing pieces (EQ preset, peak gain) with the measured peaks.
std::string measured_level_pieces(const Call &c) {
  char pieces[kChainSize] = "";
  build_level_pieces(c.opts, c.before.true_peak, c.mid.true_peak, pieces);
  return pieces;
}

// What loudnorm's measuring pass over the working audio measures.
MeasuringJob measuring_job(const Call &c) {
  return {measured_level_pieces(c), c.opts.target_lufs, c.opts.true_peak};
}

// loudnorm reads measured figures up to 0 LUFS (measured_I,
// measured_thresh), and its meter counts 400 ms blocks up to +5 LUFS; the
// loudness meter's summary reads up to +10 LUFS. Float audio can be louder
// than any of these. Such audio is measured brought down by a gain into
// their range, and its figures are taken back up by that gain: they are
// then the audio's own, louder than loudnorm takes, with normalizable set
// (see headroom_db). Audio within the range is measured as it is. The
// audio is brought down to kLiftedLoudness for its figures, tried at most
// kLiftTries times before they are given up as out of range.

// The figures are louder than loudnorm reads (its meter's reading of the
// loudest audio, or the loudness meter's, may stop short of the audio's).
bool louder_than_range(const LoudnormFirstPass &fp) {
  return !fp.normalizable && std::isfinite(fp.input_i) && std::isfinite(fp.input_thresh) &&
         std::isfinite(fp.input_tp) && (fp.input_i > 0 || fp.input_thresh > 0) && fp.input_tp <= 99;
}

// The lowest integrated loudness (LUFS, as the second pass writes it)
// over the range loudnorm reads.
constexpr double kOverRange = 0.01;

// A gain in dB as a volume piece writes it, read back.
double written_gain(double db) { return std::round(db * 100) / 100; }

// The gain (dB, under 0) that brings audio with these figures, taken back
// up from a measurement brought down, to kLiftedLoudness for loudnorm's
// second pass; 0 for figures loudnorm takes as they are.
double headroom_db(const LoudnormFirstPass &fp) {
  if (!fp.normalizable || normalizable(fp))
    return 0;
  return written_gain(kLiftedLoudness - fp.input_i);
}

// Figures of audio at a gain (dB) as figures of the audio itself.
void figures_at(LoudnormFirstPass *fp, double gain) {
  fp->input_i -= gain;
  fp->input_thresh -= gain;
  fp->input_tp -= gain;
}

// The level pieces as the first pass measures them, then the gain (dB)
// the audio is brought down by (none at 0).
std::string pieces_at(const Call &c, double gain) {
  std::string pieces = measured_level_pieces(c);
  if (gain == 0)
    return pieces;
  char piece[64];
  std::snprintf(piece, sizeof piece, "volume=%.2fdB:precision=double", gain);
  return pieces.empty() ? std::string(piece) : pieces + "," + piece;
}

// Figures measured on the audio brought down by a gain (dB) taken back up
// to the audio's own. Where they read back at 0 LUFS or just under
// (loudnorm's meter reads 400 ms blocks to 0.075 LU), the audio is still
// audio loudnorm's meter found louder than it reads: it is taken at the
// lowest loudness over the range, so that the second pass brings it down
// too (headroom_db).
void take_back_up(LoudnormFirstPass *fp, double gain) {
  if (gain == 0 || !fp->normalizable)
    return;
  figures_at(fp, gain);
  if (normalizable(*fp))
    fp->input_i = kOverRange;
}

// loudnorm's measuring pass over the working audio on the calling thread,
// into the call's figures: brought down first where they are known to be
// louder than loudnorm reads (see headroom_db), or again, lower, where it
// finds them so.
Status measure_here(Call &c) {
  double gain = headroom_db(c.first);
  for (int tries = 1;; ++tries) {
    BV_TRY(loudnorm_measure(c.work, c.rate, c.channels, c.opts.target_lufs, c.opts.true_peak,
                            &c.first, &c.applied, pieces_at(c, gain).c_str(), &c.progress));
    if (tries >= kLiftTries || !louder_than_range(c.first))
      break;
    gain = written_gain(gain + kLiftedLoudness - c.first.input_i);
  }
  take_back_up(&c.first, gain);
  return {};
}

// Starts loudnorm's measuring pass over the complete working audio on the
// follower's thread. It runs beside the work the stage reports, and
// slower, so the share done follows it until the figures are settled
// (only the bar depends on this).
void start_measuring(Call &c) {
  c.follower.start_measuring(&c.work, measuring_job(c), c.rate, c.channels, c.channel_mask, true);
  c.progress.set_pace([&c] { return c.follower.done(); });
}

// Starts the riders the plan rides along with the measurement at this
// point (the measuring pass too, after processing, where the second pass
// looks to be dynamic).
void start_riders(Call &c, bool at_decode) {
  const CallPlan &p = c.plan;
  if (!p.riding() || p.ride_decode != at_decode)
    return;
  if (p.figures == FigureSource::RidingRun) {
    c.rider.start_run(
        figure_pass_description(c.opts.target_lufs, c.opts.true_peak, p.level_pieces.c_str(), true),
        c.rate, c.channels, c.channel_mask);
    return;
  }
  c.rider.start_meter(p.level_pieces.c_str(), c.rate, c.channels, c.channel_mask);
  if (!at_decode && looks_dynamic(c, c.before))
    start_measuring(c);
}

// A first look at the loudness and peak of the input's beginning while it
// decodes, for loudnorm's measuring pass that rides along with the decode:
// where the beginning says one gain to the target would take the true peak
// over the ceiling (so that the second pass is likely dynamic), the
// measuring pass starts following the decode there, and has nearly the
// whole decode to catch up; where not, it is left until the measured
// figures call for it, and a linear second pass never pays for it. Only
// the time a call takes depends on the guess: loudnorm's own figures
// decide.
class FirstLook {
public:
  explicit FirstLook(const Call &c)
      : scan_(c.rate, c.channels, false),
        frames_(
            static_cast<int64_t>(c.rate * std::clamp(c.dec.duration() / 20, kShortest, kLongest))) {
  }

  // Feeds the next decoded block; true once the look has seen enough.
  bool push(const float *samples, int64_t n) {
    scan_.push(samples, n);
    seen_ += n;
    return seen_ >= frames_;
  }
  bool crosses_ceiling(const EnhanceOptions &opts) const {
    const double integrated = scan_.integrated();
    const double peak = 20 * std::log10(std::max(scan_.true_peak(), 1e-10)) + kPeakOver;
    return integrated > -70 && peak + (opts.target_lufs - integrated) > opts.true_peak;
  }

private:
  // The look takes a twentieth of the input, within these bounds
  // (seconds).
  static constexpr double kShortest = 10, kLongest = 30;
  // It reads the sample peak, which costs next to nothing: the true peak
  // of speech and music is seldom more than this above it (dB).
  static constexpr double kPeakOver = 0.5;
  R128Scan scan_;
  int64_t frames_;
  int64_t seen_ = 0;
};

// Starts loudnorm's measuring pass following the decode, from the first
// frame of the working audio, with what is written so far published.
void follow_decode(Call &c) {
  c.follower.start_measuring(&c.work, measuring_job(c), c.rate, c.channels, c.channel_mask, false);
  c.follower.publish(c.work.frames());
}

// True when the options ask only for loudness normalization and the input
// is already within skip_within_lu of the target with its true peak under
// the ceiling. Any other processing asked for runs as usual; so does a
// given gain (a batch's album gain, which keeps the album's balance).
bool skip_within(const EnhanceOptions &opts, const LoudnessStats &before) {
  if (!opts.loudnorm || !opts.skip_within_lu || opts.gain_db || opts.denoise >= 1 ||
      opts.repair_clicks || opts.normalize_peak || std::strcmp(opts.eq, "none") != 0 ||
      opts.trim_silence || opts.dehum != 0 || opts.level_speech > 0)
    return false;
  return before.integrated > -70 &&
         std::fabs(before.integrated - opts.target_lufs) <= *opts.skip_within_lu &&
         before.true_peak <= opts.true_peak;
}

// The two-pass figures from the meter's text: the meter's own where the
// second pass will not be dynamic, else the measuring pass's (with its
// offset), waited for from the follower, which starts it now if the
// figures at hand did not call for it (on one thread, run here). Labels
// "loudnorm" once.
Status settle_first_pass(Call &c, const std::string &metered_text) {
  LoudnormFirstPass metered;
  c.progress.set_pace({});
  BV_TRY(read_metered_figures(metered_text, c.opts.target_lufs, &metered));
  if (plan_second_pass(c.opts, &metered, c.work.frames(), c.rate).mode != LevelMode::Dynamic) {
    c.follower.cancel();
    c.first = metered;
    label_loudnorm(c.first, &c.applied);
    return {};
  }
  // Told as the first-pass stage while it is waited for, so that a cancel
  // is seen. A pass that rode along with the decode is part done, and the
  // decode's share held that part: the stage tells the rest.
  int64_t ahead = 0;
  if (!c.follower.started() && c.plan.figures == FigureSource::Measuring)
    return measure_here(c);
  if (!c.follower.started()) {
    start_measuring(c);
    c.progress.set_pace({});
    BV_TRY(c.progress.begin(Stage::FirstPass, c.work.frames()));
  } else if (c.plan.ride_decode) {
    ahead = c.follower.done();
    if (ahead > 0)
      BV_TRY(c.progress.begin(Stage::FirstPass, c.work.frames() - ahead));
  }
  while (!c.follower.wait_for(100))
    BV_TRY(c.progress.advance(c.follower.done() - ahead));
  std::string text;
  BV_TRY(c.follower.finish(&text));
  return read_figure_pass(text, c.opts.target_lufs, false, &c.first, &c.applied);
}

// A figure run over the working audio on the calling thread.
Status run_figure_pass(Call &c, const std::string &desc, std::string *text) {
  CapturedRun run;
  BV_TRY(run.setup(desc.c_str(), c.rate, c.channels, c.work.channel_mask()));
  BV_TRY(each_block(
      c.work, c.work.frames(), c.rate,
      [&run](const float *samples, int64_t n) { return run.push(samples, n); }, &c.progress));
  BV_TRY(run.finish());
  *text = run.take_text();
  return {};
}

// The figures as the plan's source gives them.
Status first_figures(Call &c) {
  const double target = c.opts.target_lufs, ceiling = c.opts.true_peak;
  switch (c.plan.figures) {
  case FigureSource::None: return {};
  case FigureSource::Measurement: loudnorm_figures_from(c.mid, &c.first); return {};
  case FigureSource::RidingRun:
    BV_TRY(c.rider.status());
    return read_figure_pass(c.rider.text(), target, true, &c.first, &c.applied);
  case FigureSource::RidingMeter:
    BV_TRY(c.rider.status());
    return settle_first_pass(c, c.rider.text());
  case FigureSource::Run: {
    std::string text;
    BV_TRY(run_figure_pass(
        c, figure_pass_description(target, ceiling, measured_level_pieces(c).c_str(), true),
        &text));
    return read_figure_pass(text, target, true, &c.first, &c.applied);
  }
  case FigureSource::SplitMeter:
  case FigureSource::Measuring: {
    // loudnorm's meter on this thread (its meter on a thread of its own
    // where there is one to spare), the measuring pass beside it where the
    // figures at hand say the second pass will be dynamic: loudnorm's
    // figures decide.
    if (looks_dynamic(c, c.mid)) {
      if (c.plan.figures == FigureSource::Measuring)
        return measure_here(c);
      start_measuring(c);
    }
    Result<std::string> metered =
        loudnorm_meter_text(c.work, c.rate, c.channels, measured_level_pieces(c).c_str(),
                            &c.progress, c.plan.figures == FigureSource::SplitMeter);
    if (!metered.ok())
      return metered.error();
    return settle_first_pass(c, *metered);
  }
  }
  return {};
}

} // namespace

namespace {

// What one pass adds to its figures: the offset a dynamic second pass is
// fed (or loudnorm's measuring pass where the figures cannot say), and the
// label.
Status one_pass_figures(Call &c) {
  // Where the second pass works dynamically, it is fed these figures too,
  // with the offset loudnorm's measuring pass would have found estimated
  // from them; the hold step then keeps the written file under the ceiling
  // and, where the ceiling allows, near the target. (An input too short
  // for the dynamic mode gets one gain from these figures.)
  const bool short_input = static_cast<double>(c.work.frames()) < kDynamicMinSeconds * c.rate;
  if (c.first.normalizable &&
      !second_pass_is_linear(c.first, c.opts.target_lufs, c.opts.true_peak) && !short_input &&
      c.plan.layout_ok) {
    if (c.first.input_lra == 0) {
      // The meter gives the loudness range with one decimal, so a range
      // under 0.05 LU reads 0, which loudnorm takes for no figure at all
      // and works dynamically. Its own measuring pass tells whether it may
      // work linearly (steady material usually may).
      c.passes = 2;
      return measure_here(c);
    }
    c.first.target_offset = estimated_offset(c.first, c.opts.target_lufs, c.opts.true_peak);
  }
  label_loudnorm(c.first, &c.applied);
  return {};
}

// Gives the steps ahead the weights of the second pass these figures ask
// for (a guess where they are not loudnorm's own).
void weigh_second_pass(Call &c, const LoudnormFirstPass &figures) {
  c.plan.weigh_for(
      &c.progress,
      plan_second_pass(c.opts, &figures, c.work.frames(), c.rate, c.plan.layout_ok).mode ==
          LevelMode::Dynamic);
}

// The same from the library's own figures.
void weigh_second_pass(Call &c, const LoudnessStats &figures) {
  if (!c.opts.loudnorm)
    return;
  LoudnormFirstPass fp;
  loudnorm_figures_from(figures, &fp);
  weigh_second_pass(c, fp);
}

} // namespace

namespace {

// The figures of the working audio brought down by a gain (dB), as the
// plan's figure source reads them: the loudness meter's (one pass) or
// loudnorm's meter's (two passes).
Status figures_brought_down(Call &c, double gain, LoudnormFirstPass *fp) {
  const double target = c.opts.target_lufs, ceiling = c.opts.true_peak;
  const std::string pieces = pieces_at(c, gain);
  BV_TRY(c.progress.begin(Stage::FirstPass, c.work.frames()));
  if (c.plan.one_pass) {
    std::string text;
    BV_TRY(
        run_figure_pass(c, figure_pass_description(target, ceiling, pieces.c_str(), true), &text));
    BV_TRY(read_figure_pass(text, target, true, fp, nullptr));
  } else {
    const PlannedStep *step = c.plan.step(StepKind::FirstPass);
    const bool own_thread = step && step->threads >= 1;
    Result<std::string> metered =
        loudnorm_meter_text(c.work, c.rate, c.channels, pieces.c_str(), &c.progress, own_thread);
    if (!metered.ok())
      return metered.error();
    BV_TRY(read_metered_figures(*metered, target, fp));
  }
  return c.progress.end();
}

// Figures louder than loudnorm reads (see louder_than_range) measured
// again on the audio brought down to kLiftedLoudness, lower each time
// the reading still stops at the top of the range, and taken back up: the
// call's figures are then the audio's own. Two passes measure the offset
// of a dynamic second pass there too. Figures that stay out of range are
// left as they are (nothing to normalize).
Status measure_louder(Call &c) {
  LoudnormFirstPass fp = c.first;
  double gain = 0;
  for (int tries = 0; tries < kLiftTries && louder_than_range(fp); ++tries) {
    // A reading at the top of the range is under the audio's loudness:
    // the gain brings the audio to kLiftedLoudness at most.
    gain = written_gain(gain + kLiftedLoudness - fp.input_i);
    BV_TRY(figures_brought_down(c, gain, &fp));
  }
  if (!fp.normalizable)
    return {};
  take_back_up(&fp, gain);
  debug_print("loudnorm: figures measured %.2f dB down: %.2f LUFS, %.2f dBTP\n", gain, fp.input_i,
              fp.input_tp);
  c.first = fp;
  if (c.plan.one_pass)
    return {}; // labelled with its offset (one_pass_figures)
  if (plan_second_pass(c.opts, &c.first, c.work.frames(), c.rate, c.plan.layout_ok).mode ==
      LevelMode::Dynamic)
    return measure_here(c);
  label_loudnorm(c.first, &c.applied);
  return {};
}

} // namespace

Status first_pass_step(Call &c) {
  BV_TRY(first_figures(c));
  if (c.opts.loudnorm && !c.plan.album_gain && louder_than_range(c.first))
    BV_TRY(measure_louder(c));
  if (c.plan.one_pass && !c.plan.album_gain)
    BV_TRY(one_pass_figures(c));
  weigh_second_pass(c, c.first);
  return {};
}

Status decode_step(Call &c) {
  const PlannedStep &step = *c.plan.step(StepKind::Decode);
  const bool riders = c.plan.ride_decode;
  start_riders(c, true);
  PassMeter meter(c, riders, riders ? c.plan.meter_threads : step.threads);
  const bool started = meter.start().ok();
  // loudnorm's measuring pass may follow the decode.
  const bool measuring_rides = riders && c.plan.figures == FigureSource::RidingMeter;
  std::optional<FirstLook> look;
  if (measuring_rides)
    look.emplace(c);
  const int64_t block = pass_block_frames(c.rate);
  std::vector<float> buf(static_cast<std::size_t>(block * c.channels));
  for (;;) {
    Result<int64_t> got = c.dec.read(buf.data(), block);
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    BV_TRY(c.work.append(buf.data(), *got));
    if (look && look->push(buf.data(), *got)) {
      const bool crosses = look->crosses_ceiling(c.opts);
      if (crosses)
        follow_decode(c);
      c.plan.weigh_for(&c.progress, crosses);
      look.reset();
    }
    if (c.follower.started())
      c.follower.publish(c.work.frames());
    if (started)
      meter.push(buf.data(), *got);
    BV_TRY(c.progress.advance(c.work.frames()));
  }
  if (c.follower.started())
    c.follower.end();
  if (!meter.finish(&c.before) || !started)
    return fail("before-measure failed");
  BV_TRY(lift_loud_work(c, &c.before));
  // An input shorter than the look, or one whose beginning misled it: the
  // measured figures say whether the measuring pass is wanted.
  if (measuring_rides && !c.follower.started() && looks_dynamic(c, c.before))
    start_measuring(c);
  // A damaged input, or one whose container only estimates its length, is
  // as long as what decoded.
  c.report.input_damaged = c.dec.damaged();
  c.report.packets_lost = c.dec.packets_lost();
  c.duration =
      c.dec.damaged() || c.dec.duration_estimated() ? c.dec.decoded_duration() : c.dec.duration();
  c.dec.close();
  c.mid = c.before;
  c.skipping = skip_within(c.opts, c.before) && !c.hooks.test_chain;
  if (c.skipping)
    c.plan.weigh_for(&c.progress, false);
  else
    weigh_second_pass(c, c.before);
  return {};
}

Status trim_step(Call &c) {
  BV_TRY(c.progress.begin(Stage::Trim, 2 * c.work.frames()));
  TrimSettings settings;
  settings.threshold_lu = c.opts.trim_threshold_lu;
  settings.margin_s = c.opts.trim_margin_s;
  settings.max_pause_s = c.opts.max_pause_s;
  BV_TRY(trim_spill(&c.work, c.rate, settings, c.spill_dir, &c.applied, &c.progress, &c.trim));
  // The source's chapters move with what was cut.
  if (c.trim.removed_s > 0) {
    c.extras.move_frame = [plan = c.trim.plan](int64_t f) { return trimmed_position(plan, f); };
    c.extras.timeline_rate = c.rate;
  }
  return {};
}

Status dehum_step(Call &c) {
  BV_TRY(c.progress.begin(Stage::Dehum, 3 * c.work.frames()));
  return dehum_spill(&c.work, c.rate, c.opts.dehum, &c.applied, &c.progress, &c.dehum);
}

Status level_step(Call &c) {
  BV_TRY(c.progress.begin(Stage::Level, 2 * c.work.frames()));
  return level_speech_spill(&c.work, c.rate, c.channels, c.opts.level_speech, &c.applied,
                            &c.progress, &c.level);
}

Status denoise_step(Call &c) {
  return denoise_spill(&c.work, c.rate, c.channels, c.opts.denoise, c.spill_dir, &c.applied,
                       &c.progress);
}

Status measure_working_step(Call &c) {
  const PlannedStep &step = *c.plan.step(StepKind::MeasureWorking);
  const bool riders = c.plan.riding() && !c.plan.ride_decode;
  start_riders(c, false);
  PassMeter meter(c, riders, riders ? c.plan.meter_threads : step.threads);
  if (!meter.start().ok())
    return fail("mid-measure failed");
  BV_TRY(each_block(
      c.work, c.work.frames(), c.rate,
      [&](const float *samples, int64_t n) -> Status {
        meter.push(samples, n);
        return {};
      },
      &c.progress));
  if (!meter.finish(&c.mid))
    return fail("mid-measure failed");
  BV_TRY(lift_loud_work(c, &c.mid));
  weigh_second_pass(c, c.mid);
  return {};
}

} // namespace bv

namespace bv {

namespace {

// The reason a file within the tolerance of the target was not processed.
std::string within_reason(const LoudnessStats &before) {
  char reason[256];
  std::snprintf(reason, sizeof reason, "already at %.2f LUFS, within the tolerance of the target",
                before.integrated);
  return reason;
}

// How far a true peak may be from the ceiling after a correction: a
// lossless file's scales with its gain, up to rounding; a lossy codec's
// own overshoot moves a little with it.
constexpr double kLosslessMargin = 0.02, kLossyMargin = 0.1;
double hold_margin(const Writer &writer) {
  const EncodedStream *es = writer.encoded_stream();
  const bool lossless =
      es && (std::strcmp(es->format, "wav") == 0 || std::strcmp(es->format, "flac") == 0);
  return lossless ? kLosslessMargin : kLossyMargin;
}

// A new output for c.out_path, measured as it is encoded when there are
// threads for it.
Status open_output(Call &c, int threads) {
  c.output = std::make_unique<CallOutput>(); // an earlier one goes, its temporary too
  c.encoded = false;
  c.at_foreseen_gain = false;
  Writer &writer = c.output->writer;
  BV_TRY(writer.open(c.out_path, c.rate, c.channels, c.extras));
  if (threads > 1) {
    c.output->meter.start(writer, output_meter_threads(threads), pass_block_frames);
    writer.set_packet_tap(&c.output->meter);
  }
  if (writer.encoder_rate() != c.rate)
    c.report.output_sample_rate = writer.encoder_rate();
  return {};
}

Status close_output(Call &c) {
  BV_TRY(c.output->writer.close());
  c.report.clipped_samples = c.output->writer.clipped_samples();
  c.encoded = true;
  return {};
}

// The chain's output into c.rendered at the chain's own pace, then the
// encoder's overshoot foreseen on excerpts of it (see overshoot.h). Where
// it takes the file above the ceiling, the output is left for the hold
// step to encode at a lower gain (c.at_foreseen_gain, c.foreseen_peak), as
// a file encoded now would only be encoded again; otherwise it is encoded
// as it is. With threads the encode starts at once, on a thread of its own
// that follows c.rendered, and is given up when the foreseen peak asks for
// it. The step's share of the bar follows the encode.
Status encode_following(Call &c, const SpillFile &source, const char *chain, int threads,
                        const LoudnormDynamicSettings *dynamic) {
  Writer &writer = c.output->writer;
  const int64_t block = pass_block_frames(c.rate);
  std::vector<float> buf(static_cast<std::size_t>(block * c.channels));
  Watermark written;
  std::atomic<bool> give_up{false};
  std::atomic<int64_t> encoded{0};
  // The step's share follows the encode (the slower of the two, or on one
  // thread the one that comes after), rather than the chain.
  struct PaceScope {
    ProgressTracker &t;
    ~PaceScope() { t.set_pace(nullptr); }
  } pace{c.progress};
  c.progress.set_pace([&encoded] { return encoded.load(std::memory_order_relaxed); });
  Worker encoder; // stopped and joined on every way out
  if (threads > 1)
    BV_TRY(encoder.start(
        [&]() -> Status {
          for (int64_t at = 0;;) {
            const int64_t upto = written.wait_beyond(at);
            if (upto < 0 || give_up || c.progress.stopped())
              return cancelled_error();
            if (upto <= at)
              return {};
            const int64_t n = std::min(block, upto - at);
            BV_TRY(c.rendered.read_written(at, buf.data(), n));
            BV_TRY(writer.write(buf.data(), n));
            at += n;
            encoded.store(at, std::memory_order_relaxed);
          }
        },
        [&written] { written.cancel(); }));
  BV_TRY(run_chain(
      chain, source, c.rate, c.channels,
      [&](const float *samples, int64_t n, int) -> Status {
        // An encoder that stopped before the chain's end failed (or was
        // cancelled): its failure is the call's.
        if (threads > 1 && encoder.wait_for(0))
          BV_TRY(encoder.join());
        BV_TRY(c.rendered.append(samples, n));
        written.publish(c.rendered.frames());
        return {};
      },
      &c.progress, chain_threads(threads), dynamic));
  written.end();
  // On the chain's threads, which are free now: the encode and its meter
  // go on beside it.
  const Result<double> tp =
      excerpt_true_peak(c.rendered, c.rate, c.out_path, c.extras, c.opts.true_peak,
                        chain_threads(threads), &c.progress);
  if (!tp.ok())
    return tp.error();
  debug_print("excerpts: foreseen true peak %.2f dBTP\n", *tp);
  if (*tp > c.opts.true_peak + kCeilingTolerance) {
    give_up = true;
    encoder.stop();
    c.foreseen_peak = *tp;
    c.at_foreseen_gain = true;
    return {};
  }
  if (threads > 1) {
    while (!encoder.wait_for(100))
      BV_TRY(c.progress.advance(c.rendered.frames()));
    BV_TRY(encoder.join());
  } else {
    BV_TRY(each_block(
        c.rendered, c.rendered.frames(), c.rate,
        [&](const float *s, int64_t n) {
          encoded.store(encoded.load() + n);
          return writer.write(s, n);
        },
        &c.progress));
  }
  return close_output(c);
}

// The audio of `source` through the chain into a new output. With
// threads the encoder works on a thread of its own, fed through a bounded
// queue, and the written stream is measured as it is encoded. With `keep`
// the chain's output is also kept in c.rendered, for an encode again at
// another gain; with `foresee` as well, a lossy output is encoded as
// encode_following() does.
Status encode(Call &c, const SpillFile &source, const char *chain, int threads, bool keep,
              const LoudnormDynamicSettings *dynamic = nullptr, bool foresee = false) {
  BV_TRY(open_output(c, threads));
  Writer &writer = c.output->writer;
  if (keep) {
    Result<SpillFile> r = SpillFile::create(c.spill_dir, c.channels, c.channel_mask);
    if (!r.ok())
      return r.error();
    c.rendered = std::move(*r);
    // Not for a device written directly: the excerpts go to a temporary
    // beside the output.
    if (foresee && hold_margin(writer) > kLosslessMargin && !writer.writes_directly())
      return encode_following(c, source, chain, threads, dynamic);
  }
  // Joined before the step returns, on every way out. Once the caller
  // said stop, what is still queued for it is dropped, not encoded.
  BlockWorker encoder;
  if (threads > 1)
    BV_TRY(encoder.start(
        [&writer, &c](const float *s, int64_t n) {
          return c.progress.stopped() ? cancelled_error() : writer.write(s, n);
        },
        [] { return Status(); }));
  BV_TRY(run_chain(
      chain, source, c.rate, c.channels,
      [&](const float *samples, int64_t n, int k) -> Status {
        if (keep)
          BV_TRY(c.rendered.append(samples, n));
        return threads > 1 ? encoder.push(share_block(samples, n, k)) : writer.write(samples, n);
      },
      &c.progress, chain_threads(threads), dynamic));
  if (threads > 1)
    BV_TRY(encoder.finish());
  return close_output(c);
}

// Whether the source's stream is of the encoder's codec the options name
// (the decoder's name of the codec: "mp3" for libmp3lame, "pcm_s16le" and
// the like for pcm).
bool source_codec_is(const std::string &asked, const std::string &source) {
  if (asked == "pcm")
    return source.rfind("pcm_", 0) == 0;
  if (asked == "libmp3lame")
    return source == "mp3";
  if (asked == "libopus" || asked == "libvorbis")
    return source == asked.substr(3);
  return source == asked;
}

// Whether a copy of the source's bytes is what the options ask the output
// to be: a depth, rate, codec or bit rate asked for that is not the
// source's own is written, not copied.
bool copy_is_as_asked(const Call &c) {
  const EnhanceOptions &o = c.opts;
  const int depth = o.bit_depth;
  const bool keeps_depth =
      depth == 0 || (depth == 32 ? c.dec.float_samples() && c.dec.bits() == 32
                                 : !c.dec.float_samples() && c.dec.bits() == depth);
  return keeps_depth && (o.sample_rate == 0 || o.sample_rate == c.rate) &&
         (o.codec.empty() || source_codec_is(o.codec, c.dec.codec_name())) && o.bitrate_kbps == 0;
}

// A file within the tolerance of the target: a byte copy of the input when
// the output is of the input's container and asks nothing else of it, else
// the audio encoded with no chain.
Status write_within(Call &c, int threads) {
  c.report.loudnorm_mode = level_mode_name(LevelMode::Skipped);
  if (copy_is_as_asked(c) && same_container(c.in_path, c.out_path)) {
    Result<bool> copied = copy_input_over(c.in_path, c.out_path);
    if (!copied.ok())
      return copied.error();
    c.copied = *copied;
  }
  if (c.copied) {
    c.after = {c.before.integrated, c.before.true_peak, c.before.lra};
    c.report.skipped_reason = within_reason(c.before) + "; copied";
    c.report.loudnorm_note = "within the tolerance of the target: copied";
    return {};
  }
  c.report.skipped_reason = within_reason(c.before) + "; re-encoded for the output's format";
  c.report.loudnorm_note = "within the tolerance of the target: re-encoded only";
  return encode(c, c.work, "", threads, c.plan.step(StepKind::Hold) != nullptr);
}

} // namespace

Status write_step(Call &c) {
  const int threads = c.plan.step(StepKind::Write)->threads;
  const bool normalizing = c.opts.loudnorm != 0;
  if (!c.skipping)
    c.second = plan_second_pass(c.opts, normalizing ? &c.first : nullptr, c.work.frames(), c.rate,
                                c.plan.layout_ok);
  // Only a dynamic second pass limits at the ceiling, where the encoder's
  // overshoot mostly asks for another encode: the reservation for it goes
  // back to the others otherwise.
  if (c.skipping || c.second.mode != LevelMode::Dynamic)
    c.progress.set_weight(c.plan.progress_step(StepKind::Hold), 0);
  if (c.skipping)
    return write_within(c, threads);
  if (c.plan.album_gain && c.second.mode == LevelMode::Gain)
    c.applied.add("loudnorm");
  // A dynamic second pass is computed by the library, after the chain.
  const bool dynamic = normalizing && c.second.mode == LevelMode::Dynamic;
  // Figures louder than loudnorm reads are those of the audio the pass is
  // given at a gain that brings them into its range.
  LoudnormFirstPass brought = c.first;
  const double headroom = headroom_db(c.first);
  figures_at(&brought, -headroom);
  LoudnormDynamicSettings settings =
      loudnorm_dynamic_settings(c.opts.target_lufs, c.opts.true_peak, brought);
  settings.input_gain_db = headroom;
  // Where no second pass levels after it (loudnorm off, or nothing it
  // could measure, as in an input under 0.4 s), the peak gain puts the true
  // peak of what the pieces ahead of it give at the ceiling.
  double gain_tp = c.mid.true_peak;
  if (c.second.mode == LevelMode::Skipped && c.opts.normalize_peak && !c.hooks.test_chain) {
    Result<double> tp =
        peak_ahead_of_gain(c.opts, c.mid.true_peak, c.work, c.rate, c.channels, &c.progress);
    if (!tp.ok())
      return tp.error();
    gain_tp = *tp;
  }
  char chain[kChainSize];
  build_chain(c.opts, c.before.true_peak, gain_tp, normalizing ? &c.first : nullptr, chain,
              &c.applied, ChainInput{c.rate, c.work.frames(), &c.second, dynamic});
  if (c.hooks.test_chain) {
    c.report.test_chain_status = run_test_chain(c.hooks.test_chain, c.work, c.rate, c.channels);
    c.finished = true;
    return {};
  }
  c.report.loudnorm_mode = level_mode_name(c.second.mode);
  c.report.loudnorm_note = c.second.note;
  const bool hold = c.plan.step(StepKind::Hold) != nullptr;
  BV_TRY(encode(c, c.work, chain, threads, hold, dynamic ? &settings : nullptr,
                dynamic && c.opts.loudness_passes == 1));
  c.work = SpillFile(); // the working audio is no longer needed
  return {};
}

namespace {

// The written file's figures: the output meter's when it measured the
// stream, else read back from the file. The mid figures stand in when it
// has none.
Status measure_written(Call &c, int threads) {
  const LoudnessStats &mid = c.skipping ? c.before : c.mid;
  c.after = {mid.integrated, mid.true_peak, mid.lra};
  const OutputFigures f = threads > 1 ? c.output->meter.finish() : OutputFigures{};
  if (!f.available)
    BV_TRY(measure_output(c.output->writer.written_path().c_str(), mid, &c.progress, &c.after,
                          threads));
  else if (f.measured) {
    LoudnessStats stats = f.stats;
    BV_TRY(lift_loud_file(c.output->writer.written_path().c_str(), &stats));
    c.after = {stats.integrated, stats.true_peak, stats.lra};
  }
  debug_print("written: %.2f LUFS, %.2f dBTP\n", c.after.integrated, c.after.true_peak);
  return {};
}

// How far the written file is to be moved to reach the target (LU; 0
// within the tolerance, or where it is not to be moved). A dynamic second
// pass can land on either side of it. A linear one lands under it where
// the audio lies near the meter's absolute gate (-70 LUFS): its gain
// raises blocks the gate left out of the measured loudness into the
// output's. One that landed over the target is left there: that is a
// target near the gate, where lowering the file drops blocks under the
// gate and takes its loudness further up.
double target_miss(const Call &c) {
  const double miss = c.opts.target_lufs - c.after.integrated;
  if (std::fabs(miss) <= kTargetTolerance)
    return 0;
  if (c.second.mode == LevelMode::Dynamic || (c.second.mode == LevelMode::Linear && miss > 0))
    return miss;
  return 0;
}

// The gain that takes the written file where it should be: under the
// ceiling, and within 0.5 LU of the target where target_miss says so and
// the ceiling allows. 0 when it is there already.
double correction_db(const Call &c, double margin) {
  const double ceiling = c.opts.true_peak;
  const double tp = c.after.true_peak, lufs = c.after.integrated;
  if (!(tp > -900) || !(lufs > -70))
    return 0;
  const double want = target_miss(c);
  if (tp > ceiling + kCeilingTolerance)
    return std::min(want, ceiling - margin - tp);
  // Raising keeps the true peak under the ceiling; a raise the ceiling
  // cuts to a sliver of the miss is not worth an encode.
  if (want <= 0)
    return want;
  const double up = std::min(want, ceiling - margin - tp);
  return up >= std::min(want, kMinRaise) ? up : 0;
}

// The chain that encodes the chain's output again at a gain (dB).
std::string gain_chain(double gain) {
  char chain[96];
  std::snprintf(chain, sizeof chain, "volume=%.2fdB:precision=float", gain);
  return chain;
}

// Where the encoder's overshoot was foreseen above the ceiling: the output
// is encoded once at the gain the hold's correction gives that peak, under
// the ceiling by the lossy margin. (Its loudness is not known before the
// file is measured; the hold then corrects it as after any encode.)
Status encode_foreseen(Call &c, int threads) {
  BV_TRY(c.progress.begin(Stage::MeasureAfter, c.rendered.frames()));
  c.rendered_gain = c.opts.true_peak - kLossyMargin - c.foreseen_peak;
  return encode(c, c.rendered, gain_chain(c.rendered_gain).c_str(), threads, false);
}

// What the note says of a held output: the passes it took, and a target
// the ceiling kept out of reach. missed: a linear second pass landed off
// the target, so the encodes again held the target too.
std::string hold_note(const Call &c, int passes, double gain, bool missed) {
  std::string note;
  char text[200];
  if (passes == 1 && c.rendered_gain != 0) {
    std::snprintf(text, sizeof text,
                  "encoded at %+.2f dB, the encoder's overshoot measured on excerpts first, to "
                  "hold the true-peak ceiling",
                  gain);
    note = text;
  } else if (passes > 1) {
    std::snprintf(
        text, sizeof text, "encoded %d times, %+.2f dB the last time, to hold %s", passes, gain,
        c.second.mode == LevelMode::Dynamic || missed ? "the target and the true-peak ceiling"
                                                      : "the true-peak ceiling");
    note = text;
  }
  if (target_miss(c) != 0) {
    std::snprintf(text, sizeof text, "%sreached %.2f LUFS: the true-peak ceiling allows no more",
                  note.empty() ? "" : "; ", c.after.integrated);
    note += text;
  }
  return note;
}

} // namespace

Status measure_after_step(Call &c) {
  // The file is measured under its temporary name (as it was written, or
  // read back); the driver puts it in place once every step has run. One
  // still to be encoded at a foreseen gain is measured by the hold step,
  // which encodes it.
  if (c.at_foreseen_gain)
    return {};
  return measure_written(c, c.plan.step(StepKind::MeasureAfter)->threads);
}

Status hold_step(Call &c) {
  const int threads = c.plan.step(StepKind::Hold)->threads;
  // An output left to be encoded at a foreseen gain is encoded first, in
  // the share of the bar kept for an encode again.
  if (c.at_foreseen_gain) {
    BV_TRY(encode_foreseen(c, threads));
    BV_TRY(measure_written(c, threads));
  }
  // The written file is encoded again from the chain's output, at a gain
  // that brings it where it should be, at most twice more.
  int passes = 1;
  double gain = c.rendered_gain;
  const bool missed =
      c.second.mode == LevelMode::Linear && c.after.integrated > -70 && target_miss(c) != 0;
  for (; passes < kMaxEncodes; ++passes) {
    const double step = correction_db(c, hold_margin(c.output->writer));
    if (std::fabs(step) < 0.01)
      break;
    gain += step;
    // Told by the frames encoded again (the working audio is gone by now).
    BV_TRY(c.progress.begin(Stage::MeasureAfter, c.rendered.frames()));
    BV_TRY(encode(c, c.rendered, gain_chain(gain).c_str(), threads, false));
    BV_TRY(measure_written(c, threads));
  }
  c.rendered = SpillFile();
  if (passes > 1)
    c.report.ceiling_passes = passes;
  const std::string note = hold_note(c, passes, gain, missed);
  if (!note.empty())
    c.report.loudnorm_note += (c.report.loudnorm_note.empty() ? "" : "; ") + note;
  return {};
}

} // namespace bv
