#include "core/brevane_core.h"

#include <cstdio>

extern "C" {
#include <libavformat/version.h>
}

#include "base/version.h"

namespace bv::core {

const char *stage_name(Stage stage) {
  switch (stage) {
  case Stage::Decode:
    return "decode";
  case Stage::Measure:
    return "measure";
  case Stage::Denoise:
    return "denoise";
  case Stage::FirstPass:
    return "first loudness pass";
  case Stage::SecondPass:
    return "second pass and encode";
  case Stage::MeasureAfter:
    return "measure after";
  }
  return "unknown";
}

const char *version() {
  // Built once, on first use; the same address every time.
  static const std::string text = [] {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s (libavformat %d.%d.%d, RNNoise)", BV_VERSION,
                  LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO);
    return std::string(buf);
  }();
  return text.c_str();
}

} // namespace bv::core
