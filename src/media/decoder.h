// The input decoder: a whole audio stream into one interleaved 16-bit block.
#pragma once

#include <cstdint>

#include "media/ff_holders.h"

namespace bv {

// One opened input. The members are declared so that destruction releases
// the media frame, then the codec context, then the format context.
struct Decoder {
  InputContextPtr fmt_ctx;
  CodecContextPtr codec_ctx;
  FramePtr frame;
  int stream_index = 0;
  int sample_rate = 0;
  int channels = 0;    // 1..8; a stream of any other count decodes as 1
  double duration = 0; // seconds, 0 when the file states none
  char codec_name[64] = {};
  char format_name[64] = {};
};

// Opens path, chooses its best audio stream and opens a decoder for it.
// Returns 0 with every field filled, or -1 with the error text set and
// nothing left open. A record that is still open is released first.
int decode_open(Decoder *d, const char *path);

// Decodes the whole stream. Returns 0 with *samples (free with free()) and
// *frames written, or -1 with the error text set, both places untouched and
// no block left allocated. The decoder stays open either way.
int decode_all(Decoder *d, int16_t **samples, int64_t *frames);

// Appends the decoded media frame held in d->frame to a growing block.
int append_frame(Decoder *d, int16_t **block, int64_t *capacity, int64_t *count);

// Releases an opened decoder: its media frame, its codec context, then its
// format context. Releasing a released or never-opened decoder does nothing.
void decode_release(Decoder *d);

} // namespace bv
