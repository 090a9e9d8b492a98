// The AAC encode of a long recording on several threads: the audio is cut
// into segments on the encoder's frame grid, each segment is encoded by an
// encoder of its own that starts a few frames early (the pre-roll, whose
// packets are dropped) so that its state has settled by the segment's first
// frame, and the segments' packets are joined in order into one stream with
// continuous timestamps, muxed as the writer muxes (m4a, mp4). Every packet
// covers the samples it covers in the encode on one thread; only the
// priming at the very start is the encoder's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/writer.h"

namespace bv {

// Reads up to n interleaved float sample frames (full scale 1.0) starting
// at frame `at` into dst and returns how many it read. Called from the
// encoding threads at once, each for its own range (ranges overlap by the
// pre-roll), so it must be safe to call concurrently (SpillFile::read is).
using FloatReader = std::function<Result<int64_t>(int64_t at, float *dst, int64_t n)>;

// The samples of one AAC frame: the grid segments are cut on.
inline constexpr int kAacFrame = 1024;

// Encoder frames encoded before a segment's first one and dropped. From 4
// on, the windows either side of a join overlap as they should; beyond
// that the worst join of a 12-minute programme moves between +3 and +13 dB
// over the codec's own difference from its input without settling (the
// encoder's state never becomes the one-thread encoder's), and 64 gave the
// lowest worst join for its cost (1.4 s of audio more per segment). See
// bench/bench_segment_joins.cpp and bench/RESULTS.md.
inline constexpr int kSegmentPreroll = 64;

// Encoder frames either side of a planned join that the join may move to.
inline constexpr int kJoinSearch = 8;

// Where two segments were joined: the first sample frame of the one frame
// decoded from both encoders' packets, and that frame's RMS difference
// from the input over the two encoders' own there (1: the join adds
// nothing; NaN where it could not be decoded).
struct JoinMade {
  int64_t at = 0;
  double added = 0;
};

// How a recording is cut.
struct SegmentSettings {
  // Threads that encode (besides the calling one, which muxes and reports
  // progress). At 1, or for a recording shorter than min_frames, the file
  // is encoded as one segment on one thread.
  int threads = 1;
  // The shortest recording that is cut, in sample frames; 0: ten minutes
  // at the encoder's rate.
  int64_t min_frames = 0;
  // Encoder frames of pre-roll before each segment but the first.
  int preroll = kSegmentPreroll;
  // Encoder frames either side of each planned join among which the join
  // is made where the two encodes meet best (0: at the planned frame).
  int join_search = kJoinSearch;
  // When set, filled with each join as it was made.
  std::vector<JoinMade> *joins_made = nullptr;
  // The longest segment, in sample frames; 0: what keeps a segment's
  // packets (held until the segments before it are written) at about
  // 4 MB, and at least a minute: 167 s of stereo at 192 kb/s. A long file
  // has more segments than threads (a whole number per thread), taken in
  // order, so memory does not grow with its length.
  int64_t max_segment_frames = 0;
  // Told on the calling thread, about ten times a second and at the end,
  // how many sample frames are encoded so far; a failure (a cancel) stops
  // every segment and is the encode's result.
  std::function<Status(int64_t done)> progress;
};

// One segment: frames [begin, end) of the recording, whose packets are
// those with timestamps from begin - 1024 (the one that completes the
// samples before begin) up to end - 1024.
struct Segment {
  int64_t begin = 0;
  int64_t end = 0;
};

// The segments a recording of `frames` at `rate` is cut into (one when it
// is not cut). Boundaries are multiples of kAacFrame.
std::vector<Segment> plan_segments(int64_t frames, int rate, int channels, int64_t bit_rate,
                                   const SegmentSettings &settings);

// Whether an output is one this encoder writes: AAC in m4a or mp4 (the
// format's own codec or "aac" chosen), at the input's rate (no resampling
// on the way to the encoder).
bool segmented_encode_fits(const char *out_path, int rate, int channels, uint64_t mask,
                           const OutputChoices &choices);

// Writes one m4a/mp4 file from samples read at any position, as Writer
// writes it from samples pushed in order: the same encoder settings, the
// same tags, chapters and picture, the same temporary and commit, the same
// packet tap. open, then encode (which ends with the file closed under its
// temporary name), then commit. A failure or a cancel at any step, or an
// encoder destroyed before commit, leaves no thread, no temporary, and any
// existing out_path as it was.
class SegmentedEncoder {
public:
  SegmentedEncoder();
  ~SegmentedEncoder();
  SegmentedEncoder(const SegmentedEncoder &) = delete;
  SegmentedEncoder &operator=(const SegmentedEncoder &) = delete;

  // Opens the output (temporary, header, tags). Fails as Writer::open does,
  // and with "unsupported" for an output segmented_encode_fits refuses.
  Status open(const char *out_path, int rate, int channels, const WriteExtras &extras = {});
  // As Writer::set_packet_tap: set after open, before encode. The tap is
  // called on the calling thread, packet by packet in order.
  void set_packet_tap(PacketTap *tap);
  // As Writer::encoded_stream.
  const EncodedStream *encoded_stream() const;
  int encoder_rate() const;
  uint64_t channel_mask() const;

  // Encodes frames sample frames read through read, cut as settings say,
  // and closes the file under its temporary name.
  Status encode(int64_t frames, const FloatReader &read, const SegmentSettings &settings);
  // As Writer::written_path, commit, links_broken and links_to_break.
  const std::string &written_path() const;
  Status commit();
  int links_broken() const;
  int links_to_break() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Open, encode and commit in one call.
Status segmented_encode(const char *out_path, int rate, int channels, int64_t frames,
                        const FloatReader &read, const SegmentSettings &settings,
                        const WriteExtras &extras = {});

} // namespace bv
