#include "api/result.h"

#include <cstdlib>
#include <cstring>

#include "api/error.h"

namespace bv {

char json[kJsonSize];

namespace {
// Storage for reports longer than the fixed buffer; it only ever grows and
// lives for the rest of the process, like the fixed buffer.
char *g_json_large = nullptr;
std::size_t g_json_large_size = 0;
} // namespace

int finish_json(yyjson_mut_doc *doc, const char **out_json) {
  std::size_t len = 0;
  char *text = doc ? yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr) : nullptr;
  if (!text) {
    set_err("json serialize failed");
    return -1;
  }
  char *dest = json;
  if (len + 1 > kJsonSize) {
    if (len + 1 > g_json_large_size) {
      char *grown = static_cast<char *>(std::realloc(g_json_large, len + 1));
      if (!grown) {
        std::free(text);
        set_err("json serialize failed");
        return -1;
      }
      g_json_large = grown;
      g_json_large_size = len + 1;
    }
    dest = g_json_large;
  }
  std::memcpy(dest, text, len);
  dest[len] = '\0';
  std::free(text);
  *out_json = dest;
  return 0;
}

} // namespace bv
