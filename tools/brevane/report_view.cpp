/*
 * Parses a report's JSON text once and answers lookups in it with a number, a string or nothing.
 * The parsed document lives as long as the view, and lookups start from a root that is null unless
 * the text was a JSON object, so a failed parse reads like an object without members.
 */
#include "report_view.h"

#include <yyjson.h>

namespace bv::cli {

ReportView::ReportView(const std::optional<std::string> &json_text) {
  if (!json_text)
    return;
  doc_ = yyjson_read(json_text->data(), json_text->size(), 0);
  root_ = doc_ ? yyjson_doc_get_root(doc_) : nullptr;
  // yyjson's type tests accept null, so this also covers a failed parse.
  if (!yyjson_is_obj(root_))
    root_ = nullptr;
}

ReportView::~ReportView() { yyjson_doc_free(doc_); }

std::optional<double> ReportView::number_in(yyjson_val *obj, const char *key) {
  yyjson_val *v = obj ? yyjson_obj_get(obj, key) : nullptr;
  if (!yyjson_is_num(v))
    return std::nullopt;
  return yyjson_get_num(v);
}

std::optional<std::string> ReportView::text_in(yyjson_val *obj, const char *key) {
  yyjson_val *v = obj ? yyjson_obj_get(obj, key) : nullptr;
  if (!yyjson_is_str(v))
    return std::nullopt;
  // The stored length is used because a JSON string may hold an escaped zero byte.
  return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

yyjson_val *ReportView::entry(const char *array, std::size_t i) const {
  yyjson_val *a = root_ ? yyjson_obj_get(root_, array) : nullptr;
  // An index past the end gives null, which number_in and text_in turn into no value.
  yyjson_val *e = yyjson_is_arr(a) ? yyjson_arr_get(a, i) : nullptr;
  return yyjson_is_obj(e) ? e : nullptr;
}

std::optional<double> ReportView::number(const char *object, const char *key) const {
  yyjson_val *o = root_ ? yyjson_obj_get(root_, object) : nullptr;
  return yyjson_is_obj(o) ? number_in(o, key) : std::nullopt;
}

std::optional<double> ReportView::number(const char *array, std::size_t i, const char *key) const {
  return number_in(entry(array, i), key);
}

std::optional<std::string> ReportView::text(const char *array, std::size_t i,
                                            const char *key) const {
  return text_in(entry(array, i), key);
}

bool ReportView::has(const char *key) const { return root_ && yyjson_obj_get(root_, key); }

} // namespace bv::cli
