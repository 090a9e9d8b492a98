// Runs work so that no C++ exception escapes it.
#pragma once

#include <new>

#include "base/error.h"

namespace bv {

// The Error that an escaping exception stands for: running out of memory is
// "oom", anything else "internal error".
template <class F> auto guarded(F &&body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return oom_error();
  } catch (...) {
    return Error{"internal error"};
  }
}

} // namespace bv
