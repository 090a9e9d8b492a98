// Audio worked through in blocks: the block size every pass over a whole
// recording uses, and reading a spill file block by block.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/progress_tracker.h"
#include "media/spill.h"

namespace bv {

// Sample frames read or decoded at a time: about half a second of audio,
// so that progress is told at least once per second.
int64_t pass_block_frames(int sample_rate);

// Reads the first `frames` sample frames of the spill file in blocks and
// hands each to fn(samples, n); after each block the tracker (when given)
// is told how far the pass got.
Status each_block(const SpillFile &spill, int64_t frames, int sample_rate,
                  const std::function<Status(const float *, int64_t)> &fn,
                  ProgressTracker *progress = nullptr);

} // namespace bv
