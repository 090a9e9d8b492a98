// The three operations behind the exported functions: entry checks, then
// the operation's own work. The exported C functions only wrap these.
#pragma once

#include <cstdint>
#include <new>

#include "api/error.h"

namespace bv {

// Runs an operation so that no C++ exception escapes it: running out of
// memory becomes "oom", anything else "internal error", and -1.
template <class F> int guarded(F &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    set_err("oom");
  } catch (...) {
    set_err("internal error");
  }
  return -1;
}

const char *version_text();
const char *last_error();

int op_probe(const char *in_path, const char **out_json);
int op_enhance(const char *in_path, const char *out_path, const char *options_json,
               const char **out_json);
int op_batch(const char *in_dir, const char *out_dir, const char *options_json,
             const char **out_json);

// True when path names an existing regular file (symbolic links followed).
bool is_regular_file(const char *path);
// True when path names an existing directory (symbolic links followed).
bool is_directory(const char *path);

// Size of a file in bytes, read by opening it and seeking to its end; -1
// when it cannot be opened for reading.
int64_t file_size(const char *path);

} // namespace bv
