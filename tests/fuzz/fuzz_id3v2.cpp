// libFuzzer program: each input goes through the ID3v2 entry (entries.h); a
// broken promise aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string broken = bvfuzz::id3v2_tag(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "bvfuzz: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
