/*
 * Guards the probe, enhance and batch operations: each one empties the error text, rejects null
 * pointers and a missing input, and only then hands over to the code that does the work. A check
 * that fails here records its message and returns -1 with *out_json untouched.
 */
#include "api/entry.h"

#include <cstdio>
#include <sys/stat.h>

extern "C" {
#include <libavformat/version.h>
}

#include "analysis/probe.h"
#include "api/error.h"
#include "batch/batch.h"
#include "enhance/driver.h"
#include "options/options.h"

namespace bv {

namespace {
char g_version[160];
}

const char *version_text() {
  // The libavformat numbers are macros, so they give the headers compiled against, not the library
  // loaded at run time.
  std::snprintf(g_version, sizeof g_version, "%s (libavformat %d.%d.%d, RNNoise)", "1.0.2",
                LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO);
  return g_version;
}

const char *last_error() { return g_err; }

bool is_regular_file(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t file_size(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (!f)
    return -1;
  // Stays -1 when the seek fails; ftello also gives -1 on failure, so callers test one value.
  int64_t size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0)
    size = ftello(f);
  std::fclose(f);
  return size;
}

int op_probe(const char *in_path, const char **out_json) {
  clear_err();
  if (!in_path || !out_json) {
    set_err("null args");
    return -1;
  }
  if (!is_regular_file(in_path)) {
    set_err("file not found: %s", in_path);
    return -1;
  }
  return probe_file(in_path, out_json);
}

int op_enhance(const char *in_path, const char *out_path, const char *options_json,
               const char **out_json) {
  clear_err();
  // options_json is not checked here; parse_options receives it as given, null included.
  if (!in_path || !out_path || !out_json) {
    set_err("null args");
    return -1;
  }
  if (!is_regular_file(in_path)) {
    set_err("file not found: %s", in_path);
    return -1;
  }
  EnhanceOptions opts;
  if (parse_options(options_json, &opts) != 0)
    return -1;
  return enhance_file(in_path, out_path, opts, out_json);
}

int op_batch(const char *in_dir, const char *out_dir, const char *options_json,
             const char **out_json) {
  clear_err();
  if (!in_dir || !out_dir || !out_json) {
    set_err("null args");
    return -1;
  }
  if (!is_directory(in_dir)) {
    set_err("input dir not found: %s", in_dir);
    return -1;
  }
  // The options go on as unparsed text, so this function reports no broken document itself, unlike
  // op_enhance.
  return batch_dir(in_dir, out_dir, options_json, out_json);
}

} // namespace bv
