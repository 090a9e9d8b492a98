// What each fuzz target does with one input, shared by the libFuzzer
// programs and by the regression test that replays the inputs kept in
// regressions/<target>/. Each returns "" when the input was handled as the
// interfaces promise, or the broken promise; a crash or a sanitizer report
// is a failure of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bvfuzz {

// The options document parser on the bytes as text.
std::string options_document(const uint8_t *data, std::size_t size);

// The bytes as a media file: opened, decoded to the end and measured, with
// the decoder's promises checked along the way.
std::string media_file(const uint8_t *data, std::size_t size);

// The bytes as a file name in an input directory: the batch's rules for it
// (accepted or skipped, the output name and path).
std::string batch_name(const uint8_t *data, std::size_t size);

// The bytes as a command line (arguments separated by zero bytes).
std::string command_line(const uint8_t *data, std::size_t size);

// The bytes as an MP3's ID3v2 tag, given loudness tags: the edit declines
// it or gives a whole tag of the same version, which the same edit gives
// again unchanged.
std::string id3v2_tag(const uint8_t *data, std::size_t size);

// The bytes as a FLAC file's metadata, given loudness tags: the edit
// declines it or gives whole metadata, which the same edit gives again
// unchanged.
std::string flac_metadata(const uint8_t *data, std::size_t size);

// The targets by name, for the regression test.
using Entry = std::string (*)(const uint8_t *, std::size_t);
struct Target {
  const char *name;
  Entry entry;
};
inline constexpr Target kTargets[] = {
    {"options", options_document}, {"media", media_file}, {"batch_names", batch_name},
    {"args", command_line},        {"id3v2", id3v2_tag},  {"flac_metadata", flac_metadata},
};

} // namespace bvfuzz
