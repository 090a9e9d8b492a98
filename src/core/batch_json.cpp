// The batch report as JSON.
#include <cmath>

#include "core/json_text.h"
#include "core/report_json.h"

namespace bv::core {

namespace {

// A figure that is not a finite number is written as null, so one odd
// measurement does not make the whole report unwritable.
void add_figure(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, double v) {
  if (std::isfinite(v))
    yyjson_mut_obj_add_real(d, obj, key, v);
  else
    yyjson_mut_obj_add_null(d, obj, key);
}

} // namespace

// Keys appear in the order they are added here, so moving a block changes the text. r.error is not
// written, so a caller that has to tell a batch without audio files must look at the struct
// itself.
std::optional<std::string> to_json(const BatchReport &r) {
  Doc doc;
  if (!doc.ok())
    return std::nullopt;
  yyjson_mut_doc *d = doc.d();
  yyjson_mut_val *root = doc.root;
  if (yyjson_mut_val *files = yyjson_mut_arr(d)) {
    // The array is linked into the root while still empty; the document holds the same node, so
    // entries appended later show up in it. The entries work the same way: each is appended after
    // "in" and filled afterwards.
    yyjson_mut_obj_add_val(d, root, "files", files);
    for (const BatchEntry &f : r.files) {
      yyjson_mut_val *entry = yyjson_mut_obj(d);
      if (!entry)
        continue;
      add_text(d, entry, "in", f.in);
      yyjson_mut_arr_append(files, entry);
      // An entry has no "ok" key: a reader tells success by "out" and failure by "error". Rank and
      // resumed are not written either.
      if (f.ok) {
        add_text(d, entry, "out", f.out);
        yyjson_mut_obj_add_int(d, entry, "size_bytes", f.size_bytes);
        // The four figures come or go together. A missing group means nothing was measured, while
        // a null inside it means that one figure was not finite.
        if (f.figures) {
          add_figure(d, entry, "before_lufs", f.figures->before_lufs);
          add_figure(d, entry, "after_lufs", f.figures->after_lufs);
          add_figure(d, entry, "before_peak", f.figures->before_peak);
          add_figure(d, entry, "after_peak", f.figures->after_peak);
        }
        if (f.gain_limited)
          yyjson_mut_obj_add_true(d, entry, "gain_limited");
      } else {
        add_text(d, entry, "error", f.error);
      }
    }
  }
  yyjson_mut_obj_add_int(d, root, "processed", r.processed);
  yyjson_mut_obj_add_int(d, root, "failed", r.failed);
  yyjson_mut_obj_add_int(d, root, "skipped", r.skipped);
  yyjson_mut_obj_add_real(d, root, "total_mb", r.total_mb);
  // Three of the album's figures are written; after_lufs and limited stay in the struct.
  if (r.album) {
    if (yyjson_mut_val *album = yyjson_mut_obj(d)) {
      add_figure(d, album, "loudness_lufs", r.album->loudness_lufs);
      add_figure(d, album, "true_peak_db", r.album->true_peak_db);
      add_figure(d, album, "gain_db", r.album->gain_db);
      yyjson_mut_obj_add_val(d, root, "album", album);
    }
  }
  if (!r.skipped_files.empty()) {
    if (yyjson_mut_val *skipped = yyjson_mut_arr(d)) {
      yyjson_mut_obj_add_val(d, root, "skipped_files", skipped);
      for (const SkippedFile &s : r.skipped_files) {
        yyjson_mut_val *entry = yyjson_mut_obj(d);
        if (!entry)
          continue;
        add_text(d, entry, "name", s.name);
        add_text(d, entry, "reason", s.reason);
        yyjson_mut_arr_append(skipped, entry);
      }
    }
  }
  add_warnings(d, root, r.warnings);
  return write_compact(d);
}

} // namespace bv::core
