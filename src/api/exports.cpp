// The exported C interface. Each function forwards to the core and makes
// sure that no C++ exception crosses into the caller.
#include "api/entry.h"
#include "brevane/brevane.h"

using bv::guarded;

extern "C" {

BREVANE_API const char *brevane_version(void) { return bv::version_text(); }

BREVANE_API const char *brevane_last_error(void) { return bv::last_error(); }

BREVANE_API int brevane_probe(const char *in_path, const char **out_json) {
  return guarded([&] { return bv::op_probe(in_path, out_json); });
}

BREVANE_API int brevane_enhance(const char *in_path, const char *out_path, const char *options_json,
                                const char **out_json) {
  return guarded([&] { return bv::op_enhance(in_path, out_path, options_json, out_json); });
}

BREVANE_API int brevane_batch(const char *in_dir, const char *out_dir, const char *options_json,
                              const char **out_json) {
  return guarded([&] { return bv::op_batch(in_dir, out_dir, options_json, out_json); });
}

} // extern "C"
