#include "enhance/driver.h"

#include <cstdlib>
#include <vector>

#include "base/fs.h"
#include "graph/log_capture.h"
#include "enhance/applied.h"
#include "enhance/progress.h"
#include "enhance/stages.h"
#include "media/decoder.h"
#include "media/spill.h"
#include "media/writer.h"

namespace bv {

namespace {

double reported_peak(double tp) { return tp < -900 ? -70.0 : tp; }

// The stages one call runs, weighted roughly by the time each takes.
std::vector<ProgressTracker::Step> plan_for(const EnhanceOptions &opts) {
  std::vector<ProgressTracker::Step> steps = {{Stage::Measure, 1.0}};
  if (opts.denoise >= 1)
    steps.push_back({Stage::Denoise, 3.0});
  if (opts.loudnorm)
    steps.push_back({Stage::FirstPass, 4.0});
  steps.push_back({Stage::SecondPass, 3.0});
  steps.push_back({Stage::MeasureAfter, 1.0});
  return steps;
}

// Decodes the input into a spill file while measuring it.
Status decode_and_measure(Decoder *dec, SpillFile *spill, LoudnessStats *before,
                          ProgressTracker *progress) {
  const int rate = dec->sample_rate;
  const int64_t block = pass_block_frames(rate);
  std::vector<int16_t> buf(static_cast<std::size_t>(block * dec->channels));
  Meter meter;
  const Status started = meter.start(rate, dec->channels);
  BV_TRY(progress->begin(Stage::Measure, static_cast<int64_t>(dec->duration * rate)));
  bool measuring = started.ok();
  for (;;) {
    Result<int64_t> got = decode_read(dec, buf.data(), block);
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    BV_TRY(spill->append(buf.data(), *got));
    if (measuring && !meter.push(buf.data(), *got).ok())
      measuring = false;
    BV_TRY(progress->advance(spill->frames()));
  }
  Result<Measurement> m = measuring ? meter.finish() : Result<Measurement>(fail("measure"));
  if (!m.ok() || !m->found)
    return fail("before-measure failed");
  *before = m->stats;
  return progress->end();
}

// Measures the working audio (after denoising).
Status measure_spill(const SpillFile &work, int rate, int channels, LoudnessStats *stats) {
  Meter meter;
  BV_TRY(meter.start(rate, channels));
  BV_TRY(each_block(work, work.frames(), rate, [&meter](const int16_t *samples, int64_t n) {
    return meter.push(samples, n);
  }));
  Result<Measurement> m = meter.finish();
  if (!m.ok())
    return m.error();
  if (!m->found)
    return fail("measure");
  *stats = m->stats;
  return {};
}

} // namespace

AfterFigures measure_output(const char *path, const LoudnessStats &mid) {
  AfterFigures after{mid.integrated, mid.true_peak};
  (void)measure_output(path, mid, nullptr, &after);
  return after;
}

Status measure_output(const char *path, const LoudnessStats &mid, ProgressTracker *progress,
                      AfterFigures *after) {
  *after = {mid.integrated, mid.true_peak};
  Decoder dec;
  if (!decode_open(&dec, path).ok())
    return {};
  const int64_t block = pass_block_frames(dec.sample_rate);
  std::vector<int16_t> buf(static_cast<std::size_t>(block * dec.channels));
  Meter meter;
  if (!meter.start(dec.sample_rate, dec.channels).ok())
    return {};
  if (progress)
    BV_TRY(progress->begin(Stage::MeasureAfter,
                           static_cast<int64_t>(dec.duration * dec.sample_rate)));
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
  if (m.ok() && m->found && !(m->stats.integrated < -900))
    *after = {m->stats.integrated, m->stats.true_peak};
  return {};
}

Result<EnhanceOutcome> enhance_file(const char *in_path, const char *out_path,
                                    const EnhanceOptions &opts, Progress *sink) {
  LibraryCall quiet;
  if (!is_regular_file(in_path))
    return fail("file not found: %s", in_path);
  ProgressTracker progress(sink, plan_for(opts));
  BV_TRY(progress.begin(Stage::Decode, 0));

  Decoder dec;
  BV_TRY(decode_open(&dec, in_path));
  const int rate = dec.sample_rate;
  const int channels = dec.channels;
  const double duration = dec.duration;
  const std::string spill_dir = parent_dir(out_path);

  Result<SpillFile> spilled = SpillFile::create(spill_dir, channels);
  if (!spilled.ok())
    return spilled.error();
  SpillFile work = std::move(*spilled);

  LoudnessStats before;
  BV_TRY(decode_and_measure(&dec, &work, &before, &progress));
  decode_release(&dec);

  AppliedList applied;
  LoudnessStats mid = before;
  if (opts.denoise >= 1) {
    BV_TRY(denoise_spill(&work, rate, channels, opts.denoise, spill_dir, &applied, &progress));
    // Only denoised audio differs from what the before figures measured.
    if (!measure_spill(work, rate, channels, &mid).ok())
      return fail("mid-measure failed");
    BV_TRY(progress.end());
  }

  LoudnormFirstPass first;
  const bool first_pass = opts.loudnorm != 0;
  if (first_pass) {
    // The first pass measures what the second pass will be given: the audio
    // after the chain's level-changing pieces (EQ preset, peak gain).
    char level_pieces[kChainSize];
    build_level_pieces(opts, before.true_peak, mid.true_peak, level_pieces);
    BV_TRY(loudnorm_measure(work, rate, channels, opts.target_lufs, &first, &applied, level_pieces,
                            &progress));
  }

  char chain[kChainSize];
  build_chain(opts, before.true_peak, mid.true_peak, first_pass ? &first : nullptr, chain,
              &applied);

  EnhanceOutcome out;
  if (const char *test_chain = std::getenv("BV_TEST_CHAIN")) {
    out.test_chain_status = run_test_chain(test_chain, work, rate, channels);
    return out;
  }

  // The file is read back and measured under its temporary name and put in
  // place last, so a call cancelled at any stage leaves the target as it was.
  Writer writer;
  BV_TRY(writer.open(out_path, rate, channels));
  BV_TRY(progress.begin(Stage::SecondPass, work.frames()));
  BV_TRY(run_chain(
      chain, work, rate, channels,
      [&writer](const int16_t *samples, int64_t n, int) { return writer.write(samples, n); },
      &progress));
  BV_TRY(writer.close());
  BV_TRY(progress.end());
  work = SpillFile();

  AfterFigures after{mid.integrated, mid.true_peak};
  BV_TRY(measure_output(writer.written_path().c_str(), mid, &progress, &after));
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
  return out;
}

} // namespace bv
