// The help texts of the command; the man page is made from them.
#pragma once

#include "args.h"

namespace bv::cli {

// The text --help prints for the command (Help: the overview), ending in a
// line break.
const char *help_text(Verb verb);

} // namespace bv::cli
