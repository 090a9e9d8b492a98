// The output writer: a 16-bit block into a media file chosen by extension.
#pragma once

#include <cstdint>

namespace bv {

// Writes frames sample frames of interleaved 16-bit audio at rate and
// channels (1..8) into out_path, whose extension (wav, m4a, mp4, mp3, ogg,
// opus, flac) chooses container and codec. The file is written under a
// temporary name in the same directory and renamed over out_path only when
// complete, so a failure leaves any existing out_path as it was. Returns 0,
// or -1 with the error text set. Every FFmpeg object made is released.
int write_output(const int16_t *samples, int64_t frames, int rate, int channels,
                 const char *out_path);

} // namespace bv
