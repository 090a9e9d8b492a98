// The input decoder: the best audio stream of a file, read as interleaved
// 16-bit blocks of any size the caller asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/ff_holders.h"
#include "media/pcm.h"

namespace bv {

// The sample rates an input may have. Below 8 kHz the loudness meter's
// K-weighting shelf (1.68 kHz) nears the Nyquist frequency, so its figures
// drift and then make no sense (and FFmpeg's meter crashes at 1 or 2 Hz),
// and the mp3 and AAC encoders refuse the rate; far above 768 kHz the meter
// cannot be set up at all, and no encoder but PCM takes such rates.
inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 768000;

// One opened input. The members are declared so that destruction releases
// the packet and media frame, then the codec context, then the format
// context.
struct Decoder {
  InputContextPtr fmt_ctx;
  CodecContextPtr codec_ctx;
  FramePtr frame;
  PacketPtr packet;
  int stream_index = 0;
  int sample_rate = 0;
  int channels = 0;    // 1..8; a stream of any other count decodes as 1
  // The stream's channel layout as AV_CH_* bits, one per channel in the
  // order the samples are interleaved; 0 when it states none (or one that
  // is not a set of named positions), so the default layout for the count
  // applies.
  uint64_t channel_mask = 0;
  double duration = 0; // seconds, 0 when the file states none
  std::string codec_name;
  std::string format_name;
  std::string path; // as given to decode_open

  // Reading state: the decoded frame held in `frame` that has not been
  // handed out yet starts at `frame_pos`; `pending` is true while it holds
  // such samples.
  int64_t frame_pos = 0;
  bool pending = false;
  bool flushing = false;        // the demuxer is used up and the decoder drained
  bool ended = false;           // every frame has been handed out
  int64_t decoded = 0;          // sample frames handed out so far
  std::vector<int16_t> partial; // the pending frame, converted, when handed out in pieces
};

// Opens path, chooses its best audio stream and opens a decoder for it.
// Returns success with every field filled, or the failure with nothing left
// open. A stream whose rate is outside kMinSampleRate..kMaxSampleRate is
// refused ("unsupported sample rate N Hz in <path> (accepted: 8000 to
// 768000 Hz)"). A record that is still open is released first.
Status decode_open(Decoder *d, const char *path);

// Reads up to max_frames sample frames into dst (d->channels interleaved
// 16-bit samples per frame). Returns the count read: less than max_frames
// only at the end of the stream, 0 once it is used up. Fails when a packet
// or frame cannot be decoded (the end of decoding included: a decoder that
// fails while it is drained fails the read), when a frame's sample format
// cannot be converted, and, at the end, when the stream gave no audio at
// all ("no audio data decoded from <path>").
Result<int64_t> decode_read(Decoder *d, int16_t *dst, int64_t max_frames);

// Decodes the rest of the stream into one block. Fails as decode_read does,
// and with "oom (N MB needed)" when the block cannot grow; no block is left
// allocated on failure. The decoder stays open either way.
Result<PcmBlock> decode_all(Decoder *d);

// Releases an opened decoder: its packet and media frame, its codec context,
// then its format context. Releasing a released or never-opened decoder
// does nothing.
void decode_release(Decoder *d);

} // namespace bv
