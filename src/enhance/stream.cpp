// Moving blocks in and out of spill files.

#include "enhance/stages.h"

namespace bv {

// Copies a block's samples into a new spill file, and reads a whole spill file back into memory. A
// failure either way returns the error, not partial data.
Result<SpillFile> spill_of(const PcmBlock &block) {
  Result<SpillFile> s = SpillFile::create("", block.channels());
  if (!s.ok())
    return s;
  BV_TRY(s->append(block.data(), block.frames()));
  return s;
}

Result<PcmBlock> block_of(const SpillFile &spill) {
  PcmBlock out(spill.channels());
  if (spill.frames() > 0) {
    if (!out.reserve_more(spill.frames()))
      return oom_error();
    Result<int64_t> got = spill.read(0, out.data(), spill.frames());
    if (!got.ok())
      return got.error();
    // Commits the count read, not the count asked for.
    out.commit(*got);
  }
  return out;
}

} // namespace bv
