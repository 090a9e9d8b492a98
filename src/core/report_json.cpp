// The enhance report as JSON.
#include "core/report_json.h"

#include "core/json_text.h"

namespace bv::core {

// The members up to "applied" are written for every report; most of those after it depend on a
// condition, so a reader must take a missing key as "does not apply" and not as zero.
std::optional<std::string> to_json(const EnhanceReport &r) {
  Doc doc;
  if (!doc.ok())
    return std::nullopt;
  yyjson_mut_doc *d = doc.d();
  yyjson_mut_val *root = doc.root;
  add_text(d, root, "output", r.output);
  yyjson_mut_obj_add_real(d, root, "before_lufs", r.before_lufs);
  yyjson_mut_obj_add_real(d, root, "after_lufs", r.after_lufs);
  yyjson_mut_obj_add_real(d, root, "before_peak", r.before_peak);
  yyjson_mut_obj_add_real(d, root, "after_peak", r.after_peak);
  yyjson_mut_obj_add_real(d, root, "size_mb", r.size_mb);
  yyjson_mut_obj_add_real(d, root, "duration_s", r.duration_s);
  // An empty list of steps is still written, as [].
  if (yyjson_mut_val *arr = yyjson_mut_arr(d)) {
    for (const std::string &label : r.applied)
      append_text(d, arr, label);
    yyjson_mut_obj_add_val(d, root, "applied", arr);
  }
  // Tests that a count is present, not that it is above zero: a held 0 is written.
  if (r.loudness_passes)
    yyjson_mut_obj_add_int(d, root, "loudness_passes", *r.loudness_passes);
  // The mode decides for the whole group: with an empty mode the note and both lra values are left
  // out, whatever they hold.
  if (!r.loudnorm_mode.empty()) {
    add_text(d, root, "loudnorm_mode", r.loudnorm_mode);
    if (!r.loudnorm_note.empty())
      add_text(d, root, "loudnorm_note", r.loudnorm_note);
    yyjson_mut_obj_add_real(d, root, "lra_before", r.lra_before);
    yyjson_mut_obj_add_real(d, root, "lra_after", r.lra_after);
  }
  if (r.skipped_reason)
    add_text(d, root, "skipped_reason", *r.skipped_reason);
  if (r.output_sample_rate)
    yyjson_mut_obj_add_int(d, root, "output_sample_rate", *r.output_sample_rate);
  if (r.input_damaged)
    yyjson_mut_obj_add_true(d, root, "input_damaged");
  if (r.packets_lost > 0)
    yyjson_mut_obj_add_int(d, root, "packets_lost", r.packets_lost);
  // A single pass is not worth a key: 1 writes nothing, 2 writes "ceiling_passes": 2.
  if (r.ceiling_passes && *r.ceiling_passes > 1)
    yyjson_mut_obj_add_int(d, root, "ceiling_passes", *r.ceiling_passes);
  if (r.clipped_samples > 0)
    yyjson_mut_obj_add_int(d, root, "clipped_samples", r.clipped_samples);
  // Three outcomes stay distinct: no key when dehum was not asked for, null when it was asked for
  // but there is no frequency, and a number otherwise. The harmonics count goes with the last two.
  if (r.dehum_asked) {
    if (r.hum_hz)
      yyjson_mut_obj_add_real(d, root, "hum_hz", *r.hum_hz);
    else
      yyjson_mut_obj_add_null(d, root, "hum_hz");
    yyjson_mut_obj_add_int(d, root, "hum_harmonics", r.hum_harmonics);
  }
  // The start and end parts are written along with the total, even when the total is 0, since
  // presence is what counts.
  if (r.trimmed_s) {
    yyjson_mut_obj_add_real(d, root, "trimmed_s", *r.trimmed_s);
    yyjson_mut_obj_add_real(d, root, "trim_start_s", r.trim_start_s);
    yyjson_mut_obj_add_real(d, root, "trim_end_s", r.trim_end_s);
  }
  if (r.links_broken > 0)
    yyjson_mut_obj_add_int(d, root, "links_broken", r.links_broken);
  add_warnings(d, root, r.warnings);
  return write_compact(d);
}

// Unlike the batch writer, which leaves out an entry it cannot allocate, this one gives up and
// returns nothing when a file's object or the album's cannot be made.
std::optional<std::string> to_json(const TagReport &r) {
  Doc doc;
  if (!doc.ok())
    return std::nullopt;
  yyjson_mut_doc *d = doc.d();
  yyjson_mut_val *root = doc.root;
  if (yyjson_mut_val *files = yyjson_mut_arr(d)) {
    for (const TagFile &f : r.files) {
      yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, files);
      if (!o)
        return std::nullopt;
      add_text(d, o, "path", f.path);
      yyjson_mut_obj_add_bool(d, o, "ok", f.ok);
      // A failed file ends with its message. Skipping the rest keeps the struct's default zeros
      // from being read as measured loudness or gain.
      if (!f.ok) {
        add_text(d, o, "error", f.error);
        continue;
      }
      add_text(d, o, "container", f.container);
      yyjson_mut_obj_add_real(d, o, "loudness_lufs", f.loudness_lufs);
      yyjson_mut_obj_add_real(d, o, "peak_dbtp", f.peak_dbtp);
      yyjson_mut_obj_add_real(d, o, "track_gain_db", f.track_gain_db);
      if (f.album_gain_db)
        yyjson_mut_obj_add_real(d, o, "album_gain_db", *f.album_gain_db);
    }
    // Attached once filled; the keys still come out as files, tagged, failed, album, because the
    // root's order follows when members are added to it.
    yyjson_mut_obj_add_val(d, root, "files", files);
  }
  yyjson_mut_obj_add_int(d, root, "tagged", r.tagged);
  yyjson_mut_obj_add_int(d, root, "failed", r.failed);
  if (r.album) {
    yyjson_mut_val *a = yyjson_mut_obj_add_obj(d, root, "album");
    if (!a)
      return std::nullopt;
    yyjson_mut_obj_add_real(d, a, "loudness_lufs", r.album->loudness_lufs);
    yyjson_mut_obj_add_real(d, a, "peak_dbtp", r.album->peak_dbtp);
    yyjson_mut_obj_add_real(d, a, "gain_db", r.album->gain_db);
  }
  return write_compact(d);
}

} // namespace bv::core
