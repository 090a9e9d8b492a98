#include "analysis/probe.h"

#include "api/error.h"

namespace bv {

int probe_file(const char *, const char **) {
  set_err("probe is not implemented in this build");
  return -1;
}

} // namespace bv
