// The debug switch: BV_DEBUG present in the environment (any value, even
// empty) turns on "[BV] " traces on standard error; BV_DEBUG2 also traces
// the first media frame a filter graph puts out. Both are read once, on
// first use, so that no call reads the environment while another thread
// might change it.
#pragma once

namespace bv {

bool debug_enabled();
bool debug2_enabled();

// Writes "[BV] " and the formatted text to standard error when the debug
// switch is on. The text carries its own line break.
void debug_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace bv
