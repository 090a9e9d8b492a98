// Two-pass loudness normalization: the first pass measures with loudnorm and
// reads its JSON summary out of the captured log; the second pass is the
// last piece of the correction chain.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "base/debug.h"
#include "base/json.h"
#include "enhance/first_pass.h"
#include "enhance/stages.h"
#include "graph/graph.h"

namespace bv {
namespace {

// A figure or a gain as the chain writes it, with two decimals, read back
// (as loudnorm and volume read it); the target with one.
double written_figure(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", v);
  return std::strtod(text, nullptr);
}

double written_target(double target) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", target);
  return std::strtod(text, nullptr);
}

// True when v, as the second pass writes it, lies within the range
// loudnorm accepts for the option it fills.
bool accepted(double v, double lo, double hi) {
  if (!std::isfinite(v))
    return false;
  const double written = written_figure(v);
  return written >= lo && written <= hi;
}

void write_debug_log(const std::string &text) {
  std::FILE *f = std::fopen("bv_lnorm_log.txt", "wb");
  if (!f)
    return;
  std::fwrite(text.data(), 1, text.size(), f); // a debug file: a short write is not reported
  std::fclose(f);
}

// The figures are in place: label them.
void label_figures(const LoudnormFirstPass &fp, AppliedList *applied) {
  if (!fp.normalizable) {
    debug_print("loudnorm: first-pass figures leave nothing to normalize\n");
    return;
  }
  if (applied)
    applied->add("loudnorm");
}

// Reads the figures a finished first pass captured.
Status read_first_pass(const std::string &text, double target, LoudnormFirstPass *fp,
                       AppliedList *applied) {
  if (debug_enabled())
    write_debug_log(text);
  BV_TRY(parse_loudnorm_json(text.c_str(), target, fp));
  label_figures(*fp, applied);
  return {};
}

} // namespace

bool normalizable(const LoudnormFirstPass &fp) {
  return accepted(fp.input_i, -99, 0) && accepted(fp.input_tp, -99, 99) &&
         accepted(fp.input_lra, 0, 99) && accepted(fp.input_thresh, -99, 0) &&
         accepted(fp.target_offset, -99, 99);
}

Status read_metered_figures(const std::string &text, double target, LoudnormFirstPass *fp) {
  BV_TRY(parse_loudnorm_json(text.c_str(), target, fp));
  // The meter's own offset is that of its linear mode: not a figure.
  fp->target_offset = 0;
  fp->normalizable = normalizable(*fp);
  return {};
}

std::string figure_pass_description(double target, double ceiling, const char *level_pieces,
                                    bool one_pass) {
  char pass[512];
  if (one_pass)
    std::snprintf(pass, sizeof pass, "ebur128=peak=true:framelog=verbose");
  else
    loudnorm_first_pass_text(target, ceiling, pass, sizeof pass);
  if (level_pieces && *level_pieces)
    return std::string(level_pieces) + "," + pass;
  return pass;
}

Status read_figure_pass(const std::string &text, double target, bool one_pass,
                        LoudnormFirstPass *fp, AppliedList *applied) {
  if (!one_pass)
    return read_first_pass(text, target, fp, applied);
  LoudnessStats stats;
  if (parse_measurement(text.c_str(), text.size(), &stats) != 0)
    return fail("loudness measurement failed");
  loudnorm_figures_from(stats, fp);
  (void)applied; // labelled once the figures are kept (label_loudnorm)
  return {};
}

void loudnorm_figures_from(const LoudnessStats &stats, LoudnormFirstPass *fp) {
  LoudnormFirstPass got;
  got.input_i = stats.integrated;
  got.input_tp = stats.true_peak;
  got.input_lra = stats.lra;
  got.input_thresh = stats.threshold;
  got.target_offset = 0;
  // ebur128 reports -70 LUFS where no block passed its gates (silence);
  // loudnorm's own pass finds such audio not normalizable. The gating
  // threshold lies 10 LU under the integrated loudness, so audio between
  // -70 and -60 LUFS has one under -70, which loudnorm accepts as it does
  // from its own pass.
  got.normalizable = normalizable(got) && got.input_i > -70;
  *fp = got;
}

double loudnorm_linear_factor(const LoudnormFirstPass &fp, double target) {
  const double offset = written_target(target) - written_figure(fp.input_i);
  return std::pow(10., offset / 20.);
}

