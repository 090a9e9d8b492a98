/*
 * Keeps interleaved float samples in an unnamed temporary file and addresses them by sample frame,
 * turning frame positions into byte offsets with the channel count. A caller can first size the
 * spill and pick a folder with room for it, then create the file there, append, and read or
 * rewrite ranges. The object owns the descriptor, and closing it frees the storage because no name
 * refers to the file. The frame count moves only after a write or truncation has succeeded, so it
 * describes what the file holds.
 */
#include "media/spill.h"

#include "base/fs.h"
#include "media/hooks.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace bv {

namespace {

constexpr std::size_t kSampleBytes = sizeof(float);

// An unnamed file in dir: O_TMPFILE where the file system has it, otherwise
// a uniquely named file removed at once.
int anonymous_file(const std::string &dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0)
    return fd;
  std::string templ = dir + "/.bv-spill-XXXXXX";
  // mkostemp fills in the X's in place, so templ holds the real name for the unlink below. The
  // open descriptor keeps the file usable after that.
  fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0)
    return -1;
  ::unlink(templ.c_str());
  return fd;
}

// Writes all n bytes at offset, retrying short writes and interruptions.
bool write_all(int fd, const char *p, std::size_t n, off_t at) {
  // A test's hook can stand in for a full disk. errno is set because append() and overwrite()
  // build their messages from it.
  if (const auto fault = current_hooks().spill_write_fault; fault && fault()) {
    errno = ENOSPC;
    return false;
  }
  return write_fully(fd, p, n, at);
}

} // namespace

SpillFile::~SpillFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

// The source is left with descriptor -1, so its destructor closes nothing, and with no frames.
SpillFile::SpillFile(SpillFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), channels_(other.channels_),
      channel_mask_(other.channel_mask_), frames_(std::exchange(other.frames_, 0)) {}

SpillFile &SpillFile::operator=(SpillFile &&other) noexcept {
  // Without this test a self-move would close the very descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    channels_ = other.channels_;
    channel_mask_ = other.channel_mask_;
    frames_ = std::exchange(other.frames_, 0);
  }
  return *this;
}

int64_t spill_bytes(double seconds, int rate, int channels, double copies) {
  // Written as a negation so that a NaN length also gives 0.
  if (!(seconds > 0) || rate <= 0 || channels <= 0)
    return 0;
  // A partial sample frame is rounded up before the multiplication. For example, 1.5 s of stereo
  // at 44100 Hz is 66150 frames x 2 x 4 = 529200 bytes, and two copies need 1058400. Fewer than
  // one copy counts as one.
  const int64_t one = static_cast<int64_t>(std::ceil(seconds * rate)) * channels *
                      static_cast<int64_t>(kSampleBytes);
  return static_cast<int64_t>(std::ceil(static_cast<double>(one) * std::max(copies, 1.0)));
}

Result<std::string> choose_spill_dir(const std::string &near_dir, const std::string &fallback,
                                     int64_t bytes) {
  if (bytes <= 0)
    return near_dir;
  std::string other = fallback;
  if (other.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    other = tmp && *tmp ? tmp : "/tmp";
  }
  std::string free_text;
  bool examined = false;
  for (const std::string &dir : {near_dir.empty() ? std::string(".") : near_dir, other}) {
    struct statvfs fs;
    if (::statvfs(dir.c_str(), &fs) != 0)
      continue;
    examined = true;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
    const double free = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
    if (free >= static_cast<double>(bytes))
      return dir;
    char part[64];
    std::snprintf(part, sizeof part, "%s%.1f MB free in ", free_text.empty() ? "" : ", ",
                  free / 1e6);
    free_text += part + dir;
  }
  if (!examined)
    return near_dir;
  return fail(ErrorKind::Io, "not enough free space for the working audio: %.1f MB needed (%s)",
              static_cast<double>(bytes) / 1e6, free_text.c_str());
}

