// The output writer: a 16-bit block into a media file chosen by extension.
#pragma once

#include <cstdint>

struct AVFrame;

namespace bv {

// Writes frames sample frames of interleaved 16-bit audio at rate and
// channels (1..8) into out_path, whose extension (wav, m4a, mp4, mp3, ogg,
// opus, flac) chooses container and codec. The file is written under a
// temporary name in the same directory and renamed over out_path only when
// complete, so a failure leaves any existing out_path as it was. Returns 0,
// or -1 with the error text set. Every FFmpeg object made is released.
int write_output(const int16_t *samples, int64_t frames, int rate, int channels,
                 const char *out_path);

// Test hooks, internal to the library (null in normal use).
//
// g_writer_frame_observer sees every media frame just before it is sent to
// the encoder, with its samples, format, size and timestamp in place.
using WriterFrameObserver = void (*)(const AVFrame *frame);
extern WriterFrameObserver g_writer_frame_observer;

// g_writer_fault is asked before each step that can fail part-way through a
// file; answering true makes that step fail as if FFmpeg had refused it.
// index counts the calls for the same step within one write, from 0.
enum class WriterStep { FrameBuffer, WritePacket };
using WriterFault = bool (*)(WriterStep step, int64_t index);
extern WriterFault g_writer_fault;

} // namespace bv
