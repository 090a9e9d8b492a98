/*
 * Grows and moves the sample block: append() has reserve_more() make room, which may relocate the
 * samples, then copies behind the frames already filled.
 */
#include "media/pcm.h"

#include "media/hooks.h"

#include <cstring>
#include <utility>

namespace bv {

// The source ends up empty but keeps its channel count, so it can be filled again.
PcmBlock::PcmBlock(PcmBlock &&other) noexcept
    : samples_(std::move(other.samples_)), frames_(std::exchange(other.frames_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), channels_(other.channels_) {}

PcmBlock &PcmBlock::operator=(PcmBlock &&other) noexcept {
  samples_ = std::move(other.samples_);
  frames_ = std::exchange(other.frames_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  channels_ = other.channels_;
  return *this;
}

bool PcmBlock::reserve_more(int64_t more, double *bytes_wanted) {
  const int64_t need = frames_ + more;
  if (need <= capacity_)
    return true;
  // With 1048576 frames full, 1 more gives a capacity of 2097152, but 3000000 more gives exactly
  // 4048576.
  int64_t cap = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
  if (need > cap)
    cap = need;
  // Computed in double so a huge capacity cannot wrap before the limit check.
  const double bytes = static_cast<double>(cap) * channels_ * static_cast<double>(sizeof(float));
  if (bytes_wanted)
    *bytes_wanted = bytes;
  void *grown = nullptr;
  if (bytes <= static_cast<double>(SIZE_MAX / 2)) {
    // A test may stand in for realloc (media/hooks.h).
    auto grow = current_hooks().block_realloc;
    grown = (grow ? grow : std::realloc)(samples_.get(),
                                         static_cast<std::size_t>(cap) * channels_ * sizeof(float));
  }
  if (!grown)
    return false;
  (void)samples_.release();
  // realloc has already disposed of the old storage, so the old pointer is released above rather
  // than freed again.
  samples_.reset(static_cast<float *>(grown));
  capacity_ = cap;
  return true;
}

bool PcmBlock::append(const float *samples, int64_t n) {
  if (n <= 0)
    return true;
  // Growing may move the storage, so samples must not point into this block.
  if (!reserve_more(n))
    return false;
  std::memcpy(frame(frames_), samples, static_cast<std::size_t>(n) * channels_ * sizeof(float));
  frames_ += n;
  return true;
}

void PcmBlock::clear() {
  samples_.reset();
  frames_ = 0;
  capacity_ = 0;
}

} // namespace bv
