// The input decoder: the best audio stream of a file, read as interleaved
// float blocks (full scale 1.0, nothing clamped) of any size asked for.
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

namespace detail {

// A decoder's state. The members are declared so that destruction releases
// the packet and media frame, then the codec context, then the format
// context.
struct DecoderState {
  InputContextPtr fmt_ctx;
  CodecContextPtr codec_ctx;
  FramePtr frame;
  PacketPtr packet;
  int stream_index = 0;
  int sample_rate = 0;
  int channels = 0; // 1..8; a stream of any other count decodes as 1
  // The stream's channel layout as AV_CH_* bits, one per channel in the
  // order the samples are interleaved; 0 when it states none (or one that
  // is not a set of named positions), so the default layout for the count
  // applies.
  uint64_t channel_mask = 0;
  double duration = 0; // seconds, 0 when the file states none
  std::string codec_name;
  std::string format_name;
  // The source's resolution: 16 for 8- and 16-bit integer samples and for
  // every lossy codec (whose decoded floats carry no resolution of their
  // own), 24 or 32 for deeper integer samples, 32 with `float_samples` for
  // floating-point ones. It chooses the depth a lossless output keeps.
  int bits = 16;
  bool float_samples = false;
  std::string path; // as given to open()

  // `duration` is not known to be the length of the audio: the container
  // estimated it from the bit rate or states none, or it is an mp3's, whose
  // header counts whole frames (FFmpeg 5.1 includes the encoder's delay and
  // padding in it, 8.x does not), or it is the container's whole length
  // beside other streams, none being stated for the audio (Matroska), so
  // that a longer stream beside it sets it. The decoded length is the one
  // to report.
  bool duration_estimated = false;

  // Set once the stream ended: the input's tail could not be decoded (a
  // read or decoding error with no audio after it), or the audio fell
  // clearly short of the length the container declared, or an Ogg file's
  // last page was cut short. The audio before the damage was handed out.
  // `damage` says why, for debug output ("" when not damaged).
  bool damaged = false;
  std::string damage;
  // Seconds of audio handed out (decoded / sample_rate), set once the
  // stream ended.
  double decoded_duration = 0;

  // The length the container declared, in sample frames (-1: none), and
  // whether it counts exactly the audio (a PCM wav's data chunk, a flac
  // file's STREAMINFO) rather than including a codec's priming and padding.
  int64_t declared_frames = -1;
  bool declared_exact = false;
  int max_frame = 0; // the largest media frame decoded so far

  // Damage in the middle of the stream: packets the decoder refused, and
  // audio the demuxer skipped over (seen as a jump in the timestamps, or in
  // a raw mp3 or AAC stream as bytes between two packets), are replaced by
  // silence of their duration, so the audio after them keeps its time.
  // `packets_lost` counts them (estimated from the gap's length where the
  // demuxer skipped them); any loss marks the input damaged. Packets
  // refused with no audio after them are a damaged tail: they end the
  // stream and are not counted here.
  int64_t packets_lost = 0;

  // Reading state: the decoded frame held in `frame` that has not been
  // handed out yet starts at `frame_pos`; `pending` is true while it holds
  // such samples.
  int64_t frame_pos = 0;
  bool pending = false;
  bool flushing = false;      // the demuxer is used up and the decoder drained
  bool ended = false;         // every frame has been handed out
  int64_t decoded = 0;        // sample frames handed out so far
  std::vector<float> partial; // the pending frame, converted, when handed out in pieces

  // Repair state: sample frames of silence still to hand out before the
  // pending frame; the timestamp (in sample frames) the next frame should
  // have (`have_next_pts`); packets refused since the last frame, their
  // known duration and the first refusal's text; and, for raw streams, the
  // byte just past the last packet read, the bytes skipped since the last
  // frame and the bytes and sample frames of every packet decoded, which
  // give a skipped byte range its duration.
  int64_t silence = 0;
  int64_t filled = 0; // silence handed out or due, in all
  int64_t next_pts = 0;
  bool have_next_pts = false;
  int64_t refused = 0;
  int64_t refused_frames = 0;
  int64_t refused_bytes = 0;
  int64_t last_packet_frames = 0;
  int64_t last_packet_bytes = 0;
  std::string refusal;
  int consecutive_errors = 0;
  bool raw_stream = false;
  int64_t next_pos = -1;
  int64_t skipped_bytes = 0;
  int64_t bytes_decoded = 0;
  int64_t frames_decoded = 0;

  // Frames at another rate than the one the stream opened at (a stream
  // whose rate changes part-way) are resampled to it; the resampler is made
  // again whenever the rate, sample format or channel count it takes
  // changes.
  SwrPtr swr;
  FramePtr resampled;
  int swr_rate = 0, swr_format = -1, swr_channels = 0;
};

} // namespace detail

// One input file: its best audio stream, opened, read in blocks of any size
// and closed. Until open() succeeds, and after close(), it holds nothing;
// the stream's properties are read through the accessors below.
class Decoder {
public:
  Decoder() = default;
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  // Opens path, chooses its best audio stream and opens a decoder for it.
  // Returns success with every property filled, or the failure with
  // nothing left open. A stream whose rate is outside
  // kMinSampleRate..kMaxSampleRate is refused ("unsupported sample rate N
  // Hz in <path> (accepted: 8000 to 768000 Hz)"). An input that is still
  // open is closed first.
  Status open(const char *path);

  // Reads up to max_frames sample frames into dst (channels() interleaved
  // float samples per frame). Returns the count read: less than max_frames
  // only at the end of the stream, 0 once it is used up. A packet the
  // decoder refuses is skipped and its time filled with silence (see
  // packets_lost()); once some audio has decoded, a read error ends the
  // stream with damaged() set. Fails when a frame's sample format cannot be
  // converted, and, at the end, when the stream gave no audio at all ("no
  // audio data decoded from <path>").
  Result<int64_t> read(float *dst, int64_t max_frames);

  // Decodes the rest of the stream into one block. Fails as read() does,
  // and with "oom (N MB needed)" when the block cannot grow; no block is
  // left allocated on failure. The input stays open either way.
  Result<PcmBlock> read_all();

  // Releases the packet and media frame, the codec context, then the
  // format context. Closing a closed or never-opened decoder does nothing;
  // the properties read after it are those of a decoder never opened.
  void close();

  // Whether it holds anything FFmpeg made (a file, a codec, a frame or a
  // packet): after a failed open() or close(), nothing.
  bool is_open() const { return s_.fmt_ctx || s_.codec_ctx || s_.frame || s_.packet; }

  // The stream, once opened.
  int sample_rate() const { return s_.sample_rate; }
  int channels() const { return s_.channels; }
  uint64_t channel_mask() const { return s_.channel_mask; }
  double duration() const { return s_.duration; }
  bool duration_estimated() const { return s_.duration_estimated; }
  int64_t declared_frames() const { return s_.declared_frames; }
  bool declared_exact() const { return s_.declared_exact; }
  int stream_index() const { return s_.stream_index; }
  const std::string &codec_name() const { return s_.codec_name; }
  const std::string &format_name() const { return s_.format_name; }
  const std::string &path() const { return s_.path; }
  int bits() const { return s_.bits; }
  bool float_samples() const { return s_.float_samples; }

  // What reading found (final once the stream ended).
  bool damaged() const { return s_.damaged; }
  const std::string &damage() const { return s_.damage; }
  double decoded_duration() const { return s_.decoded_duration; }
  int64_t packets_lost() const { return s_.packets_lost; }
  int max_frame() const { return s_.max_frame; }

private:
  detail::DecoderState s_;
};

} // namespace bv