bool second_pass_is_linear(const LoudnormFirstPass &fp, double target, double ceiling) {
  const double i = written_figure(fp.input_i), tp = written_figure(fp.input_tp),
               lra = written_figure(fp.input_lra), thresh = written_figure(fp.input_thresh);
  const double offset = written_target(target) - i;
  char c[32];
  std::snprintf(c, sizeof c, "%g", ceiling); // as the chain writes the ceiling
  return tp != 99 && thresh != -70 && lra != 0 && i != 0 &&
         tp + offset <= std::strtod(c, nullptr) && lra <= kSecondPassLra;
}

double estimated_offset(const LoudnormFirstPass &fp, double target, double ceiling) {
  // The dynamic mode aims every 3-second window that lies within half the
  // loudness range of the running integrated loudness at target minus that
  // loudness: in effect one gain to the target. Its true-peak limiter then
  // holds the peaks that gain takes over the ceiling, and the loudness the
  // limiter takes away is what the measuring pass's offset gives back (the
  // target minus where that pass's own output landed). The loss grows with
  // the excess e (dB) of the true peak over the ceiling under one gain to
  // the target: e^2 / (e + 3.5) follows the measuring pass's offsets on
  // quiet speech within 0.2 dB for excesses up to 7 dB
  // (bench/onepass_dynamic_offset.sh). The output moves by a third of an
  // error in it, or less: the limiter takes most of it back.
  if (!std::isfinite(fp.input_tp) || !std::isfinite(fp.input_i) || fp.input_tp >= 99)
    return 0;
  const double excess = fp.input_tp + (target - fp.input_i) - ceiling;
  if (!(excess > 0))
    return 0;
  return std::min(excess * excess / (excess + 3.5), 99.0);
}

void label_loudnorm(const LoudnormFirstPass &fp, AppliedList *applied) {
  label_figures(fp, applied);
}

void loudnorm_first_pass_text(double target, double ceiling, char *buf, std::size_t size) {
  std::snprintf(buf, size, "loudnorm=I=%.1f:TP=%g:LRA=11:print_format=json", target, ceiling);
}

void loudnorm_second_pass_text(double target, double ceiling, const LoudnormFirstPass &fp,
                               char *buf, std::size_t size) {
  std::snprintf(buf, size,
                "loudnorm=I=%.1f:TP=%g:LRA=11:measured_I=%.2f:measured_TP=%.2f:measured_LRA=%.2f:"
                "measured_thresh=%.2f:offset=%.2f:linear=true:dual_mono=false",
                target, ceiling, fp.input_i, fp.input_tp, fp.input_lra, fp.input_thresh,
                fp.target_offset);
}

LoudnormDynamicSettings loudnorm_measuring_settings(double target, double ceiling) {
  // The figures as loudnorm reads them from loudnorm_first_pass_text.
  char tp[32];
  std::snprintf(tp, sizeof tp, "%g", ceiling);
  LoudnormDynamicSettings s;
  s.target_i = written_target(target);
  s.target_lra = kSecondPassLra;
  s.target_tp = std::strtod(tp, nullptr);
  return s;
}

LoudnormDynamicSettings loudnorm_dynamic_settings(double target, double ceiling,
                                                  const LoudnormFirstPass &fp) {
  // The figures as loudnorm reads them back from loudnorm_second_pass_text.
  LoudnormDynamicSettings s = loudnorm_measuring_settings(target, ceiling);
  s.measured_i = written_figure(fp.input_i);
  s.measured_thresh = written_figure(fp.input_thresh);
  s.offset = written_figure(fp.target_offset);
  return s;
}

namespace {

// A member of loudnorm's summary: it prints its figures as strings
// ("-20.50", "-inf"); a number is read as it is.
bool member_number(yyjson_val *obj, const char *key, double *out) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  if (yyjson_is_str(v)) {
    *out = std::strtod(yyjson_get_str(v), nullptr);
    return true;
  }
  if (yyjson_is_num(v)) {
    *out = yyjson_get_num(v);
    return true;
  }
  return false;
}

} // namespace

