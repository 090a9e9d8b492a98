// Conversion of decoded or filtered media frames to interleaved 16-bit.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

namespace bv {

// How the two 16-bit formats are treated: the decoder copies them, the
// filter graph runner scales them by 32767/32768.
enum class S16Mode { Copy, Scale };

// True when the sample format is one that convert_frame handles.
bool convertible_format(int format);

// Converts the frame's nb_samples sample frames into `channels` interleaved
// 16-bit channels at dst. The frame's own channel count src_channels may
// differ: into one channel, every source channel is averaged; into more,
// channel k takes source channel k (or k modulo src_channels when the source
// has fewer). Only the frame's own data is read. Returns false, writing
// nothing, for a format outside the table.
bool convert_frame(const AVFrame *frame, int src_channels, int16_t *dst, int channels,
                   S16Mode mode);

} // namespace bv
