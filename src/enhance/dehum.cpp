/*
 * Takes mains hum out of the working audio in place. The hum search runs first and yields
 * frequencies, which become a cascade of biquad notches; the spill is then read block by block,
 * filtered and written back at the same position. One filter state lives through the whole pass,
 * so blocks must be run in order. With no notches to run, the spill is never written.
 */
#include "enhance/dehum.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "enhance/stages.h"
#include "options/options.h"

namespace bv {

std::vector<NotchCoefficients> notch_filters(const HumFinding &hum, int sample_rate) {
  std::vector<NotchCoefficients> out;
  for (double f : hum.notch_hz) {
    if (f + kNotchWidthHz >= sample_rate / 2.0)
      break;
    // The notch of the audio EQ cookbook, its bandwidth in Hz.
    const double w0 = 2 * std::numbers::pi * f / sample_rate;
    // The cookbook's alpha is sin(w0) / (2 * Q) with Q = f / kNotchWidthHz, so the width stays the
    // same in Hz: Q is 50 at 50 Hz and 150 at 150 Hz.
    const double alpha = std::sin(w0) * kNotchWidthHz / (2 * f);
    const double a0 = 1 + alpha;
    out.push_back(
        {1 / a0, -2 * std::cos(w0) / a0, 1 / a0, -2 * std::cos(w0) / a0, (1 - alpha) / a0});
  }
  return out;
}

void apply_notches(const std::vector<NotchCoefficients> &notches, int channels, float *samples,
                   int64_t frames, NotchState *state) {
  std::vector<double> &z_all = state->z;
  // Zeros are filled in on the first block only; later calls with the same notches and channels
  // find the size unchanged and carry on from the stored values.
  z_all.resize(notches.size() * static_cast<std::size_t>(channels) * 2, 0.0);
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      float &sample = samples[i * channels + c];
      double x = sample;
      for (std::size_t k = 0; k < notches.size(); ++k) {
        const NotchCoefficients &q = notches[k];
        double *z =
            &z_all[(k * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * 2];
        const double y = q.b0 * x + z[0];
        // z[0] takes the old z[1], so it must be updated before z[1] is.
        z[0] = q.b1 * x - q.a1 * y + z[1];
        z[1] = q.b2 * x - q.a2 * y;
        x = y;
      }
      sample = static_cast<float>(x);
    }
}

namespace {

struct Told {
  ProgressTracker *progress;
  int64_t done = 0;
  int64_t frames = 0;
  bool cancelled = false;
};

bool tell(void *p) {
  auto *t = static_cast<Told *>(p);
  // Capped at two passes' worth, where the notching pass takes over: with 20000 frames the calls
  // tell 16384, 32768, then 40000.
  t->done = std::min(t->done + 16384, 2 * t->frames);
  if (t->progress && !t->progress->advance(t->done).ok())
    t->cancelled = true;
  return !t->cancelled;
}

} // namespace

Status dehum_spill(SpillFile *work, int sample_rate, int mode, AppliedList *applied,
                   ProgressTracker *progress, DehumReport *report) {
  DehumReport rep;
  // Cleared first, so an early return leaves no stale figures with the caller.
  if (report)
    *report = rep;
  if (mode == 0 || work->frames() == 0)
    return {};
  const int64_t frames = work->frames();
  Told told{progress, 0, frames};
  Result<HumFinding> hum =
      find_hum(*work, sample_rate, mode == kDehumAuto ? 0 : mode, &tell, &told);
  if (!hum.ok())
    return hum.error();
  rep.finding = *hum;
  rep.found = hum->found;
  rep.hum_hz = hum->found ? hum->hum_hz : 0;
  rep.harmonics = hum->found ? hum->harmonics : 0;
  const std::vector<NotchCoefficients> notches = notch_filters(*hum, sample_rate);
  rep.notches = static_cast<int>(notches.size());
  if (notches.empty()) {
    if (report)
      *report = rep;
    return {};
  }
  const int channels = work->channels();
  NotchState state;
  const int64_t block = pass_block_frames(sample_rate);
  std::vector<float> buf(static_cast<std::size_t>(block * channels));
  for (int64_t at = 0; at < frames;) {
    Result<int64_t> got = work->read(at, buf.data(), std::min(block, frames - at));
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    apply_notches(notches, channels, buf.data(), *got, &state);
    BV_TRY(work->overwrite(at, buf.data(), *got));
    at += *got;
    if (progress)
      BV_TRY(progress->advance(2 * frames + at));
  }
  rep.applied = true;
  if (applied)
    applied->add("dehum");
  if (report)
    *report = rep;
  return {};
}

} // namespace bv