Result<SpillFile> SpillFile::create(const std::string &near_dir, int channels,
                                    uint64_t channel_mask) {
  int fd = near_dir.empty() ? -1 : anonymous_file(near_dir);
  if (fd < 0) {
    const char *tmp = std::getenv("TMPDIR");
    if (tmp && *tmp)
      fd = anonymous_file(tmp);
  }
  if (fd < 0)
    fd = anonymous_file("/tmp");
  if (fd < 0)
    return fail(ErrorKind::Io, "cannot create a spill file near %s: %s", near_dir.c_str(),
                std::strerror(errno));
  // The descriptor gets its owner only once it is valid; returning moves it out, leaving nothing
  // for s to close.
  SpillFile s;
  s.fd_ = fd;
  s.channels_ = channels;
  s.channel_mask_ = channel_mask;
  return s;
}

Status SpillFile::append(const float *samples, int64_t n) {
  if (n <= 0)
    return {};
  const std::size_t frame_bytes = static_cast<std::size_t>(channels_) * kSampleBytes;
  // The write starts where the counted frames end: with 1000 stereo frames held, at byte 8000.
  // After a failure frames_ is unchanged, so the next append starts at the same place.
  if (!write_all(fd_, reinterpret_cast<const char *>(samples),
                 static_cast<std::size_t>(n) * frame_bytes,
                 static_cast<off_t>(frames_) * static_cast<off_t>(frame_bytes)))
    return fail(ErrorKind::Io, "cannot write spill file: %s", std::strerror(errno));
  frames_ += n;
  return {};
}

Result<int64_t> SpillFile::read(int64_t at, float *dst, int64_t n) const {
  if (at >= frames_ || n <= 0)
    return int64_t{0};
  // Comparing with the remainder avoids overflow in at + n. With 1000 frames held, asking for 200
  // at 900 gives 100.
  if (n > frames_ - at)
    n = frames_ - at;
  BV_TRY(read_written(at, dst, n));
  return n;
}

Status SpillFile::read_written(int64_t at, float *dst, int64_t n) const {
  if (const auto observe = current_hooks().spill_read_observer)
    observe(n);
  const std::size_t frame_bytes = static_cast<std::size_t>(channels_) * kSampleBytes;
  char *p = reinterpret_cast<char *>(dst);
  std::size_t left = static_cast<std::size_t>(n) * frame_bytes;
  off_t off = static_cast<off_t>(at) * static_cast<off_t>(frame_bytes);
  while (left > 0) {
    // pread takes its own offset and leaves the shared file position alone, and frames_ is not
    // consulted here, which is what lets another thread read during appends.
    const ssize_t r = ::pread(fd_, p, left, off);
    if (r < 0 && errno == EINTR)
      continue;
    // A result of 0 means the file ended before n frames were read; errno says nothing then, hence
    // the fixed text.
    if (r <= 0)
      return fail(ErrorKind::Io, "cannot read spill file: %s",
                  r < 0 ? std::strerror(errno) : "short file");
    p += r;
    left -= static_cast<std::size_t>(r);
    off += r;
  }
  return {};
}

Status SpillFile::overwrite(int64_t at, const float *samples, int64_t n) {
  if (n <= 0)
    return {};
  const std::size_t frame_bytes = static_cast<std::size_t>(channels_) * kSampleBytes;
  if (!write_all(fd_, reinterpret_cast<const char *>(samples),
                 static_cast<std::size_t>(n) * frame_bytes,
                 static_cast<off_t>(at) * static_cast<off_t>(frame_bytes)))
    return fail(ErrorKind::Io, "cannot write spill file: %s", std::strerror(errno));
  // A range that runs past the end extends the count: 200 frames written at 900 of 1000 leave
  // 1100.
  if (at + n > frames_)
    frames_ = at + n;
  return {};
}

Status SpillFile::truncate(int64_t n) {
  if (n >= frames_)
    return {};
  const off_t size = static_cast<off_t>(n) * channels_ * static_cast<off_t>(kSampleBytes);
  // The file is cut before the count, so a failure leaves both as they were.
  if (::ftruncate(fd_, size) != 0)
    return fail(ErrorKind::Io, "cannot truncate spill file: %s", std::strerror(errno));
  frames_ = n;
  return {};
}

} // namespace bv
