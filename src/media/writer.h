// The output writer: interleaved float blocks into a media file chosen by
// extension, written under a temporary name and put in place when complete.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/hooks.h"
#include "options/options.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVFrame;
struct AVPacket;
struct AVCodecParameters;

namespace bv {

// Output choices beyond what the extension gives (the options keys
// "codec", "bitrate_kbps" and "sample_rate").
struct OutputChoices {
  // The encoder within the container: "aac" or "alac" (m4a, mp4),
  // "libmp3lame" (mp3), "flac" (flac, ogg), "pcm" (wav), "libopus" (opus,
  // ogg), "libvorbis" (ogg); empty: the format's own.
  std::string codec;
  // The bit rate of a lossy encoder in kb/s; 0: its default. Lossless
  // encoders have none and ignore it.
  int bitrate_kbps = 0;
  // The rate to write at (the nearest the encoder takes); 0: the input's.
  int sample_rate = 0;
  // The depth of a lossless output ("bit_depth"): 16, 24 or 32 (float, wav
  // only); 0: the source's, as source_bits and source_float give it (16-bit
  // sources at 16, deeper integer ones at 24, float ones as float in wav
  // and at 24 bits in flac and alac). Lossy codecs take floats whatever it
  // says.
  int bit_depth = 0;
  // Whether a reduction from a deeper source to 16 bits gets triangular
  // (TPDF) dither ("dither").
  bool dither = true;
  int source_bits = 16;
  bool source_float = false;
};

// The bit rate a lossy encoder ("aac", "libmp3lame", "libvorbis",
// "libopus") is run at: the one chosen (kb/s, 0: none), else the stereo
// figure scaled by the channel count above stereo; AAC's never above what
// it can code at the rate.
int64_t encoder_bit_rate(const char *encoder, int rate, int channels, int bitrate_kbps);

// The choices an options document made, for a source of that resolution.
OutputChoices output_choices(const EnhanceOptions &opts, int source_bits = 16,
                             bool source_float = false);

// What a writer is given besides the samples.
struct WriteExtras {
  // A file whose tags, chapters and attached picture the output keeps where
  // its container can hold them (see media/metadata.h); null for none. A
  // source that cannot be read for them does not fail the write.
  const char *metadata_from = nullptr;
  // The samples' channel layout as AV_CH_* bits (one per channel, in the
  // order they are interleaved); 0 when they have none, for the default
  // layout of the count.
  uint64_t channel_mask = 0;
  // Codec, bit rate and rate, where not the format's defaults.
  OutputChoices choices{};
  // Where a time of the source lands in the audio written, when stretches
  // of it were cut out (silence trimming): sample frames at `timeline_rate`
  // in, sample frames out. Chapters move by it; unset, they stay.
  std::function<int64_t(int64_t)> move_frame{};
  int timeline_rate = 0;
};

// How an output file will be written, known before any audio is made.
struct OutputPlan {
  // The rate the encoder runs at: the input's when the encoder takes it,
  // else the nearest it takes (the lowest above the input's, or else the
  // highest below), to which the writer resamples.
  int encoder_rate = 0;
  // The layout written (AV_CH_* bits).
  uint64_t channel_mask = 0;
  // Whether the input's layout is remixed to it, because the format cannot
  // state the input's own.
  bool remixed = false;
  // The output choices written otherwise than asked, one line each in the
  // style of the options document's warnings: a "bit_depth" for a lossy
  // format or a "bitrate_kbps" for a lossless one (ignored), a bit rate the
  // encoder changes ("\"bitrate_kbps\" 512 is above libmp3lame's 320 kb/s at
  // 44100 Hz: 320 kb/s used"), a "sample_rate" the encoder does not take,
  // and a bit rate libvorbis codes only at another rate than the input's.
  std::vector<std::string> warnings;
};

// Plans an output of rate and channels with layout mask (0: none) into
// path. Fails as Writer::open fails before it opens anything: an
// unsupported extension or settings, an encoder missing from the FFmpeg
// build, a channel count the format cannot hold ("mp3 output holds at most
// 2 channels, not 6"), or no rate the encoder opens at.
Result<OutputPlan> plan_output(const char *path, int rate, int channels, uint64_t mask = 0,
                               const OutputChoices &choices = {});

// The encoded stream as a packet tap sees it.
struct EncodedStream {
  const char *format = "";                     // the output's extension: "m4a", "wav", ...
  const AVCodecParameters *codecpar = nullptr; // the stream's; valid while the writer is open
  AVRational time_base{0, 1};                  // of the packets' timestamps (the stream's)
  int initial_padding = 0;                     // the encoder's priming, in samples at its rate
  int sample_rate = 0;                         // the encoder's
  int channels = 0;
  uint64_t channel_mask = 0; // the layout written (AV_CH_* bits)
};

// Sees the encoded stream as the file gets it: packet() is called with
// every packet, timestamps in EncodedStream::time_base, just before it is
// handed to the muxer (the packet is the writer's: a tap keeps a reference
// of its own, and must return quickly, as it runs on the thread that
// encodes); end() once the encoder is drained and its last packet was
// handed over, before the trailer. A write that fails part-way never calls
// end().
class PacketTap {
public:
  virtual ~PacketTap();
  virtual void packet(const AVPacket *pkt) = 0;
  virtual void end() = 0;
};

// Writes sample blocks at a rate and channel count (1..8) into out_path,
// whose extension (wav, m4a, mp4, mp3, ogg, opus, flac) chooses container
// and codec. The steps are open (container, encoder, converter, temporary
// file, header), write (convert into a sample FIFO, encode every whole
// encoder frame), finish (the last partial frame, drain the encoder, write
// the trailer, close, rename over out_path). The file is written under a
// temporary name in the same directory, so a writer destroyed before
// finish() succeeded (a failure or a cancelled call) leaves any existing
// out_path as it was and no temporary behind. Every FFmpeg object made is
// released.
class Writer {
public:
  Writer();
  ~Writer();
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // Opens the output as plan_output plans it (and fails as it does).
  Status open(const char *out_path, int rate, int channels, const WriteExtras &extras = {});
  // Appends frames sample frames (channels interleaved samples each).
  Status write(const float *samples, int64_t frames);
  // Completes the file; a failure at any step (the encoder's drain
  // included) fails it and leaves out_path as it was. finish() is close()
  // then commit().
  Status finish();
  // Completes the file under its temporary name (trailer written, file
  // closed) without putting it in place yet, so the caller can read it
  // back first.
  Status close();
  // Where the closed file is until commit(): the temporary, or out_path
  // itself when the target is written directly (a device).
  const std::string &written_path() const;
  // Renames the closed temporary over out_path.
  Status commit();
  // After commit(): the other hard links of the file it replaced, which
  // still name the previous content (0 when none).
  int links_broken() const;
  // Before commit(): how many it will leave on the previous content.
  int links_to_break() const;

  // Whether out_path is written directly, with no temporary (a device);
  // false before open.
  bool writes_directly() const;
  // The rate the encoder runs at (OutputPlan::encoder_rate); 0 before open.
  int encoder_rate() const;
  // The layout written (OutputPlan::channel_mask); 0 before open.
  uint64_t channel_mask() const;
  // Samples written so far that the conversion to the encoder's integer
  // format clipped (beyond full scale); 0 for encoders that take floats.
  int64_t clipped_samples() const;

  // The encoded stream (codec parameters, packet time base, priming);
  // null before open and after a failure, and once committed.
  const EncodedStream *encoded_stream() const;
  // Hands every packet to tap (not owned; it must outlive the writer's
  // writing, or be removed with null first). Set after open and before the
  // first write; a writer without one writes exactly as before.
  void set_packet_tap(PacketTap *tap);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Open, write the whole block and finish in one call.
Status write_output(const float *samples, int64_t frames, int rate, int channels,
                    const char *out_path);

} // namespace bv
