#include "core/report_json.h"

#include "base/json.h"

namespace bv::core {

namespace {

// A document with an object at its root, or nothing when out of memory.
struct Doc {
  JsonMutDoc doc{yyjson_mut_doc_new(nullptr)};
  yyjson_mut_val *root = nullptr;
  Doc() {
    if (doc && (root = yyjson_mut_obj(doc.get())))
      yyjson_mut_doc_set_root(doc.get(), root);
  }
  bool ok() const { return root != nullptr; }
  yyjson_mut_doc *d() const { return doc.get(); }
};

} // namespace

std::optional<std::string> to_json(const ProbeReport &r) {
  Doc doc;
  if (!doc.ok())
    return std::nullopt;
  yyjson_mut_doc *m = doc.d();
  yyjson_mut_val *root = doc.root;
  yyjson_mut_obj_add_real(m, root, "duration_s", r.duration_s);
  yyjson_mut_obj_add_int(m, root, "sample_rate", r.sample_rate);
  yyjson_mut_obj_add_int(m, root, "channels", r.channels);
  yyjson_mut_obj_add_real(m, root, "loudness_lufs", r.loudness_lufs);
  yyjson_mut_obj_add_real(m, root, "true_peak_db", r.true_peak_db);
  yyjson_mut_obj_add_real(m, root, "noisefloor_db", r.noisefloor_db);
  yyjson_mut_obj_add_strncpy(m, root, "codec", r.codec.data(), r.codec.size());
  yyjson_mut_obj_add_strncpy(m, root, "format", r.format.data(), r.format.size());
  return write_compact(m);
}

std::optional<std::string> to_json(const EnhanceReport &r) {
  Doc doc;
  if (!doc.ok())
    return std::nullopt;
  yyjson_mut_doc *d = doc.d();
  yyjson_mut_val *root = doc.root;
  yyjson_mut_obj_add_strncpy(d, root, "output", r.output.data(), r.output.size());
  yyjson_mut_obj_add_real(d, root, "before_lufs", r.before_lufs);
  yyjson_mut_obj_add_real(d, root, "after_lufs", r.after_lufs);
  yyjson_mut_obj_add_real(d, root, "before_peak", r.before_peak);
  yyjson_mut_obj_add_real(d, root, "after_peak", r.after_peak);
  yyjson_mut_obj_add_real(d, root, "size_mb", r.size_mb);
  yyjson_mut_obj_add_real(d, root, "duration_s", r.duration_s);
  if (yyjson_mut_val *arr = yyjson_mut_arr(d)) {
    for (const std::string &label : r.applied)
      yyjson_mut_arr_add_strncpy(d, arr, label.data(), label.size());
    yyjson_mut_obj_add_val(d, root, "applied", arr);
  }
  return write_compact(d);
}

std::optional<std::string> to_json(const BatchReport &r) {
  Doc doc;
  if (!doc.ok())
    return std::nullopt;
  yyjson_mut_doc *d = doc.d();
  yyjson_mut_val *root = doc.root;
  if (yyjson_mut_val *files = yyjson_mut_arr(d)) {
    yyjson_mut_obj_add_val(d, root, "files", files);
    for (const BatchEntry &f : r.files) {
      yyjson_mut_val *entry = yyjson_mut_obj(d);
      if (!entry)
        continue;
      yyjson_mut_obj_add_strncpy(d, entry, "in", f.in.data(), f.in.size());
      yyjson_mut_arr_append(files, entry);
      if (f.ok) {
        yyjson_mut_obj_add_strncpy(d, entry, "out", f.out.data(), f.out.size());
        yyjson_mut_obj_add_int(d, entry, "size_bytes", f.size_bytes);
      } else {
        yyjson_mut_obj_add_strncpy(d, entry, "error", f.error.data(), f.error.size());
      }
    }
  }
  yyjson_mut_obj_add_int(d, root, "processed", r.processed);
  yyjson_mut_obj_add_int(d, root, "failed", r.failed);
  yyjson_mut_obj_add_int(d, root, "skipped", r.skipped);
  yyjson_mut_obj_add_real(d, root, "total_mb", r.total_mb);
  return write_compact(d);
}

} // namespace bv::core
