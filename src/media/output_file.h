// The place an output file is written to: a hidden temporary beside the
// target, renamed over it once complete, so a failed or cancelled write
// leaves the target as it was.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/error.h"

namespace bv {

// The finished file's place and the temporary that is written instead.
// The temporary is a hidden file beside the target, made exclusively so
// nothing else is overwritten, and removed on destruction unless it was
// renamed over the target. A target that is a character device (/dev/null)
// is written directly: there is nothing in it to protect, and renaming over
// it would replace the node itself. Any other target that is not a regular
// file (a pipe, a socket, a directory, a block device) is refused before
// anything is opened: opening a pipe for writing waits for a reader
// forever, and the others cannot hold a media file.
class OutputFile {
public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile() { discard(); }

  // Removes the temporary unless it was put in place.
  void discard() {
    if (!temp_.empty())
      unlink(temp_.c_str());
    temp_.clear();
  }

  // Makes the temporary (or decides to write directly). Fails when the
  // target cannot be written.
  Status prepare(const char *out_path) {
    target_ = out_path;
    struct stat ls;
    if (lstat(out_path, &ls) == 0 && S_ISLNK(ls.st_mode)) {
      // Write through a link to the file it names, keeping the link.
      if (char *real = realpath(out_path, nullptr)) {
        target_ = real;
        std::free(real);
      }
    }
    struct stat ts;
    const bool exists = stat(target_.c_str(), &ts) == 0;
    if (exists && S_ISCHR(ts.st_mode)) {
      url_ = out_path;
      direct_ = out_path;
      return {};
    }
    if (exists && !S_ISREG(ts.st_mode))
      return fail(ErrorKind::Io, "cannot write output file %s: %s", out_path, node_kind(ts.st_mode));
    if (exists && access(target_.c_str(), W_OK) != 0)
      return cannot_open(out_path);

    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    // Keep the name within the file system's limit of 255 bytes.
    const std::string base = target_.substr(dir.size(), 200);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = dir + "." + base + ".bv-" + random_suffix();
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST)
          continue;
        return cannot_open(out_path);
      }
      temp_ = std::move(name);
      if (exists)
        (void)fchmod(fd, ts.st_mode & 07777);
      close(fd);
      // The explicit protocol keeps a name with a ":" from being taken
      // for a URL.
      url_ = "file:" + temp_;
      return {};
    }
    return cannot_open(out_path);
  }

  // What FFmpeg opens.
  const char *url() const { return url_.c_str(); }
  // The file the output lands in (a link's target, for a link).
  const std::string &target() const { return target_; }
  // True when the target is written directly (a character device).
  bool direct() const { return temp_.empty() && !direct_.empty(); }
  // The file being written: the temporary, or the target itself when it
  // is written directly.
  const std::string &path() const { return temp_.empty() ? direct_ : temp_; }

  // Puts the closed temporary in the target's place.
  bool commit() {
    if (temp_.empty())
      return true;
    if (rename(temp_.c_str(), target_.c_str()) != 0)
      return false;
    temp_.clear();
    return true;
  }

private:
  static Error cannot_open(const char *out_path) {
    return fail(ErrorKind::Io, "cannot open output file %s", out_path);
  }

  // What a target that is not a regular file is, for the message.
  static const char *node_kind(mode_t mode) {
    if (S_ISDIR(mode))
      return "it is a directory";
    if (S_ISFIFO(mode))
      return "it is a pipe";
    if (S_ISSOCK(mode))
      return "it is a socket";
    if (S_ISBLK(mode))
      return "it is a block device";
    return "it is not a regular file";
  }

  static std::string random_suffix() {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) ^
                             (static_cast<unsigned long long>(getpid()) << 32) ^
                             reinterpret_cast<uintptr_t>(&ts);
      for (unsigned char &b : bytes) {
        b = static_cast<unsigned char>(v);
        v = v * 6364136223846793005ULL + 1442695040888963407ULL;
      }
    }
    std::string s;
    for (unsigned char b : bytes)
      s += kChars[b % (sizeof kChars - 1)];
    return s;
  }

  std::string target_;
  std::string temp_;
  std::string url_;
  std::string direct_;
};

} // namespace bv
