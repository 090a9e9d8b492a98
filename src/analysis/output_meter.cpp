#include "analysis/output_meter.h"

#include <algorithm>
#include <cstring>

#include "graph/log_capture.h"
#include "media/decoder.h"
#include "media/sample_convert.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace bv {

namespace {

bool is(const char *format, const char *name) { return std::strcmp(format, name) == 0; }

// The layout the written file states, as the input decoder reads it back:
// a wav file of one or two channels at up to 48 kHz has a plain format
// header, which states none; a flac file of one or two channels states the
// default layout of the count, whatever layout it was written with.
// Elsewhere the decoder of the stream states what the file states.
uint64_t file_layout(const char *format, int rate, int channels, uint64_t decoder_mask) {
  if (is(format, "wav") && channels <= 2 && rate <= 48000)
    return 0;
  if (is(format, "flac") && channels <= 2)
    return channels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO;
  return decoder_mask;
}

} // namespace

bool output_meter_exact(const char *format) {
  // wav and flac are read back as written. The mp4 demuxer skips the
  // priming its edit list names and does not trim the end; the mp3
  // demuxer skips the LAME header's delay and trims its padding; the Opus
  // decoder skips the pre-skip and the Ogg demuxer trims the end to the
  // last page's granule. Vorbis in Ogg is trimmed by page granules, which depend on how
  // the muxer paged the packets: it is not measured here.
  static constexpr const char *kExact[] = {"wav", "flac", "m4a", "mp4", "mp3", "opus"};
  if (!format)
    return false;
  for (const char *f : kExact)
    if (is(format, f))
      return true;
  return false;
}

OutputMeter::OutputMeter() = default;

OutputMeter::~OutputMeter() { stop(); }

void OutputMeter::start(const Writer &writer, int threads, BlockFrames block_frames) {
  const EncodedStream *es = writer.encoded_stream();
  if (running_ || !es || !es->codecpar || !block_frames || !output_meter_exact(es->format))
    return;
  if (is(es->format, "m4a") || is(es->format, "mp4")) {
    trim_.skip = es->initial_padding;
  } else if (is(es->format, "mp3")) {
    trim_.skip = es->initial_padding;
    trim_.trim_end = true;
  } else if (is(es->format, "opus")) {
    // The Opus decoder skips its header's pre-skip itself.
    trim_.trim_end = true;
  }

  // The file's decoder, opened as the input decoder opens it.
  const AVCodec *codec = avcodec_find_decoder(es->codecpar->codec_id);
  if (!codec)
    return;
  // The encoder's priming is skipped below, as the demuxer skips it:
  // parameters that state it would have FFmpeg 8's decoders skip it again.
  CodecParametersPtr par(avcodec_parameters_alloc());
  if (!par || avcodec_parameters_copy(par.get(), es->codecpar) < 0)
    return;
  par->initial_padding = 0;
  par->trailing_padding = 0;
  codec_.reset(avcodec_alloc_context3(codec));
  frame_.reset(av_frame_alloc());
  if (!codec_ || !frame_ || avcodec_parameters_to_context(codec_.get(), par.get()) < 0 ||
      avcodec_open2(codec_.get(), codec, nullptr) < 0)
    return;
  const AVCodecContext *ctx = codec_.get();
  if (ctx->sample_rate < kMinSampleRate || ctx->sample_rate > kMaxSampleRate)
    return;
  rate_ = ctx->sample_rate;
  const int nb = ctx->ch_layout.nb_channels;
  channels_ = nb >= 1 && nb <= 8 ? nb : 1;
  const uint64_t decoder_mask = ctx->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && nb == channels_
                                    ? ctx->ch_layout.u.mask
                                    : 0;
  const uint64_t mask = file_layout(es->format, rate_, channels_, decoder_mask);
  time_base_ = es->time_base;
  block_ = block_frames(rate_);
  if (block_ <= 0 || !meter_.start(rate_, channels_, threads, mask, false).ok())
    return;
  running_ = worker_
                 .start(
                     [this]() -> Status {
                       run();
                       return {};
                     },
                     [this] { queue_.stop(); })
                 .ok();
}

