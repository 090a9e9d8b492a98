// The process-wide report buffer and the serializer that fills it.
#pragma once

#include <cstddef>

#include <yyjson.h>

namespace bv {

inline constexpr std::size_t kJsonSize = 131072;

// The report buffer. Every report that fits is handed back at this address.
extern char json[kJsonSize];

// Serializes the document as compact JSON into the report buffer and stores
// its address in *out_json. A report too long for the buffer is stored whole
// in a larger process-wide block instead, whose address is stored. Returns
// 0, or -1 with "json serialize failed" (document without a root, a number
// that is not finite, invalid UTF-8, no memory); *out_json is then left as
// it was. The document is neither changed nor freed.
int finish_json(yyjson_mut_doc *doc, const char **out_json);

} // namespace bv
