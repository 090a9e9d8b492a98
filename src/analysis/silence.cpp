/*
 * Plans which stretches of a recording to drop, without touching the audio. plan_trim() reads the
 * spill once through scan_frames(), which yields the programme loudness and a level per 10 ms
 * frame together; the threshold hangs on the loudness of the whole, so the levels are judged only
 * after that pass. The outer edges come first, then cut_long_pauses() works between them.
 * trimmed_position() maps times through the finished plan.
 */
#include "analysis/silence.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/r128_scan.h"

namespace bv {

// The cuts lie apart and inside the kept part, so lengths simply add: 1000 frames, kept 100 to
// 900, cut 300 to 400, gives 100 + 100 + 100 = 300.
int64_t TrimPlan::removed() const {
  int64_t n = keep_from + (frames - keep_to);
  for (const auto &[a, b] : inner_cuts)
    n += b - a;
  return n;
}

int64_t trimmed_position(const TrimPlan &plan, int64_t frame) {
  frame = std::clamp<int64_t>(frame, 0, plan.frames);
  if (frame <= plan.keep_from)
    return 0;
  int64_t pos = std::min(frame, plan.keep_to) - plan.keep_from;
  // Relies on ascending cuts to stop early. With 100 to 900 kept and 300 to 400 cut, frame 350
  // gives 250 - 50 = 200, the same place as frame 300.
  for (const auto &[a, b] : plan.inner_cuts) {
    if (frame <= a)
      break;
    pos -= std::min(frame, b) - a;
  }
  return pos;
}

namespace {

// The energy is summed over channels but divided by frames alone, as the scanner does. Zero energy
// gets -200 in place of minus infinity.
double frame_lufs(double energy, int64_t samples) {
  return energy > 0 ? -0.691 + 10 * std::log10(energy / static_cast<double>(samples)) : -200;
}

// One pass: the programme's loudness and each 10 ms frame's loudness
// (LUFS, the last frame possibly shorter).
Status scan_frames(const SpillFile &audio, int64_t frame_len, bool (*told_continue)(void *),
                   void *ctx, R128Scan *programme, std::vector<double> *level) {
  const int channels = audio.channels();
  const int64_t frames = audio.frames();
  const int64_t block = 16384 - 16384 % frame_len;
  std::vector<float> buf(static_cast<std::size_t>(block * channels));
  double acc = 0;
  int64_t in_frame = 0;
  for (int64_t at = 0; at < frames;) {
    Result<int64_t> got = audio.read(at, buf.data(), std::min(block, frames - at));
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    programme->push(buf.data(), *got);
    // acc and in_frame outlive the block, so a short read does not shift the 10 ms grid.
    for (int64_t i = 0; i < *got; ++i) {
      for (int c = 0; c < channels; ++c) {
        const double x = buf[static_cast<std::size_t>(i * channels + c)];
        acc += x * x;
      }
      if (++in_frame == frame_len) {
        level->push_back(frame_lufs(acc, frame_len));
        acc = 0;
        in_frame = 0;
      }
    }
    at += *got;
    if (told_continue && !told_continue(ctx))
      return cancelled_error();
  }
  if (in_frame > 0)
    level->push_back(frame_lufs(acc, in_frame));
  return {};
}

// Inside the kept part [first, last] (in frames), every pause longer than
// `keep` frames of audio is cut down to `keep`, half of it either side.
void cut_long_pauses(const std::vector<double> &level, double threshold, int64_t first,
                     int64_t last, int64_t frame_len, int64_t keep, TrimPlan *plan) {
  for (int64_t k = first; k <= last;) {
    if (level[k] > threshold) {
      ++k;
      continue;
    }
    int64_t e = k;
    while (e <= last && level[e] <= threshold)
      ++e;
    const int64_t a = k * frame_len, b = e * frame_len; // the pause [a, b)
    // With keep 48000, a pause from 48000 to 144000 is cut from 72000 to 120000. An odd keep
    // leaves its extra frame after the cut.
    if (b - a > keep)
      plan->inner_cuts.emplace_back(a + keep / 2, b - (keep - keep / 2));
    k = e;
  }
}

} // namespace

Result<TrimPlan> plan_trim(const SpillFile &audio, int sample_rate, const TrimSettings &settings,
                           bool (*told_continue)(void *), void *ctx) {
  TrimPlan plan;
  plan.frames = audio.frames();
  // Set before the early returns, so that they hand back a plan that removes nothing.
  plan.keep_to = plan.frames;
  const int64_t frame_len = std::max(1, sample_rate / 100); // 10 ms

  R128Scan programme(sample_rate, audio.channels(), false);
  std::vector<double> level; // LUFS per 10 ms frame
  BV_TRY(scan_frames(audio, frame_len, told_continue, ctx, &programme, &level));

  const double integrated = programme.integrated();
  if (integrated <= -70 || level.empty())
    return plan;
  const double threshold = integrated - settings.threshold_lu;
  const int64_t count = static_cast<int64_t>(level.size());
  int64_t first = -1, last = -1;
  for (int64_t k = 0; k < count; ++k)
    if (level[k] > threshold) {
      if (first < 0)
        first = k;
      last = k;
    }
  // Possible despite a measured loudness, because the levels lack the K-weighting that the
  // threshold's loudness has.
  if (first < 0)
    return plan;
  const int64_t margin = static_cast<int64_t>(std::llround(settings.margin_s * sample_rate));
  plan.keep_from = std::max<int64_t>(0, first * frame_len - margin);
  // The last level may cover a partial frame, so its nominal end can pass the audio's end even
  // without a margin; the minimum holds it in.
  plan.keep_to = std::min(plan.frames, (last + 1) * frame_len + margin);

  if (settings.max_pause_s) {
    const int64_t keep = static_cast<int64_t>(std::llround(*settings.max_pause_s * sample_rate));
    // first and last are both above the threshold, so each pause found lies strictly between them
    // and the margins are not taken for pauses.
    cut_long_pauses(level, threshold, first, last, frame_len, keep, &plan);
  }
  return plan;
}

} // namespace bv
