// The reports as the compact JSON the exported functions return.
#pragma once

#include <optional>
#include <string>

#include "core/brevane_core.h"

namespace bv::core {

// Texts are written as valid UTF-8: a byte that is not part of a
// well-formed sequence (a file name in another encoding) becomes U+FFFD.
// Each gives nothing when the report cannot be written as JSON (a figure
// that is not finite, no memory).
std::optional<std::string> to_json(const ProbeReport &report);
std::optional<std::string> to_json(const EnhanceReport &report);
std::optional<std::string> to_json(const BatchReport &report);
std::optional<std::string> to_json(const TagReport &report);

} // namespace bv::core
