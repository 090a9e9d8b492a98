#include "batch/batch.h"

#include "api/error.h"

namespace bv {

int batch_dir(const char *, const char *, const char *, const char **) {
  set_err("batch is not implemented in this build");
  return -1;
}

} // namespace bv
