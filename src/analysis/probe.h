// The probe operation: decode, measure, report.
#pragma once

namespace bv {

// The probe's own work after the entry checks.
int probe_file(const char *in_path, const char **out_json);

} // namespace bv
