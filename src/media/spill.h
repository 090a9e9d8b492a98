// A spill file: interleaved float samples kept on disk between the passes
// of one call, so that a long recording never has to fit in memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace bv {

// An anonymous file (it has no name from the moment it is made, so it goes
// away on every path out of the call, a crash included), made in the
// directory given or, when that is empty or cannot hold one, in $TMPDIR or
// /tmp.
class SpillFile {
public:
  SpillFile() = default;
  ~SpillFile();
  SpillFile(SpillFile &&other) noexcept;
  SpillFile &operator=(SpillFile &&other) noexcept;
  SpillFile(const SpillFile &) = delete;
  SpillFile &operator=(const SpillFile &) = delete;

  // channel_mask is the audio's channel layout (AV_CH_* bits, 0 for the
  // default layout of the count), kept for the graphs that read the file.
  static Result<SpillFile> create(const std::string &near_dir, int channels,
                                  uint64_t channel_mask = 0);

  int channels() const { return channels_; }
  uint64_t channel_mask() const { return channel_mask_; }
  int64_t frames() const { return frames_; }

  // Appends n sample frames at the end.
  Status append(const float *samples, int64_t n);
  // Reads up to n sample frames starting at frame `at`; returns how many.
  Result<int64_t> read(int64_t at, float *dst, int64_t n) const;
  // Reads exactly n sample frames starting at frame `at`, which the caller
  // knows are written: for a reader on another thread while frames are
  // still being appended (frames() belongs to the appending thread).
  Status read_written(int64_t at, float *dst, int64_t n) const;
  // Overwrites n sample frames starting at frame `at` (within frames()).
  Status overwrite(int64_t at, const float *samples, int64_t n);
  // Forgets the frames past n (n <= frames()).
  Status truncate(int64_t n);

private:
  int fd_ = -1;
  int channels_ = 0;
  uint64_t channel_mask_ = 0;
  int64_t frames_ = 0;
};

// The bytes a spill of the audio needs: seconds x rate x channels x 4, times
// the copies of it that exist at once (0 when the length is not known).
int64_t spill_bytes(double seconds, int rate, int channels, double copies = 1.0);

// The folder a spill of `bytes` goes in, chosen before any audio is
// decoded: near_dir (the destination's folder) when its file system has
// that much free, else `fallback` (the options' "spill_dir") when given,
// else $TMPDIR (or /tmp). A folder whose free space cannot be read is
// passed over; when none can be read, or bytes is 0, near_dir is used as
// before. Fails when none has room: "not enough free space for the working
// audio: N MB needed (M MB free in <dir>, ...)".
Result<std::string> choose_spill_dir(const std::string &near_dir, const std::string &fallback,
                                     int64_t bytes);

} // namespace bv
