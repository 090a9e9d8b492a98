// The place an output file is written to: a hidden temporary beside the
// target, renamed over it once complete, so a failed, cancelled or killed
// write leaves the target as it was.
#pragma once

#include <string>

#include "base/error.h"

namespace bv {

// The finished file's place and the temporary that is written instead.
//
// The temporary is a hidden file beside the target (".<name>.bv-XXXXXXXX"),
// made exclusively so nothing else is overwritten, and removed on
// destruction unless it was renamed over the target. While it exists the
// process holds an exclusive flock on it, so a process killed outright (kill
// -9, a crash, a power cut) leaves a temporary that nothing holds: the next
// prepare() for the same target removes every such leftover of it, and
// never one that a live writer holds.
//
// Links: a symbolic link at the target, live or dangling, is written
// through (the file it names, relative to the link's folder, is the target;
// the link stays). A replaced file keeps its mode, and its owner and group
// where the caller may set them. Renaming over a file with other hard links
// leaves those names on the old content: `links_broken()` says how many.
//
// A target that is a character device (/dev/null) is written directly:
// there is nothing in it to protect, and renaming over it would replace the
// node itself. Any other target that is not a regular file (a pipe, a
// socket, a directory, a block device) is refused before anything is
// opened: opening a pipe for writing waits for a reader forever, and the
// others cannot hold a media file.
class OutputFile {
public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile() { discard(); }

  // Removes the temporary unless it was put in place.
  void discard();

  // Makes the temporary (or decides to write directly), after removing the
  // target's leftover temporaries that no live process holds. Fails when
  // the target cannot be written.
  Status prepare(const char *out_path);

  // What FFmpeg opens.
  const char *url() const { return url_.c_str(); }
  // The file the output lands in (a link's target, for a link).
  const std::string &target() const { return target_; }
  // True when the target is written directly (a character device).
  bool direct() const { return temp_.empty() && !direct_.empty(); }
  // The file being written: the temporary, or the target itself when it
  // is written directly.
  const std::string &path() const { return temp_.empty() ? direct_ : temp_; }
  // The other hard links of the file that commit() replaced (0 when none):
  // they still name the old content.
  int links_broken() const { return links_broken_; }
  // Before commit(): the other hard links of the file it will replace.
  int links_to_break() const { return temp_.empty() ? 0 : links_; }

  // Puts the closed temporary in the target's place.
  bool commit();

private:
  std::string target_;
  std::string temp_;
  std::string url_;
  std::string direct_;
  int lock_fd_ = -1; // holds the flock on the temporary
  int links_ = 0;    // other hard links of the file to be replaced
  int links_broken_ = 0;
};

// Removes the leftover temporaries of the target at path that no live
// process holds (see OutputFile); returns how many it removed.
int remove_stale_temporaries(const std::string &target);

} // namespace bv
