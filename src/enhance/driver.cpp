#include "enhance/driver.h"

#include "api/error.h"

namespace bv {

int enhance_file(const char *, const char *, const EnhanceOptions &, const char **) {
  set_err("enhance is not implemented in this build");
  return -1;
}

} // namespace bv
