#include "core/json_text.h"

#include <cstdint>
#include <string_view>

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

} // namespace

// Adds a text member, made valid UTF-8 first.
void add_text(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, const std::string &text) {
  const std::string v = valid_utf8(text);
  yyjson_mut_obj_add_strncpy(d, obj, key, v.data(), v.size());
}

void append_text(yyjson_mut_doc *d, yyjson_mut_val *arr, const std::string &text) {
  const std::string v = valid_utf8(text);
  yyjson_mut_arr_add_strncpy(d, arr, v.data(), v.size());
}

void add_warnings(yyjson_mut_doc *d, yyjson_mut_val *root, const std::vector<std::string> &w) {
  if (w.empty())
    return;
  if (yyjson_mut_val *arr = yyjson_mut_arr(d)) {
    yyjson_mut_obj_add_val(d, root, "warnings", arr);
    for (const std::string &text : w)
      append_text(d, arr, text);
  }
}

} // namespace bv::core
