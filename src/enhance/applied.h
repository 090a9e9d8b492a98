// The labels of the stages an enhance call applied, in order.
#pragma once

#include <cstdio>

namespace bv {

struct AppliedList {
  char labels[8][32] = {};
  int count = 0;

  void add(const char *label) {
    if (count < 8)
      std::snprintf(labels[count++], sizeof labels[0], "%s", label);
  }
};

} // namespace bv
