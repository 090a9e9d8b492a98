// Development stand-in for the core's C++ API, built only with
// BREVANE_CLI_SHIM: runs the operations through the shared library's
// exported functions and reads their JSON back. Progress is reported once at
// the start and once at the end; a cancel seen at either point ends the call
// with "cancelled" and leaves no output (enhance writes to a hidden file next
// to the destination and renames it at the end).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <yyjson.h>

#include "brevane/brevane.h"
#include "core/brevane_core.h"
#include "core/report_json.h"
#include "options/options.h"

namespace bv {

// A success holds no error, so it hands out a reference to one shared empty string; that string is
// static because a reference to a local would dangle. The reference to an error's message is good
// only as long as the Status holds that error.
const std::string &Status::message() const {
  static const std::string empty;
  return error_ ? error_->message : empty;
}

// There is no default case, so a compiler that checks enum switches can point out a stage added
// without a name; a value outside the list gives "".
const char *stage_name(Stage stage) {
  switch (stage) {
  case Stage::Decode: return "decode";
  case Stage::Measure: return "measure";
  case Stage::Denoise: return "denoise";
  case Stage::FirstPass: return "first loudness pass";
  case Stage::SecondPass: return "second pass and encode";
  case Stage::MeasureAfter: return "measure after";
  }
  return "";
}

// Resets *opts first, so absent members keep their defaults and a refused document leaves plain
// defaults behind. Null or empty text is a success, and members not looked up here are ignored.
Status parse_options(const char *text, EnhanceOptions *opts) {
  *opts = EnhanceOptions{};
  if (!text || !*text)
    return {};
  yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
  // The message quotes at most the first 120 bytes of the text.
  if (!doc)
    return Error{std::string("options JSON parse failed: ") + std::string(text).substr(0, 120)};
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    return Error{"options JSON must be an object"};
  }
  // Adding 0.5 before the cast rounds halves up, then the clamp applies: 3.5 gives 4, 42 gives 10,
  // -3 gives 0. A value that is not a number keeps the default.
  if (yyjson_val *v = yyjson_obj_get(root, "denoise"); yyjson_is_num(v))
    opts->denoise = std::clamp(static_cast<int>(yyjson_get_num(v) + 0.5), 0, 10);
  // Once the member is present, only a literal true turns it on: 1 or "yes" turns it off. Absent,
  // the default stays. The other two flags below read the same way.
  if (yyjson_val *v = yyjson_obj_get(root, "loudnorm"))
    opts->loudnorm = yyjson_is_true(v);
  // Unlike denoise, a present value of another type sets 0.0 instead of keeping the default.
  if (yyjson_val *v = yyjson_obj_get(root, "target_lufs"))
    opts->target_lufs = yyjson_is_num(v) ? std::clamp(yyjson_get_num(v), -70.0, 0.0) : 0.0;
  if (yyjson_val *v = yyjson_obj_get(root, "repair_clicks"))
    opts->repair_clicks = yyjson_is_true(v);
  // The length leaves out the terminator, so at most 31 bytes and the NUL are copied. A longer
  // string is passed over without an error and the default stays.
  if (yyjson_val *v = yyjson_obj_get(root, "eq"); yyjson_is_str(v) && yyjson_get_len(v) < 32)
    std::strcpy(opts->eq, yyjson_get_str(v));
  if (yyjson_val *v = yyjson_obj_get(root, "normalize_peak"))
    opts->normalize_peak = yyjson_is_true(v);
  // Freed last, since the values read above, the eq string among them, live inside the document
  // until they are copied out.
  yyjson_doc_free(doc);
  return {};
}

} // namespace bv

