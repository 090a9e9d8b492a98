/*
 * Plans which stretches of a spill to keep, copies them in order to a second spill, and moves that
 * over the first only once the last copy has succeeded. An empty plan returns early, with the
 * report filled in and the spill untouched. Progress covers twice the input's frames: planning
 * reports the first half and copying goes on from there.
 */
#include "enhance/trim.h"

#include <algorithm>
#include <vector>

namespace bv {
namespace {

struct Told {
  ProgressTracker *progress;
  int64_t done = 0;
  int64_t frames = 0;
};

// Counts 16384 frames per call, capped at the total: 40000 frames give 16384, 32768, then 40000. A
// failed advance returns false.
bool tell(void *p) {
  auto *t = static_cast<Told *>(p);
  t->done = std::min(t->done + 16384, t->frames);
  return !t->progress || t->progress->advance(t->done).ok();
}

} // namespace

Status trim_spill(SpillFile *work, int sample_rate, const TrimSettings &settings,
                  const std::string &spill_dir, AppliedList *applied, ProgressTracker *progress,
                  TrimReport *report) {
  const int64_t frames = work->frames();
  Told told{progress, 0, frames};
  Result<TrimPlan> plan = plan_trim(*work, sample_rate, settings, &tell, &told);
  if (!plan.ok())
    return plan.error();
  TrimReport rep;
  rep.plan = *plan;
  const double rate = sample_rate;
  rep.start_s = static_cast<double>(plan->keep_from) / rate;
  rep.end_s = static_cast<double>(frames - plan->keep_to) / rate;
  for (const auto &[a, b] : plan->inner_cuts)
    rep.inner_s += static_cast<double>(b - a) / rate;
  rep.removed_s = static_cast<double>(plan->removed()) / rate;
  if (plan->empty()) {
    if (report)
      *report = rep;
    return {};
  }

  Result<SpillFile> out = SpillFile::create(spill_dir, work->channels(), work->channel_mask());
  if (!out.ok())
    return out.error();
  // The kept stretches, in order.
  std::vector<std::pair<int64_t, int64_t>> keep;
  int64_t from = plan->keep_from;
  // Turns cuts into kept stretches: keeping 100 to 900 with a cut from 300 to 500 gives [100, 300)
  // and [500, 900). This relies on cuts that are in order and don't overlap.
  for (const auto &[a, b] : plan->inner_cuts) {
    keep.emplace_back(from, a);
    from = b;
  }
  keep.emplace_back(from, plan->keep_to);
  const int64_t block = 16384;
  std::vector<float> buf(static_cast<std::size_t>(block * work->channels()));
  int64_t copied = 0;
  for (const auto &[a, b] : keep) {
    for (int64_t at = a; at < b;) {
      Result<int64_t> got = work->read(at, buf.data(), std::min(block, b - at));
      if (!got.ok())
        return got.error();
      // With zero frames read, the position would never move and the loop would not end.
      if (*got == 0)
        return fail("spill file ended early");
      BV_TRY(out->append(buf.data(), *got));
      at += *got;
      copied += *got;
      if (progress)
        BV_TRY(progress->advance(frames + copied));
    }
  }
  *work = std::move(*out);
  if (applied)
    applied->add("trim_silence");
  if (report)
    *report = rep;
  return {};
}

} // namespace bv
