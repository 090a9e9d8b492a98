/*
 * Serializes a yyjson document into a std::string, freeing the library's malloc'd text whether the
 * copy succeeds or throws.
 */
#include "base/json.h"

#include <cstdlib>

namespace bv {

std::optional<std::string> write_compact(const yyjson_mut_doc *doc) {
  if (!doc)
    return std::nullopt;
  std::size_t len = 0;
  char *text = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
  if (!text)
    return std::nullopt;
  std::optional<std::string> out;
  try {
    out.emplace(text, len);
  } catch (...) {
    std::free(text);
    throw;
  }
  std::free(text);
  return out;
}

} // namespace bv