namespace bv::core {

namespace {

// Frees the parsed document at the end of the scope. Text that does not parse leaves doc null;
// yyjson then gives a null root, and the readers below turn that into zeros and empty strings. The
// text itself must not be null.
struct Doc {
  yyjson_doc *doc = nullptr;
  explicit Doc(const char *text) : doc(yyjson_read(text, std::strlen(text), 0)) {}
  ~Doc() { yyjson_doc_free(doc); }
  yyjson_val *root() const { return yyjson_doc_get_root(doc); }
};

// Takes integers as well as reals; a missing member or another type reads as 0.
double num(yyjson_val *o, const char *k) { return yyjson_get_num(yyjson_obj_get(o, k)); }
// Takes integers only: a number written as 44100.0 reads as 0.
int64_t integer(yyjson_val *o, const char *k) { return yyjson_get_sint(yyjson_obj_get(o, k)); }
std::string str(yyjson_val *o, const char *k) {
  const char *s = yyjson_get_str(yyjson_obj_get(o, k));
  return s ? s : "";
}

// The reverse of parse_options: writes all six members, so none is left to the defaults of the
// receiving side. The eq text is referenced, not copied, which holds because the document is
// written and freed before o can go away.
std::string options_text(const EnhanceOptions &o) {
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, root);
  yyjson_mut_obj_add_int(d, root, "denoise", o.denoise);
  yyjson_mut_obj_add_bool(d, root, "loudnorm", o.loudnorm);
  yyjson_mut_obj_add_real(d, root, "target_lufs", o.target_lufs);
  yyjson_mut_obj_add_bool(d, root, "repair_clicks", o.repair_clicks);
  yyjson_mut_obj_add_str(d, root, "eq", o.eq);
  yyjson_mut_obj_add_bool(d, root, "normalize_peak", o.normalize_peak);
  char *t = yyjson_mut_write(d, 0, nullptr);
  std::string out = t;
  std::free(t);
  yyjson_mut_doc_free(d);
  return out;
}

// Takes over d and frees it whether or not writing succeeds, so callers must not touch it
// afterwards. With these flags yyjson refuses infinity and NaN, so a report holding one gives
// nullopt.
std::optional<std::string> write(yyjson_mut_doc *d) {
  char *t = yyjson_mut_write(d, 0, nullptr);
  yyjson_mut_doc_free(d);
  if (!t)
    return std::nullopt;
  std::string out = t;
  std::free(t);
  return out;
}

// False means the caller wants to cancel; without a Progress the work simply goes on.
bool tell(Progress *p, Stage stage, double fraction) {
  ProgressInfo info;
  info.stage = stage;
  info.fraction = fraction;
  return !p || p->update(info);
}

} // namespace

const char *version() { return brevane_version(); }

Result<ProbeReport> probe(const std::string &path) {
  const char *json = nullptr;
  if (brevane_probe(path.c_str(), &json) != 0)
    return Error{brevane_last_error()};
  Doc doc(json);
  yyjson_val *o = doc.root();
  ProbeReport r;
  r.duration_s = num(o, "duration_s");
  r.sample_rate = static_cast<int>(integer(o, "sample_rate"));
  r.channels = static_cast<int>(integer(o, "channels"));
  r.loudness_lufs = num(o, "loudness_lufs");
  r.true_peak_db = num(o, "true_peak_db");
  r.noisefloor_db = num(o, "noisefloor_db");
  r.codec = str(o, "codec");
  r.format = str(o, "format");
  return r;
}

Result<EnhanceReport> enhance(const std::string &src, const std::string &dst,
                              const EnhanceOptions &options, Progress *progress) {
  if (!tell(progress, Stage::Decode, 0))
    return Error{"cancelled"};
  const std::size_t slash = dst.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : dst.substr(0, slash + 1);
  // The same directory keeps the later rename within one file system, and the extension stays
  // last: "out/a.flac" becomes "out/.shim-partial-a.flac".
  const std::string tmp =
      dir + ".shim-partial-" + (slash == std::string::npos ? dst : dst.substr(slash + 1));
  const char *json = nullptr;
  if (brevane_enhance(src.c_str(), tmp.c_str(), options_text(options).c_str(), &json) != 0) {
    std::remove(tmp.c_str());
    return Error{brevane_last_error()};
  }
  // The order matters: a cancel at the last progress call skips the rename, so whatever stood at
  // dst is untouched.
  if (!tell(progress, Stage::MeasureAfter, 1) || std::rename(tmp.c_str(), dst.c_str()) != 0) {
    std::remove(tmp.c_str());
    return Error{"cancelled"};
  }
  Doc doc(json);
  yyjson_val *o = doc.root();
  EnhanceReport r;
  // The library was given the temporary path, so the name reported is dst itself.
  r.output = dst;
  r.before_lufs = num(o, "before_lufs");
  r.after_lufs = num(o, "after_lufs");
  r.before_peak = num(o, "before_peak");
  r.after_peak = num(o, "after_peak");
  r.size_mb = num(o, "size_mb");
  r.duration_s = num(o, "duration_s");
  yyjson_val *a = yyjson_obj_get(o, "applied");
  for (size_t i = 0; i < yyjson_arr_size(a); ++i)
    r.applied.push_back(yyjson_get_str(yyjson_arr_get(a, i)));
  return r;
}

