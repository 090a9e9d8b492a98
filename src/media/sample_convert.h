// Conversion of decoded or filtered media frames to interleaved 32-bit
// float samples, full scale 1.0.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

namespace bv {

// True when the sample format is one that convert_frame handles.
bool convertible_format(int format);

// Converts the frame's nb_samples sample frames into `channels` interleaved
// float channels at dst. Integer samples are scaled so that full scale is
// 1.0 (16-bit x becomes x / 32768, as FFmpeg converts them); float samples
// keep their value, overs above full scale included: nothing is clamped. A
// sample that is not a finite number becomes 0. The frame's own channel
// count src_channels may differ: into one channel, every source channel is
// averaged; into more, channel k takes source channel k (or k modulo
// src_channels when the source has fewer). Only the frame's own data is
// read. Returns false, writing nothing, for a format outside the table.
bool convert_frame(const AVFrame *frame, int src_channels, float *dst, int channels);

} // namespace bv
