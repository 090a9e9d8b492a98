// Pieces the report writers share: text members made valid UTF-8 and a
// document with an object at its root.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace bv::core {

// Adds a text member (an array element), made valid UTF-8 first: each byte
// that does not belong to a well-formed sequence becomes U+FFFD, so that a
// path with any bytes can be reported.
void add_text(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, const std::string &text);
void append_text(yyjson_mut_doc *d, yyjson_mut_val *arr, const std::string &text);

// The options document's ignored parts, as a "warnings" array, when there
// are any.
void add_warnings(yyjson_mut_doc *d, yyjson_mut_val *root, const std::vector<std::string> &w);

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

} // namespace bv::core
