#include "batch/batch.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

#include <yyjson.h>

#include "api/entry.h"
#include "api/error.h"
#include "api/result.h"
#include "enhance/rn_state.h"

namespace bv {

namespace {

constexpr int kMaxNames = 512;
constexpr std::size_t kNameSlot = 280;

struct MutDocDeleter {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

// Accepted input extensions and the output extension each one gets.
struct ExtMap {
  const char *in;
  const char *out;
};
constexpr ExtMap kExtensions[] = {
    {"wav", "wav"},   {"m4a", "m4a"},   {"mp4", "mp4"}, {"mp3", "mp3"},  {"ogg", "ogg"},
    {"opus", "opus"}, {"flac", "flac"}, {"aac", "m4a"}, {"wma", "m4a"},  {"webm", "m4a"},
    {"mov", "m4a"},   {"mkv", "m4a"},   {"aif", "m4a"}, {"aiff", "m4a"}, {"ac3", "m4a"},
};

// snprintf for texts that are cut on purpose when they do not fit.
__attribute__((format(printf, 3, 4))) void cut_print(char *buf, std::size_t size, const char *fmt,
                                                     ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
}

const char *output_extension(const char *ext) {
  for (const ExtMap &m : kExtensions)
    if (std::strcmp(m.in, ext) == 0)
      return m.out;
  return nullptr;
}

// Creates the directory and each of its parents (mode 0755, outcomes
// ignored: an existing directory is fine, and a real problem shows when the
// first output cannot be written).
void make_dirs(const char *dir) {
  char copy[1024];
  cut_print(copy, sizeof copy, "%s", dir);
  for (char *p = copy + (copy[0] ? 1 : 0); *p; ++p) {
    if (*p == '/' || *p == '\\') {
      const char saved = *p;
      *p = '\0';
      ::mkdir(copy, 0755);
      *p = saved;
    }
  }
  ::mkdir(copy, 0755);
}

} // namespace

int batch_dir(const char *in_dir, const char *out_dir, const char *options_json,
              const char **out_json) {
  make_dirs(out_dir);

  // The whole listing is taken before anything is written, so outputs that
  // land in the input directory are never picked up.
  static char names[kMaxNames][kNameSlot];
  int count = 0;
  {
    std::unique_ptr<DIR, DirCloser> d(opendir(in_dir));
    if (!d) {
      set_err("cannot open dir %s", in_dir);
      return -1;
    }
    while (struct dirent *e = readdir(d.get())) {
      if (e->d_name[0] == '.')
        continue;
      if (count < kMaxNames)
        cut_print(names[count++], kNameSlot, "%s", e->d_name);
    }
  }

  std::unique_ptr<yyjson_mut_doc, MutDocDeleter> doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc *d = doc.get();
  yyjson_mut_val *root = d ? yyjson_mut_obj(d) : nullptr;
  yyjson_mut_val *files = d ? yyjson_mut_arr(d) : nullptr;
  if (root) {
    yyjson_mut_doc_set_root(d, root);
    if (files)
      yyjson_mut_obj_add_val(d, root, "files", files);
  }

  int processed = 0, failed = 0, skipped = 0;
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    const char *name = names[i];
    const char *dot = std::strrchr(name, '.');
    if (!dot) {
      ++skipped;
      continue;
    }
    char ext[64];
    cut_print(ext, sizeof ext, "%s", dot + 1);
    const char *out_ext = output_extension(ext);
    if (!out_ext) {
      ++skipped;
      continue;
    }
    char in_path[1200];
    cut_print(in_path, sizeof in_path, "%s/%s", in_dir, name);
    if (!is_regular_file(in_path)) {
      ++skipped;
      continue;
    }
    char stem[520];
    cut_print(stem, sizeof stem, "%.500s", name);
    if (char *last = std::strrchr(stem, '.'); last && last != stem)
      *last = '\0';
    char out_name[560];
    cut_print(out_name, sizeof out_name, "%s.%s", stem, out_ext);
    char out_path[1200];
    cut_print(out_path, sizeof out_path, "%s/%s", out_dir, out_name);

    const char *ignored = nullptr;
    const int rc = guarded([&] { return op_enhance(in_path, out_path, options_json, &ignored); });
    yyjson_mut_val *entry = d && files ? yyjson_mut_obj(d) : nullptr;
    if (entry) {
      yyjson_mut_obj_add_strcpy(d, entry, "in", name);
      yyjson_mut_arr_append(files, entry);
    }
    if (rc != 0) {
      ++failed;
      if (entry)
        yyjson_mut_obj_add_strcpy(d, entry, "error", g_err);
    } else {
      ++processed;
      const int64_t size = file_size(out_path);
      if (size >= 0)
        total += size;
      if (entry) {
        yyjson_mut_obj_add_strcpy(d, entry, "out", out_name);
        yyjson_mut_obj_add_int(d, entry, "size_bytes", size);
      }
    }
  }

  if (root) {
    yyjson_mut_obj_add_int(d, root, "processed", processed);
    yyjson_mut_obj_add_int(d, root, "failed", failed);
    yyjson_mut_obj_add_int(d, root, "skipped", skipped);
    yyjson_mut_obj_add_real(d, root, "total_mb", static_cast<double>(total) / 1048576.0);
  }
  const int rc = finish_json(root ? d : nullptr, out_json);
  doc.reset();
  release_denoiser();
  if (processed == 0 && failed == 0) {
    set_err("no audio files found in %s", in_dir);
    return -1;
  }
  return rc;
}

} // namespace bv
