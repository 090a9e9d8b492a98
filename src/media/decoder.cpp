#include "media/decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "media/sample_convert.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace bv {

namespace {

// Releases the handles and clears every other field, leaving the record as
// a freshly made one.
void reset(Decoder *d) {
  decode_release(d);
  d->stream_index = 0;
  d->sample_rate = 0;
  d->channels = 0;
  d->channel_mask = 0;
  d->duration = 0;
  d->codec_name.clear();
  d->format_name.clear();
  d->path.clear();
  d->frame_pos = 0;
  d->pending = false;
  d->flushing = false;
  d->ended = false;
  d->decoded = 0;
}

// Fails decode_open: whatever was opened so far is released.
Error open_failed(Decoder *d, Error e) {
  decode_release(d);
  return e;
}

// The message for a frame whose sample format the converter does not take.
Error unsupported_format(int format) {
  const char *name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
  char number[16];
  if (!name) {
    std::snprintf(number, sizeof number, "%d", format);
    name = format == AV_SAMPLE_FMT_NONE ? "none" : number;
  }
  return fail("unsupported sample format %s", name);
}

// Makes the next decoded frame pending. Returns false at the end of the
// stream (every frame handed out), fails on a decoding error.
Result<bool> next_frame(Decoder *d) {
  AVCodecContext *ctx = d->codec_ctx.get();
  for (;;) {
    const int ret = avcodec_receive_frame(ctx, d->frame.get());
    if (ret == 0) {
      if (d->frame->nb_samples <= 0) {
        av_frame_unref(d->frame.get());
        continue;
      }
      if (!convertible_format(d->frame->format)) {
        const int format = d->frame->format;
        av_frame_unref(d->frame.get());
        return unsupported_format(format);
      }
      d->pending = true;
      d->frame_pos = 0;
      return true;
    }
    if (ret == AVERROR_EOF)
      return false;
    if (ret != AVERROR(EAGAIN)) {
      // While draining, a real error is a failure too, not the end.
      return fail("receive_frame: %s", av_err_text(ret).c_str());
    }
    if (d->flushing)
      return false; // a drained decoder asking for more has nothing left
    // The decoder wants input: the next packet of our stream, or the drain.
    AVPacket *pkt = d->packet.get();
    for (;;) {
      if (av_read_frame(d->fmt_ctx.get(), pkt) < 0) {
        d->flushing = true;
        (void)avcodec_send_packet(ctx, nullptr);
        break;
      }
      if (pkt->stream_index != d->stream_index) {
        av_packet_unref(pkt);
        continue;
      }
      const int sent = avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      if (sent < 0)
        return fail("send_packet failed");
      break;
    }
  }
}

} // namespace

void decode_release(Decoder *d) {
  d->packet.reset();
  d->frame.reset();
  d->codec_ctx.reset();
  d->fmt_ctx.reset();
}

