/*
 * Maps each Stage to its fixed text; the switch has no default, so a compiler that warns about
 * unhandled enumerators can point out a stage added without a name.
 */
#include "base/progress.h"

namespace bv {

const char *stage_name(Stage stage) {
  switch (stage) {
  case Stage::Decode: return "decode";
  case Stage::Measure: return "measure";
  case Stage::Denoise: return "denoise";
  case Stage::FirstPass: return "first loudness pass";
  case Stage::SecondPass: return "second pass and encode";
  case Stage::MeasureAfter: return "measure after";
  case Stage::Trim: return "trim silence";
  case Stage::Dehum: return "remove hum";
  case Stage::Level: return "level speech";
  }
  return "unknown";
}

} // namespace bv
