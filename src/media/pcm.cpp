#include "media/pcm.h"

namespace bv {

ReallocFn g_block_realloc = std::realloc;

bool grow_block(int16_t **block, int64_t *capacity, int64_t count, int64_t more, int channels,
                double *bytes_wanted) {
  const int64_t need = count + more;
  if (need <= *capacity)
    return true;
  int64_t cap = *capacity == 0 ? kFirstCapacity : *capacity * 2;
  if (need > cap)
    cap = need;
  const double bytes = static_cast<double>(cap) * channels * 2.0;
  if (bytes_wanted)
    *bytes_wanted = bytes;
  void *grown = nullptr;
  if (bytes <= static_cast<double>(SIZE_MAX / 2))
    grown = g_block_realloc(*block, static_cast<std::size_t>(cap) * channels * 2);
  if (!grown)
    return false;
  *block = static_cast<int16_t *>(grown);
  *capacity = cap;
  return true;
}

} // namespace bv
