/*
 * Decodes a whole file block by block into a meter or a text-capturing graph. measure_file takes
 * the figures in one pass, then hands them to lift_loud_file, which decodes the file afresh for
 * each graph description it is asked to run. Decode and meter failures are not passed on as
 * errors: they give an empty text or leave *measured false, while a failed status from the tracker
 * is returned. measure_output falls back on the mid figures.
 */
#include "analysis/file_meter.h"

#include <vector>

#include "media/blocks.h"
#include "media/decoder.h"

namespace bv {

namespace {

// The captured text of a graph of this description over the decoded file;
// an empty text where the file cannot be decoded or the graph not run.
Result<std::string> file_pass_text(const char *path, const std::string &description) {
  Decoder dec;
  if (!dec.open(path).ok())
    return std::string();
  CapturedRun run;
  if (!run.setup(description.c_str(), dec.sample_rate(), dec.channels(), dec.channel_mask()).ok())
    return std::string();
  const int64_t block = pass_block_frames(dec.sample_rate());
  std::vector<float> buf(static_cast<std::size_t>(block * dec.channels()));
  for (;;) {
    Result<int64_t> got = dec.read(buf.data(), block);
    // A failure midway discards the text so far, so a partial pass is not taken for the whole
    // file.
    if (!got.ok())
      return std::string();
    if (*got == 0)
      break;
    if (!run.push(buf.data(), *got).ok())
      return std::string();
  }
  if (!run.finish().ok())
    return std::string();
  return run.take_text();
}

} // namespace

Status lift_loud_file(const char *path, LoudnessStats *stats) {
  return lift_loud_figures(
      stats, [path](const std::string &description) { return file_pass_text(path, description); });
}

Status measure_file(const char *path, ProgressTracker *progress, int threads, LoudnessStats *stats,
                    bool *measured, bool noise) {
  *measured = false;
  Decoder dec;
  if (!dec.open(path).ok())
    return {};
  const int64_t block = pass_block_frames(dec.sample_rate());
  std::vector<float> buf(static_cast<std::size_t>(block * dec.channels()));
  Meter meter;
  if (!meter.start(dec.sample_rate(), dec.channels(), threads, dec.channel_mask(), noise).ok())
    return {};
  // The total comes from the stated duration, in sample frames like done: 10 s at 48000 Hz gives
  // 480000.
  if (progress)
    BV_TRY(progress->begin(Stage::MeasureAfter,
                           static_cast<int64_t>(dec.duration() * dec.sample_rate())));
  int64_t done = 0;
  for (;;) {
    Result<int64_t> got = dec.read(buf.data(), block);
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
  dec.close();
  Result<Measurement> m = meter.finish();
  // An integrated figure below -900 counts as nothing measured, and *stats then stays as the
  // caller passed it.
  if (m.ok() && m->found && !(m->stats.integrated < -900)) {
    *stats = m->stats;
    *measured = true;
    BV_TRY(lift_loud_file(path, stats));
  }
  return {};
}

AfterFigures measure_output(const char *path, const LoudnessStats &mid) {
  AfterFigures after{mid.integrated, mid.true_peak, mid.lra};
  (void)measure_output(path, mid, nullptr, &after);
  return after;
}

Status measure_output(const char *path, const LoudnessStats &mid, ProgressTracker *progress,
                      AfterFigures *after, int threads) {
  *after = {mid.integrated, mid.true_peak, mid.lra};
  LoudnessStats stats;
  bool measured = false;
  // An early return here leaves the mid figures already stored in *after.
  BV_TRY(measure_file(path, progress, threads, &stats, &measured, false));
  if (measured)
    *after = {stats.integrated, stats.true_peak, stats.lra};
  return {};
}

} // namespace bv
