// Owners of yyjson documents and compact serialization.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <yyjson.h>

namespace bv {

struct JsonDocDeleter {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
struct JsonMutDocDeleter {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
using JsonDoc = std::unique_ptr<yyjson_doc, JsonDocDeleter>;
using JsonMutDoc = std::unique_ptr<yyjson_mut_doc, JsonMutDocDeleter>;

// The document as compact JSON; nothing when it has no root or cannot be
// written (a number that is not finite, invalid UTF-8, no memory).
std::optional<std::string> write_compact(const yyjson_mut_doc *doc);

} // namespace bv
