// libFuzzer program: each input goes through the FLAC metadata entry (entries.h); a
// broken promise aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string broken = bvfuzz::flac_metadata(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "bvfuzz: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