Status parse_loudnorm_json(const char *text, double target, LoudnormFirstPass *fp) {
  // The summary is the first JSON object in the captured text; log lines
  // may follow it.
  const char *json = text ? std::strchr(text, '{') : nullptr;
  if (!json)
    return fail("loudnorm did not print JSON");
  JsonDoc doc(yyjson_read_opts(const_cast<char *>(json), std::strlen(json),
                               YYJSON_READ_STOP_WHEN_DONE | YYJSON_READ_ALLOW_INF_AND_NAN, nullptr,
                               nullptr));
  yyjson_val *obj = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(obj))
    return fail("loudnorm did not print JSON");
  LoudnormFirstPass got;
  if (!member_number(obj, "input_i", &got.input_i) ||
      !member_number(obj, "input_tp", &got.input_tp) ||
      !member_number(obj, "input_lra", &got.input_lra) ||
      !member_number(obj, "input_thresh", &got.input_thresh))
    return fail("loudnorm JSON missing fields");
  if (!member_number(obj, "target_offset", &got.target_offset))
    got.target_offset = target - got.input_i;
  got.normalizable = normalizable(got);
  *fp = got;
  return {};
}

Status loudnorm_measure(const SpillFile &work, int sample_rate, int channels, double target,
                        double ceiling, LoudnormFirstPass *fp, AppliedList *applied,
                        const char *level_pieces, ProgressTracker *progress) {
  if (progress)
    BV_TRY(progress->begin(Stage::FirstPass, work.frames()));
  MeasuringPass run;
  BV_TRY(run.setup(level_pieces, sample_rate, channels, work.channel_mask(), target, ceiling));
  BV_TRY(each_block(
      work, work.frames(), sample_rate,
      [&run](const float *samples, int64_t n) { return run.push(samples, n); }, progress));
  BV_TRY(run.finish());
  BV_TRY(read_first_pass(run.text(), target, fp, applied));
  if (progress)
    BV_TRY(progress->end());
  return {};
}

Status loudnorm_measure(const PcmBlock &work, int sample_rate, int channels, double target,
                        double ceiling, LoudnormFirstPass *fp, AppliedList *applied,
                        const char *level_pieces) {
  MeasuringPass run;
  BV_TRY(run.setup(level_pieces, sample_rate, channels, 0, target, ceiling));
  BV_TRY(run.push(work.data(), work.frames()));
  BV_TRY(run.finish());
  return read_first_pass(run.text(), target, fp, applied);
}

Status check_target(const EnhanceOptions &opts) {
  if (!opts.loudnorm)
    return {};
  if (!opts.target_is_number)
    return fail(ErrorKind::InvalidOptions,
                "target_lufs must be a number: loudness normalization reaches %.0f to %.0f LUFS",
                kLoudnormMinTarget, kLoudnormMaxTarget);
  if (!(opts.target_lufs >= kLoudnormMinTarget && opts.target_lufs <= kLoudnormMaxTarget))
    return fail(ErrorKind::InvalidOptions,
                "target_lufs %g is out of range: loudness normalization reaches %.0f to %.0f "
                "LUFS",
                opts.target_lufs == std::clamp(opts.target_lufs_given, -70.0, 0.0)
                    ? opts.target_lufs_given
                    : opts.target_lufs,
                kLoudnormMinTarget, kLoudnormMaxTarget);
  return {};
}

const char *level_mode_name(LevelMode mode) {
  switch (mode) {
  case LevelMode::Linear: return "linear";
  case LevelMode::Dynamic: return "dynamic";
  case LevelMode::Gain: return "gain";
  case LevelMode::Skipped: break;
  }
  return "skipped";
}

namespace {

// The gain that brings the true peak to the ceiling, rounded down to the
// hundredth of a dB the volume piece is written with.
double ceiling_gain(double true_peak, double ceiling) {
  return std::floor((ceiling - true_peak) * 100.0) / 100.0;
}

} // namespace

bool loudnorm_meters_layout(int channels, uint64_t channel_mask) {
  if (channels <= 2)
    return true;
  // loudnorm's weights by channel index (0 = left out).
  double theirs[8] = {1, 1, 1, 0, 1.41, 1.41, 0, 0};
  if (channels == 4) {
    theirs[2] = 1.41;
    theirs[3] = 1.41;
  } else if (channels == 5) {
    theirs[3] = 1.41;
  }
  uint64_t mask = graph_layout_mask(channel_mask, channels);
  if (mask == 0) {
    AVChannelLayout fallback;
    av_channel_layout_default(&fallback, channels);
    mask = fallback.order == AV_CHANNEL_ORDER_NATIVE ? fallback.u.mask : 0;
    av_channel_layout_uninit(&fallback);
  }
  // ebur128's: LFE left out, side and back channels weighed as surrounds.
  constexpr uint64_t kSurround = AV_CH_BACK_LEFT | AV_CH_BACK_CENTER | AV_CH_BACK_RIGHT |
                                 AV_CH_TOP_BACK_LEFT | AV_CH_TOP_BACK_CENTER |
                                 AV_CH_TOP_BACK_RIGHT | AV_CH_SIDE_LEFT | AV_CH_SIDE_RIGHT |
                                 AV_CH_SURROUND_DIRECT_LEFT | AV_CH_SURROUND_DIRECT_RIGHT;
  int index = 0;
  for (int bit = 0; bit < 64 && index < channels; ++bit) {
    const uint64_t ch = uint64_t{1} << bit;
    if (!(mask & ch))
      continue;
    const double ours = (ch & (AV_CH_LOW_FREQUENCY | AV_CH_LOW_FREQUENCY_2)) ? 0
                        : (ch & kSurround)                                   ? 1.41
                                                                             : 1;
    if (ours != theirs[index])
      return false;
    ++index;
  }
  return index == channels;
}

