/*
 * Walks a spill file front to back through one reused buffer, stopping at the first error from
 * read, callback or tracker.
 */
#include "media/blocks.h"

#include <algorithm>
#include <vector>

namespace bv {

int64_t pass_block_frames(int sample_rate) {
  // Above 32768 Hz the cap wins: 48000 / 2 = 24000 becomes 16384, about a third of a second.
  return std::clamp<int64_t>(sample_rate / 2, 1024, 16384);
}

Status each_block(const SpillFile &spill, int64_t frames, int sample_rate,
                  const std::function<Status(const float *, int64_t)> &fn,
                  ProgressTracker *progress) {
  const int64_t block = pass_block_frames(sample_rate);
  const int64_t end = std::min(frames, spill.frames());
  std::vector<float> buf(static_cast<std::size_t>(block * spill.channels()));
  for (int64_t at = 0; at < end;) {
    Result<int64_t> got = spill.read(at, buf.data(), std::min(block, end - at));
    if (!got.ok())
      return got.error();
    // Without this exit an empty read would leave `at` unchanged and loop forever; the pass still
    // returns success.
    if (*got == 0)
      break;
    BV_TRY(fn(buf.data(), *got));
    at += *got;
    if (progress)
      BV_TRY(progress->advance(at));
  }
  return {};
}

} // namespace bv