Result<BatchReport> batch(const std::string &src_dir, const std::string &dst_dir,
                          const char *options_json, Progress *progress, int /*jobs*/) {
  if (!tell(progress, Stage::Decode, 0))
    return Error{"cancelled"};
  const char *json = nullptr;
  const int rc = brevane_batch(src_dir.c_str(), dst_dir.c_str(), options_json, &json);
  // A failing code that still comes with JSON is not the end: the per-file results are kept and
  // the error travels in r.error beside them.
  if (rc != 0 && !json)
    return Error{brevane_last_error()};
  std::string err = rc != 0 ? brevane_last_error() : "";
  Doc doc(json);
  yyjson_val *o = doc.root();
  BatchReport r;
  yyjson_val *files = yyjson_obj_get(o, "files");
  for (size_t i = 0; i < yyjson_arr_size(files); ++i) {
    yyjson_val *f = yyjson_arr_get(files, i);
    BatchEntry e;
    e.in = str(f, "in");
    // The mere presence of the member marks a failure, even if its value is null or empty.
    e.ok = yyjson_obj_get(f, "error") == nullptr;
    e.out = str(f, "out");
    e.size_bytes = integer(f, "size_bytes");
    e.error = str(f, "error");
    r.files.push_back(e);
  }
  r.processed = static_cast<int>(integer(o, "processed"));
  r.failed = static_cast<int>(integer(o, "failed"));
  r.skipped = static_cast<int>(integer(o, "skipped"));
  r.total_mb = num(o, "total_mb");
  if (rc != 0)
    r.error = Error{err};
  tell(progress, Stage::MeasureAfter, 1);
  return r;
}

std::optional<std::string> to_json(const ProbeReport &r) {
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *o = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, o);
  yyjson_mut_obj_add_real(d, o, "duration_s", r.duration_s);
  yyjson_mut_obj_add_int(d, o, "sample_rate", r.sample_rate);
  yyjson_mut_obj_add_int(d, o, "channels", r.channels);
  yyjson_mut_obj_add_real(d, o, "loudness_lufs", r.loudness_lufs);
  yyjson_mut_obj_add_real(d, o, "true_peak_db", r.true_peak_db);
  yyjson_mut_obj_add_real(d, o, "noisefloor_db", r.noisefloor_db);
  yyjson_mut_obj_add_strcpy(d, o, "codec", r.codec.c_str());
  yyjson_mut_obj_add_strcpy(d, o, "format", r.format.c_str());
  return write(d);
}

std::optional<std::string> to_json(const EnhanceReport &r) {
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *o = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, o);
  yyjson_mut_obj_add_strcpy(d, o, "output", r.output.c_str());
  yyjson_mut_obj_add_real(d, o, "before_lufs", r.before_lufs);
  yyjson_mut_obj_add_real(d, o, "after_lufs", r.after_lufs);
  yyjson_mut_obj_add_real(d, o, "before_peak", r.before_peak);
  yyjson_mut_obj_add_real(d, o, "after_peak", r.after_peak);
  yyjson_mut_obj_add_real(d, o, "size_mb", r.size_mb);
  yyjson_mut_obj_add_real(d, o, "duration_s", r.duration_s);
  yyjson_mut_val *a = yyjson_mut_obj_add_arr(d, o, "applied");
  for (const std::string &s : r.applied)
    yyjson_mut_arr_add_strcpy(d, a, s.c_str());
  return write(d);
}

// Each entry carries either out and size_bytes or error, matching how batch tells the two apart.
// r.error is not written, so a caller has to look at it separately.
std::optional<std::string> to_json(const BatchReport &r) {
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *o = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, o);
  yyjson_mut_val *files = yyjson_mut_obj_add_arr(d, o, "files");
  for (const BatchEntry &e : r.files) {
    yyjson_mut_val *f = yyjson_mut_arr_add_obj(d, files);
    yyjson_mut_obj_add_strcpy(d, f, "in", e.in.c_str());
    if (e.ok) {
      yyjson_mut_obj_add_strcpy(d, f, "out", e.out.c_str());
      yyjson_mut_obj_add_int(d, f, "size_bytes", e.size_bytes);
    } else {
      yyjson_mut_obj_add_strcpy(d, f, "error", e.error.c_str());
    }
  }
  yyjson_mut_obj_add_int(d, o, "processed", r.processed);
  yyjson_mut_obj_add_int(d, o, "failed", r.failed);
  yyjson_mut_obj_add_int(d, o, "skipped", r.skipped);
  yyjson_mut_obj_add_real(d, o, "total_mb", r.total_mb);
  return write(d);
}

} // namespace bv::core
