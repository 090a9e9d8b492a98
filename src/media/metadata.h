// What an output keeps of its source besides the audio: container and
// stream tags, chapters and the attached picture (cover art).
#pragma once

#include <functional>

#include <vector>

#include "base/error.h"
#include "media/ff_holders.h"

namespace bv {

// The pictures added to an output, whose packets are written right after
// its header.
struct MetadataCopy {
  struct Picture {
    int stream_index = 0;
    PacketPtr packet;
  };
  std::vector<Picture> pictures;
};

// Copies into the output context `out` (its audio stream `audio` made,
// header not yet written) what the file `from` holds that the container
// can keep: its tags and its audio stream's (into the container's tags, or
// for Ogg into the stream's, where the Ogg muxer reads its comments), its
// chapters with their titles, and its attached picture as a picture stream
// for the muxers that write one (mp3 as ID3v2 APIC, mp4/m4a as cover art,
// flac as a PICTURE block). Tags that describe the old encoding are
// dropped: the encoder and its options, durations and bit rates, codec
// delay and gapless data (iTunSMPB), the brands of the old MP4, the old
// channel-mask comment, and loudness gains (REPLAYGAIN_*, R128_*), which
// are wrong once the loudness has changed. A source that cannot be opened
// adds nothing (said in debug output only): the audio matters more.
// move_frame, when set, moves each chapter's start and end (sample frames
// at `rate`) as stretches of the source were cut out.
MetadataCopy copy_metadata(AVFormatContext *out, AVStream *audio, const char *from,
                           const std::function<int64_t(int64_t)> &move_frame = {}, int rate = 0);

// Writes the pictures' packets; call right after the header.
Status write_metadata_packets(AVFormatContext *out, MetadataCopy *copy);

// Moves the chapters of out into *comments as FLAC and Ogg keep them
// (CHAPTER001=00:01:30.000, CHAPTER001NAME=title); out is left without any.
void chapters_as_comments(AVFormatContext *out, AVDictionary **comments);

// Whether a tag of the source is dropped from the output (see above).
bool stale_tag(const char *key);

} // namespace bv
