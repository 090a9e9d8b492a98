// The tag command: loudness tags written into files, the audio untouched.
#pragma once

#include "args.h"

namespace bv::cli {

// Runs `brevane tag`; returns the exit status.
int run_tag(const Command &cmd);

// The text `brevane tag --help` prints.
const char *tag_help_text();

} // namespace bv::cli
