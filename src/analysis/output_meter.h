// Measuring the written output while it is encoded: the encoded packets
// are decoded again on a thread of their own, as reading the finished file
// would decode them, and metered as measuring that file would meter them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/measure.h"
#include "base/worker.h"
#include "media/ff_holders.h"
#include "media/writer.h"

namespace bv {

// Whether the output meter gives exactly the figures of reading the
// written file of this format (the writer's extension, "m4a", "wav", ...)
// back, with this FFmpeg. It does for wav, flac, m4a, mp4, mp3 and opus;
// not for ogg (Vorbis), whose demuxer trims the end from the page
// granules, which depend on how the muxer paged the packets.
bool output_meter_exact(const char *format);

// What the output meter found.
struct OutputFigures {
  // False: the figures are not known here (a format the meter does not
  // measure exactly, a write that failed, a decoding or metering failure);
  // the caller measures the written file instead.
  bool available = false;
  // As measuring the file says: false when no loudness was measured (no
  // audio at all, or too little to gate).
  bool measured = false;
  LoudnessStats stats;
  // The sample frames metered: those reading the file decodes.
  int64_t frames = 0;
};

// The packet tap that measures the output. The calling sequence:
//
//   Writer writer;
//   BV_TRY(writer.open(path, rate, channels, extras));
//   OutputMeter om;
//   om.start(writer, threads, pass_block_frames);   // never fails
//   writer.set_packet_tap(&om);
//   ... writer.write(...) (on any one thread) ...
//   BV_TRY(writer.close());
//   OutputFigures f = om.finish();
//   if (!f.available) measure the file at writer.written_path() as before
//   writer.commit();
//
// The meter must outlive the writer's writing (declare it before the
// writer, or call finish() or destroy it only after close() returned or
// the writer is gone). On a failed write finish() (or the destructor)
// joins the thread and reports not available.
//
// The figures are those of measure_file(written_path, threads): the stream
// is decoded with the file's decoder, converted to interleaved 16-bit as
// the input decoder converts, the priming the demuxer skips is skipped and
// the end it trims is trimmed, the layout is the one the file states, and
// the meter (started with the same rate, channels, threads and layout) is
// given the same blocks of block_frames(rate) frames.
class OutputMeter final : public PacketTap {
public:
  using BlockFrames = int64_t (*)(int sample_rate);

  OutputMeter();
  ~OutputMeter() override;
  OutputMeter(const OutputMeter &) = delete;
  OutputMeter &operator=(const OutputMeter &) = delete;

  // Sets up the decoder and the meter for the writer's stream and starts
  // the decoding thread. A format the meter does not measure exactly, or
  // anything that cannot be set up, leaves it idle: packets are then
  // ignored and finish() says not available.
  void start(const Writer &writer, int threads, BlockFrames block_frames);

  // The tap (on the writer's encoding thread): a reference to the packet
  // is queued, waiting while the queue is full.
  void packet(const AVPacket *pkt) override;
  void end() override;

  // Waits for the decoding thread (the stream ended) and returns the
  // figures; not available when end() was never called. Later calls give
  // the same figures.
  OutputFigures finish();

private:
  // How the demuxer cuts the decoded stream of the written file.
  struct Trim {
    int64_t skip = 0;      // sample frames dropped at the start
    bool trim_end = false; // whether the stream ends at the packets' end time
  };

  void run();
  void stop();
  bool decode(AVPacket *pkt);
  bool emit(const AVFrame *f);
  bool push_front(int64_t frames);
  void finish_stream();

  // Set up by start().
  Trim trim_;
  CodecContextPtr codec_;
  FramePtr frame_;
  Meter meter_;
  int rate_ = 0;
  int channels_ = 0;
  AVRational time_base_{0, 1};
  int64_t block_ = 0;

  // Decoding state (the thread's).
  std::vector<float> convert_; // one frame converted
  // Frames decoded (after the skip) and not yet metered: held back until
  // more than a block is there, so that the end trim can still cut them.
  std::vector<float> pending_;
  int64_t pending_frames_ = 0;
  int64_t decoded_ = 0;          // frames decoded, before the skip
  int64_t kept_ = 0;             // frames given to the meter
  int64_t end_time_ = INT64_MIN; // the latest packet end (pts + duration)
  bool failed_ = false;
  OutputFigures result_;

  // The queue between the encoding thread and the decoding thread.
  static constexpr std::size_t kDepth = 256;
  BoundedQueue<PacketPtr> queue_{kDepth};
  std::atomic<bool> ended_{false}; // end() was called
  std::atomic<bool> lost_{false};  // a packet could not be kept: no figures
  bool running_ = false;
  Worker worker_; // declared last: stopped and joined first
};

} // namespace bv
