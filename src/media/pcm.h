// Interleaved 32-bit float sample blocks (full scale 1.0; overs kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace bv {

// Frees storage made with malloc/realloc.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// First capacity of a growing block, in sample frames.
inline constexpr int64_t kFirstCapacity = 1048576;

// An owning block of interleaved float samples: `frames()` sample frames of
// `channels()` samples each. Moved between stages, never copied.
class PcmBlock {
public:
  PcmBlock() = default;
  explicit PcmBlock(int channels) : channels_(channels) {}
  PcmBlock(PcmBlock &&other) noexcept;
  PcmBlock &operator=(PcmBlock &&other) noexcept;
  PcmBlock(const PcmBlock &) = delete;
  PcmBlock &operator=(const PcmBlock &) = delete;
  ~PcmBlock() = default;

  int channels() const { return channels_; }
  int64_t frames() const { return frames_; }
  int64_t capacity() const { return capacity_; }
  bool empty() const { return frames_ == 0; }
  float *data() { return samples_.get(); }
  const float *data() const { return samples_.get(); }
  // The first sample of sample frame i.
  float *frame(int64_t i) { return samples_.get() + i * channels_; }

  // Makes room for `more` sample frames beyond frames(): the capacity
  // doubles (first kFirstCapacity frames), or becomes exactly the need when
  // that is larger. Returns false, with the block unchanged, when it cannot
  // grow; *bytes_wanted then holds the size that was asked for.
  bool reserve_more(int64_t more, double *bytes_wanted = nullptr);
  // Counts `n` more frames as filled (after writing them past frames()).
  void commit(int64_t n) { frames_ += n; }
  // Appends n frames; false (block unchanged) when it cannot grow.
  bool append(const float *samples, int64_t n);
  // Keeps the first n frames (n <= frames()).
  void truncate(int64_t n) { frames_ = n < frames_ ? n : frames_; }
  // Releases the storage; the channel count stays.
  void clear();

private:
  std::unique_ptr<float, FreeDeleter> samples_;
  int64_t frames_ = 0;
  int64_t capacity_ = 0;
  int channels_ = 0;
};

} // namespace bv
