// The batch report as JSON.
#include "core/json_text.h"
#include "core/report_json.h"

namespace bv::core {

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
      add_text(d, entry, "in", f.in);
      yyjson_mut_arr_append(files, entry);
      if (f.ok) {
        add_text(d, entry, "out", f.out);
        yyjson_mut_obj_add_int(d, entry, "size_bytes", f.size_bytes);
      } else {
        add_text(d, entry, "error", f.error);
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
