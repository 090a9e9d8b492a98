// Rewriting a file's tags without touching its audio: the packets are
// copied as they are (stream copy), only the tags change, and the file is
// replaced atomically.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace bv {

// Tags as key and value, in the order they are to be written.
using TagList = std::vector<std::pair<std::string, std::string>>;

// The containers retag_file writes.
enum class TagContainer {
  Flac, // FLAC: Vorbis comments
  Ogg,  // Ogg (Vorbis, FLAC): Vorbis comments of the audio stream
  Opus, // Ogg Opus: OpusTags
  Mp3,  // MP3: ID3v2 TXXX frames
  Mp4,  // MP4/M4A: iTunes freeform atoms (----:com.apple.iTunes:KEY)
};

// The container of an opened file, judged by its demuxer and audio codec.
// Fails with "cannot tag <format> files (flac, ogg, opus, mp3 and m4a can
// be tagged)" for anything else, and as Decoder::open does for a file that
// cannot be opened.
Result<TagContainer> tag_container(const char *path);

// Replaces the tags of path: every existing tag whose key is one of
// `replace_prefixes` (compared without regard to letter case) is dropped,
// then `tags` are added; every other tag, the chapters and the cover art
// stay. The audio packets are copied byte for byte. The new file is made
// beside the old one (in the same directory, so the rename is atomic) and
// renamed over it (over the file a symbolic link names) with the old one's
// permissions; on any failure the file is left as it was and no temporary
// stays behind.
//
// MP4 files are edited in place of the container's tag atoms only (every
// other byte is kept, chunk offsets moved when the tags precede the
// audio). An MP3 that starts with an ID3v2.3 or v2.4 tag gets a tag of the
// same version with the old frames byte for byte (but the replaced TXXX
// frames) and keeps every byte after it; one without, or with a tag the
// edit does not carry (see id3v2_with_tags) or an APEv2 tag, is remuxed.
// A FLAC file whose metadata blocks the edit carries (see
// flac_metadata_with_tags) keeps every block but its padding byte for
// byte, every Vorbis comment but the replaced ones, and every byte after
// the metadata; any other FLAC file, and Ogg and Opus files, are remuxed
// by FFmpeg with stream copy.
Status retag_file(const std::string &path, TagContainer container, const TagList &tags,
                  const std::vector<std::string> &replace_prefixes);

// The MP4 edit alone: a whole moov atom in, the moov atom with the tags
// replaced out (udta, meta and ilst made where missing). When
// shift_offsets is set (the moov precedes the media data), every chunk
// offset (stco, co64) moves by the change in the moov's size. Fails on an
// atom whose size runs past its parent.
Result<std::string> mp4_moov_with_tags(const std::string &moov, const TagList &tags,
                                       const std::vector<std::string> &replace_prefixes,
                                       bool shift_offsets);

} // namespace bv
