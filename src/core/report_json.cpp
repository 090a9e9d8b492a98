#include "core/report_json.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace bv::core {

namespace {

// The length of the well-formed UTF-8 sequence at the start of s (1..4), or
// 0 when it does not start with one: no overlong forms, no surrogates,
// nothing past U+10FFFF.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80)
    return 1;
  if (c >= 0xC2 && c <= 0xDF)
    return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2))
      return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F))
      return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3))
      return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F))
      return 0;
    return 4;
  }
  return 0;
}

// Text as valid UTF-8: each byte that does not belong to a well-formed
// sequence becomes U+FFFD, so that a path with any bytes can be reported.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// Adds a text member, made valid UTF-8 first.
void add_text(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, const std::string &text) {
  const std::string v = valid_utf8(text);
  yyjson_mut_obj_add_strncpy(d, obj, key, v.data(), v.size());
}

void append_text(yyjson_mut_doc *d, yyjson_mut_val *arr, const std::string &text) {
  const std::string v = valid_utf8(text);
  yyjson_mut_arr_add_strncpy(d, arr, v.data(), v.size());
}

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
  add_text(m, root, "codec", r.codec);
  add_text(m, root, "format", r.format);
  return write_compact(m);
}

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
  if (yyjson_mut_val *arr = yyjson_mut_arr(d)) {
    for (const std::string &label : r.applied)
      append_text(d, arr, label);
    yyjson_mut_obj_add_val(d, root, "applied", arr);
  }
  if (r.loudness_passes)
    yyjson_mut_obj_add_int(d, root, "loudness_passes", *r.loudness_passes);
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
