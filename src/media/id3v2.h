// The ID3v2 tag at the start of an MP3, edited frame by frame: every frame
// but the replaced TXXX frames is kept byte for byte, in its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/retag.h"

namespace bv {

// The bytes of the ID3v2 tag the 10 bytes `head` begin (header, frames,
// padding and the footer of a v2.4 tag that has one); 0 when head is not
// an ID3v2 header.
uint64_t id3v2_tag_size(const std::string &head);

// A whole ID3v2.3 or v2.4 tag in, the tag of the same version out: its
// frames in their order byte for byte, but the TXXX frames whose
// description starts with one of `replace_prefixes` (compared without
// regard to letter case), then a TXXX frame for each of `tags`, then
// padding (the old tag's size where the frames fit in it) and no footer.
// nullopt when the tag holds what the edit does not carry soundly (v2.2,
// unsynchronisation, an extended header, unknown flags, compressed or
// encrypted frames, a frame running past the tag, non-ASCII text for a
// v2.3 tag): the caller rewrites the tag another way.
std::optional<std::string> id3v2_with_tags(const std::string &tag, const TagList &tags,
                                           const std::vector<std::string> &replace_prefixes);

} // namespace bv