SecondPass plan_second_pass(const EnhanceOptions &opts, const LoudnormFirstPass *fp, int64_t frames,
                            int sample_rate, bool dynamic_ok) {
  SecondPass sp;
  char note[192];
  if (!opts.loudnorm) {
    sp.note = "loudnorm off";
    return sp;
  }
  const double seconds = sample_rate > 0 ? static_cast<double>(frames) / sample_rate : 0.0;
  const double ceiling = opts.true_peak;
  const bool peak_known = fp && std::isfinite(fp->input_tp) && fp->input_tp > -99;
  if (opts.gain_db) {
    if (!peak_known) {
      sp.note = "digital silence: no gain applied";
      return sp;
    }
    sp.mode = LevelMode::Gain;
    sp.gain_db = written_figure(*opts.gain_db);
    const double room = ceiling_gain(fp->input_tp, ceiling);
    if (sp.gain_db > room) {
      std::snprintf(note, sizeof note,
                    "album gain %.2f dB limited to %.2f dB by the true-peak ceiling (%g dBTP)",
                    sp.gain_db, room, ceiling);
      sp.gain_db = room;
      sp.note = note;
    }
    return sp;
  }
  if (!fp || !fp->normalizable) {
    if (!peak_known)
      sp.note = "digital silence: nothing to normalize";
    else if (seconds < kMeasurableSeconds)
      sp.note = "input under 0.4 s: no loudness to measure";
    else
      sp.note = "no measurable loudness: nothing to normalize";
    return sp;
  }
  if (second_pass_is_linear(*fp, opts.target_lufs, ceiling)) {
    sp.mode = LevelMode::Linear;
    return sp;
  }
  if (seconds < kDynamicMinSeconds || !dynamic_ok) {
    // Too short for loudnorm's dynamic window, or of a layout its meter
    // weighs otherwise: one gain to the target, as far as the ceiling
    // allows.
    char why[64];
    if (seconds < kDynamicMinSeconds)
      std::snprintf(why, sizeof why, "input under %.0f s", kDynamicMinSeconds);
    else
      std::snprintf(why, sizeof why, "channel layout loudnorm does not weigh");
    sp.mode = LevelMode::Gain;
    const double to_target = written_figure(opts.target_lufs - fp->input_i);
    const double room = ceiling_gain(fp->input_tp, ceiling);
    sp.gain_db = to_target;
    if (to_target > room) {
      sp.gain_db = room;
      std::snprintf(note, sizeof note,
                    "%s: one gain of %.2f dB, limited by the true-peak ceiling (%g dBTP) from "
                    "%.2f dB",
                    why, room, ceiling, to_target);
    } else {
      std::snprintf(note, sizeof note, "%s: one gain of %.2f dB to the target", why, to_target);
    }
    sp.note = note;
    return sp;
  }
  sp.mode = LevelMode::Dynamic;
  const double offset = opts.target_lufs - fp->input_i;
  if (fp->input_lra == 0 || fp->input_thresh <= -70 || fp->input_tp >= 99)
    sp.note = "loudness figures incomplete: dynamic processing";
  else if (fp->input_tp + offset > ceiling)
    std::snprintf(note, sizeof note,
                  "one gain to the target would put the true peak at %.2f dBTP, above the "
                  "ceiling (%g dBTP): dynamic processing",
                  fp->input_tp + offset, ceiling);
  else
    std::snprintf(note, sizeof note, "loudness range %.2f LU above %.0f LU: dynamic processing",
                  fp->input_lra, kSecondPassLra);
  if (sp.note.empty())
    sp.note = note;
  return sp;
}

} // namespace bv
