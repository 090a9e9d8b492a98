// Read access to the members of a report's JSON text, for showing keys that
// only some reports carry (the figures of newer options) without the
// command knowing each report struct's fields.
#pragma once

#include <optional>
#include <string>

struct yyjson_doc;
struct yyjson_val;

namespace bv::cli {

// An object of a parsed report; empty when the text did not parse.
class ReportView {
public:
  explicit ReportView(const std::optional<std::string> &json_text);
  ~ReportView();
  ReportView(const ReportView &) = delete;
  ReportView &operator=(const ReportView &) = delete;

  // The member's value when it is a number, a string, an object.
  std::optional<double> number(const char *key) const { return number_in(root_, key); }
  std::optional<std::string> text(const char *key) const { return text_in(root_, key); }
  // Members of an object member (e.g. "album") or of entry i of an array
  // member (e.g. "files").
  std::optional<double> number(const char *object, const char *key) const;
  std::optional<double> number(const char *array, std::size_t i, const char *key) const;
  std::optional<std::string> text(const char *array, std::size_t i, const char *key) const;
  bool has(const char *key) const;

private:
  static std::optional<double> number_in(yyjson_val *obj, const char *key);
  static std::optional<std::string> text_in(yyjson_val *obj, const char *key);
  yyjson_val *entry(const char *array, std::size_t i) const;

  yyjson_doc *doc_ = nullptr;
  yyjson_val *root_ = nullptr;
};

} // namespace bv::cli