Status decode_open(Decoder *d, const char *path) {
  reset(d);

  // Always the file protocol: a relative name such as "pipe:0.wav" or
  // "concat:a.wav" names a file here, not one of FFmpeg's protocols.
  const std::string url = std::string("file:") + path;
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, url.c_str(), nullptr, nullptr) < 0)
    return fail("cannot open input %s", path);
  d->path = path;
  d->fmt_ctx.reset(fmt);

  if (avformat_find_stream_info(fmt, nullptr) < 0)
    return open_failed(d, fail("cannot read stream info %s", path));

  d->stream_index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (d->stream_index < 0)
    return open_failed(d, fail("no audio stream in %s", path));
  const AVStream *st = fmt->streams[d->stream_index];
  const AVCodecParameters *par = st->codecpar;

  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  if (!codec)
    return open_failed(d, fail("no decoder for codec id %d", static_cast<int>(par->codec_id)));

  d->codec_ctx.reset(avcodec_alloc_context3(codec));
  if (!d->codec_ctx)
    return open_failed(d, fail("oom"));
  if (avcodec_parameters_to_context(d->codec_ctx.get(), par) < 0 ||
      avcodec_open2(d->codec_ctx.get(), codec, nullptr) < 0)
    return open_failed(d, fail("cannot open decoder for %s", path));

  d->frame.reset(av_frame_alloc());
  d->packet.reset(av_packet_alloc());
  if (!d->frame || !d->packet)
    return open_failed(d, fail("oom"));

  const AVCodecContext *ctx = d->codec_ctx.get();
  if (ctx->sample_rate < kMinSampleRate || ctx->sample_rate > kMaxSampleRate)
    return open_failed(d, fail("unsupported sample rate %d Hz in %s (accepted: %d to %d Hz)",
                               ctx->sample_rate, path, kMinSampleRate, kMaxSampleRate));
  d->sample_rate = ctx->sample_rate;
  const int nb = ctx->ch_layout.nb_channels;
  d->channels = nb >= 1 && nb <= 8 ? nb : 1;
  d->channel_mask = ctx->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && nb == d->channels
                        ? ctx->ch_layout.u.mask
                        : 0;
  if (fmt->duration > 0)
    d->duration = static_cast<double>(fmt->duration) / 1000000.0;
  else if (st->duration > 0)
    d->duration = static_cast<double>(st->duration) * av_q2d(st->time_base);
  else
    d->duration = 0;

  d->codec_name = avcodec_get_name(par->codec_id);
  d->format_name = fmt->iformat ? fmt->iformat->name : "unknown";
  return {};
}

Result<int64_t> decode_read(Decoder *d, int16_t *dst, int64_t max_frames) {
  int64_t got = 0;
  const int k = d->channels;
  // Conversion space for the part of a frame that is handed out.
  while (got < max_frames && !d->ended) {
    if (!d->pending) {
      Result<bool> more = next_frame(d);
      if (!more.ok())
        return more.error();
      if (!*more) {
        d->ended = true;
        break;
      }
    }
    const AVFrame *f = d->frame.get();
    const int64_t left = f->nb_samples - d->frame_pos;
    const int64_t n = std::min(left, max_frames - got);
    if (d->frame_pos == 0 && n == f->nb_samples) {
      // The whole frame fits: convert it straight into place. The frame's
      // own channel count bounds what is read from it; when it differs
      // from the block's (a stream of more than eight channels, or a layout
      // change part-way), the converter maps between the two.
      convert_frame(f, f->ch_layout.nb_channels, dst + got * k, k, S16Mode::Copy);
    } else {
      // Part of a frame: convert it whole once, hand out a piece at a time.
      if (d->frame_pos == 0) {
        d->partial.resize(static_cast<std::size_t>(f->nb_samples) * k);
        convert_frame(f, f->ch_layout.nb_channels, d->partial.data(), k, S16Mode::Copy);
      }
      std::copy_n(d->partial.data() + d->frame_pos * k, n * k, dst + got * k);
    }
    d->frame_pos += n;
    got += n;
    if (d->frame_pos >= f->nb_samples) {
      av_frame_unref(d->frame.get());
      d->pending = false;
    }
  }
  d->decoded += got;
  if (d->ended && d->decoded == 0)
    return fail("no audio data decoded from %s", d->path.c_str());
  return got;
}

Result<PcmBlock> decode_all(Decoder *d) {
  PcmBlock block(d->channels);
  // The block grows only when samples arrive that do not fit: reads fill
  // its free room directly, and once it is full a small read into `more`
  // tells whether anything is left before the block is grown for it.
  constexpr int64_t kProbe = 4096;
  std::vector<int16_t> more(static_cast<std::size_t>(kProbe) * d->channels);
  for (;;) {
    if (block.capacity() > block.frames()) {
      Result<int64_t> got =
          decode_read(d, block.frame(block.frames()), block.capacity() - block.frames());
      if (!got.ok())
        return got.error();
      if (*got == 0)
        break;
      block.commit(*got);
      continue;
    }
    Result<int64_t> got = decode_read(d, more.data(), kProbe);
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    double bytes = 0;
    if (!block.reserve_more(*got, &bytes))
      return fail("oom (%.0f MB needed)", bytes / 1048576.0);
    (void)block.append(more.data(), *got);
  }
  return block;
}

} // namespace bv
