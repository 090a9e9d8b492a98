// The metadata blocks at the start of a FLAC file, edited block by block:
// every block but the VORBIS_COMMENT block is kept byte for byte, in its
// place, and in that block every comment but the replaced ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/retag.h"

namespace bv {

// The size of the metadata block whose 4-byte header `head` is (the header
// included), and whether it is the last block.
struct FlacBlockHead {
  uint32_t size = 0;
  int type = 0;
  bool last = false;
};
FlacBlockHead flac_block_head(const std::string &head, std::size_t at);

// A FLAC file's whole metadata in ("fLaC", then every block up to the one
// marked last, STREAMINFO first), the metadata with the tags replaced out:
// the blocks in their order byte for byte but the padding, the
// VORBIS_COMMENT block rebuilt (its vendor string and its comments in
// their order byte for byte, but those whose field name starts with one of
// `replace_prefixes`, compared without regard to letter case, then a
// KEY=VALUE comment for each of `tags`; made after STREAMINFO where the
// file had none), then one PADDING block: the old metadata's size where
// the blocks fit in it (the audio stays where it was), else 1 KiB. nullopt
// when the metadata holds what the edit does not carry soundly (a block
// running past the metadata, no STREAMINFO first, more than one
// VORBIS_COMMENT block or one that does not parse, a reserved block type):
// the caller rewrites the file another way.
std::optional<std::string>
flac_metadata_with_tags(const std::string &meta, const TagList &tags,
                        const std::vector<std::string> &replace_prefixes);

} // namespace bv
