// The reports as the compact JSON the exported functions return.
#pragma once

#include <optional>
#include <string>

#include "core/brevane_core.h"

namespace bv::core {

// Each gives nothing when the report cannot be written as JSON (a text that
// is not valid UTF-8, a figure that is not finite).
std::optional<std::string> to_json(const ProbeReport &report);
std::optional<std::string> to_json(const EnhanceReport &report);
std::optional<std::string> to_json(const BatchReport &report);

} // namespace bv::core
