// The batch operation: enhance every audio file of a directory.
#pragma once

namespace bv {

// The batch's own work after the entry checks.
int batch_dir(const char *in_dir, const char *out_dir, const char *options_json,
              const char **out_json);

} // namespace bv
