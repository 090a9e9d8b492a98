#include "enhance/dehum.h"

#include <algorithm>
#include <cstdio>

#include "enhance/stages.h"
#include "options/options.h"

namespace bv {

std::string dehum_filter_text(const HumFinding &hum, int sample_rate) {
  std::string text;
  for (double f : hum.notch_hz) {
    if (f + kNotchWidthHz >= sample_rate / 2.0)
      break;
    char piece[96];
    std::snprintf(piece, sizeof piece, "%sequalizer=frequency=%.4f:width_type=h:width=%g:gain=%g",
                  text.empty() ? "" : ",", f, kNotchWidthHz, kNotchDepthDb);
    text += piece;
  }
  return text;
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
  t->done = std::min(t->done + 16384, 2 * t->frames);
  if (t->progress && !t->progress->advance(t->done).ok())
    t->cancelled = true;
  return !t->cancelled;
}

} // namespace

Status dehum_spill(SpillFile *work, int sample_rate, int mode, AppliedList *applied,
                   ProgressTracker *progress, DehumReport *report) {
  DehumReport rep;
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
  rep.found = hum->found;
  rep.hum_hz = hum->found ? hum->hum_hz : 0;
  rep.harmonics = hum->found ? hum->harmonics : 0;
  const std::string text = dehum_filter_text(*hum, sample_rate);
  rep.filter = text;
  if (text.empty()) {
    if (report)
      *report = rep;
    return {};
  }
  // The notches have no delay: each block they give back lies at or before
  // the part already read, so it can go back in place.
  int64_t written = 0;
  const PcmSink put_back = [&](const int16_t *samples, int64_t n, int) -> Status {
    n = std::min(n, frames - written);
    if (n <= 0)
      return {};
    BV_TRY(work->overwrite(written, samples, n));
    written += n;
    if (progress)
      BV_TRY(progress->advance(2 * frames + written));
    return {};
  };
  BV_TRY(run_chain(text.c_str(), *work, sample_rate, work->channels(), put_back));
  if (written != frames)
    return fail("filter chain failed: the notches gave %lld of %lld sample frames",
                static_cast<long long>(written), static_cast<long long>(frames));
  rep.applied = true;
  if (applied)
    applied->add("dehum");
  if (report)
    *report = rep;
  return {};
}

} // namespace bv
