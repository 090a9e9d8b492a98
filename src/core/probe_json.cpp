// The probe report as JSON.
#include "core/json_text.h"
#include "core/report_json.h"

namespace bv::core {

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
  add_text(m, root, "codec", r.codec);
  add_text(m, root, "format", r.format);
  // Only for a damaged input, so that a clean file's report is unchanged.
  if (r.input_damaged)
    yyjson_mut_obj_add_bool(m, root, "input_damaged", true);
  if (r.packets_lost > 0)
    yyjson_mut_obj_add_int(m, root, "packets_lost", r.packets_lost);
  return write_compact(m);
}

} // namespace bv::core