void OutputMeter::packet(const AVPacket *pkt) {
  if (!running_ || lost_)
    return;
  PacketPtr copy(av_packet_alloc());
  if (!copy || av_packet_ref(copy.get(), pkt) < 0) {
    // Without this packet the figures would not be the file's: none are
    // given.
    lost_ = true;
    queue_.stop();
    return;
  }
  (void)queue_.push(std::move(copy)); // refused once stopped
}

void OutputMeter::end() {
  ended_ = true;
  queue_.close();
}

OutputFigures OutputMeter::finish() {
  if (!running_)
    return result_;
  // A stream that never ended (the write failed) is not decoded further.
  if (!ended_)
    queue_.stop();
  // A decoding thread that failed (an allocation, say) gives no figures.
  if (!worker_.join().ok())
    result_ = OutputFigures{};
  running_ = false;
  return result_;
}

void OutputMeter::stop() {
  queue_.stop();
  worker_.stop();
  running_ = false;
}

void OutputMeter::run() {
  LibraryCall quiet;
  PacketPtr pkt;
  // After a failure the packets are still taken, so the writer never
  // waits for room.
  while (queue_.pop(&pkt))
    if (!failed_ && !decode(pkt.get()))
      failed_ = true;
  // Stopped (a lost packet, a failed write): result_ stays not available.
  if (queue_.stopped() || !ended_)
    return;
  if (!failed_)
    finish_stream();
}

bool OutputMeter::decode(AVPacket *pkt) {
  if (pkt) {
    // An empty packet holds only side data for the muxer (flac's final
    // STREAMINFO): the file holds no packet for it.
    if (pkt->size == 0)
      return true;
    if (pkt->pts != AV_NOPTS_VALUE)
      end_time_ = std::max(end_time_, pkt->pts + pkt->duration);
    // The encoder's own trimming marks go: the trim is applied here, as
    // the demuxer of the file applies it.
    av_packet_free_side_data(pkt);
  }
  if (avcodec_send_packet(codec_.get(), pkt) < 0)
    return false;
  for (;;) {
    const int ret = avcodec_receive_frame(codec_.get(), frame_.get());
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
      return true;
    if (ret < 0)
      return false;
    const bool ok = emit(frame_.get());
    av_frame_unref(frame_.get());
    if (!ok)
      return false;
  }
}

bool OutputMeter::emit(const AVFrame *f) {
  const int64_t n = f->nb_samples;
  if (n <= 0)
    return true;
  if (!convertible_format(f->format))
    return false;
  const int k = channels_;
  convert_.resize(static_cast<std::size_t>(n * k));
  if (!convert_frame(f, f->ch_layout.nb_channels, convert_.data(), k))
    return false;
  const int64_t skipped = std::clamp<int64_t>(trim_.skip - decoded_, 0, n);
  decoded_ += n;
  pending_.insert(pending_.end(), convert_.begin() + skipped * k, convert_.end());
  pending_frames_ += n - skipped;
  // One block more than is metered stays behind for the end trim, which is
  // less than a codec frame.
  while (pending_frames_ >= 2 * block_)
    if (!push_front(block_))
      return false;
  return true;
}

bool OutputMeter::push_front(int64_t frames) {
  if (!meter_.push(pending_.data(), frames).ok())
    return false;
  pending_.erase(pending_.begin(), pending_.begin() + frames * channels_);
  pending_frames_ -= frames;
  kept_ += frames;
  return true;
}

void OutputMeter::finish_stream() {
  // The decoder's last frames.
  if (!decode(nullptr))
    return;
  if (trim_.trim_end && end_time_ != INT64_MIN) {
    const int64_t keep = av_rescale_q(end_time_, time_base_, AVRational{1, rate_});
    if (keep < kept_)
      return; // metered past the end already: not the file's figures
    pending_frames_ = std::min(pending_frames_, keep - kept_);
    pending_.resize(static_cast<std::size_t>(pending_frames_ * channels_));
  }
  while (pending_frames_ > 0)
    if (!push_front(std::min(block_, pending_frames_)))
      return;
  result_.available = true;
  result_.frames = kept_;
  // Reading a file that decodes to nothing measures nothing.
  if (kept_ == 0)
    return;
  Result<Measurement> m = meter_.finish();
  if (!m.ok()) {
    result_.available = false;
    return;
  }
  if (m->found && !(m->stats.integrated < -900)) {
    result_.stats = m->stats;
    result_.measured = true;
  }
}

} // namespace bv
