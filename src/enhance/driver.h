// The enhance operation: decode, measure, process, write, report.
#pragma once

#include "options/options.h"

namespace bv {

// The enhance operation's own work after the entry checks and options.
int enhance_file(const char *in_path, const char *out_path, const EnhanceOptions &opts,
                 const char **out_json);

} // namespace bv
