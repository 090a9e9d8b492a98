// Small file-system helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace bv {

// True when path names an existing regular file (symbolic links followed).
bool is_regular_file(const char *path);
// Success when path names an existing regular file (symbolic links
// followed); "file not found: <path>" when nothing is there (or it cannot
// be looked at), "not a regular file: <path>" for a directory, pipe,
// socket or device.
Status check_input_file(const char *path);
// True when path names an existing directory (symbolic links followed).
bool is_directory(const char *path);

// Size of a file in bytes, read by opening it and seeking to its end; -1
// when it cannot be opened for reading.
int64_t file_size(const char *path);

// Creates the directory and each of its parents (mode 0755, outcomes
// ignored: an existing directory is fine, and a real problem shows when the
// first output cannot be written).
void make_dirs(const char *dir);

// Writes all n bytes to fd, at offset `at` (or at the file position when
// at is negative), retrying short writes and interruptions. False with
// errno set when a write fails.
bool write_fully(int fd, const char *p, std::size_t n, int64_t at = -1);

// The directory part of a path ("." for a bare name, "/" for a file at the
// root).
std::string parent_dir(const std::string &path);

} // namespace bv
