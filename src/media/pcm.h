// The whole-file sample block: interleaved signed 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace bv {

// Frees a block made with malloc/realloc.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using SampleBlock = std::unique_ptr<int16_t, FreeDeleter>;

// A block of interleaved 16-bit samples and its sample-frame count; channel
// count and rate travel beside it.
struct PcmBuffer {
  SampleBlock samples;
  int64_t frames = 0;
};

// First capacity of a growing block, in sample frames.
inline constexpr int64_t kFirstCapacity = 1048576;

// Makes room in a growing block for `more` sample frames beyond `count`:
// the capacity doubles (first 1,048,576 frames), or becomes exactly the
// need when that is larger. Returns false, with block and capacity
// unchanged, when the block cannot grow; *bytes_wanted then holds the size
// that was asked for.
// The reallocation function used by grow_block; tests replace it to make a
// block fail to grow.
using ReallocFn = void *(*)(void *, std::size_t);
extern ReallocFn g_block_realloc;

bool grow_block(int16_t **block, int64_t *capacity, int64_t count, int64_t more, int channels,
                double *bytes_wanted);

} // namespace bv
