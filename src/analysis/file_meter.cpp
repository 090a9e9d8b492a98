#include "analysis/file_meter.h"

#include <vector>

#include "media/blocks.h"
#include "media/decoder.h"

namespace bv {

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
  if (m.ok() && m->found && !(m->stats.integrated < -900)) {
    *stats = m->stats;
    *measured = true;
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
  BV_TRY(measure_file(path, progress, threads, &stats, &measured, false));
  if (measured)
    *after = {stats.integrated, stats.true_peak, stats.lra};
  return {};
}

} // namespace bv
