#include "media/decoder.h"

#include <cstdio>
#include <cstdlib>

#include "api/error.h"
#include "media/pcm.h"
#include "media/sample_convert.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace bv {

namespace {

// Releases the handles and clears every other field, leaving the record as
// a freshly zeroed one.
void reset(Decoder *d) {
  decode_release(d);
  d->stream_index = 0;
  d->sample_rate = 0;
  d->channels = 0;
  d->duration = 0;
  d->codec_name[0] = '\0';
  d->format_name[0] = '\0';
}

// Fails decode_open: whatever was opened so far is released.
int open_failed(Decoder *d) {
  decode_release(d);
  return -1;
}

// Receives every frame the decoder has ready and appends it. Returns the
// value that stopped the receiving (EAGAIN, EOF or an error), or 1 when an
// append failed (its message is already recorded).
int receive_all(Decoder *d, int16_t **block, int64_t *capacity, int64_t *count) {
  for (;;) {
    const int ret = avcodec_receive_frame(d->codec_ctx.get(), d->frame.get());
    if (ret != 0)
      return ret;
    const int appended = append_frame(d, block, capacity, count);
    av_frame_unref(d->frame.get());
    if (appended != 0)
      return 1;
  }
}

} // namespace

void decode_release(Decoder *d) {
  d->frame.reset();
  d->codec_ctx.reset();
  d->fmt_ctx.reset();
}

int decode_open(Decoder *d, const char *path) {
  reset(d);

  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0) {
    set_err("cannot open input %s", path);
    return -1;
  }
  d->fmt_ctx.reset(fmt);

  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    set_err("cannot read stream info %s", path);
    return open_failed(d);
  }

  d->stream_index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (d->stream_index < 0) {
    set_err("no audio stream in %s", path);
    return open_failed(d);
  }
  const AVStream *st = fmt->streams[d->stream_index];
  const AVCodecParameters *par = st->codecpar;

  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    set_err("no decoder for codec id %d", static_cast<int>(par->codec_id));
    return open_failed(d);
  }

  d->codec_ctx.reset(avcodec_alloc_context3(codec));
  if (!d->codec_ctx) {
    set_err("oom");
    return open_failed(d);
  }
  if (avcodec_parameters_to_context(d->codec_ctx.get(), par) < 0 ||
      avcodec_open2(d->codec_ctx.get(), codec, nullptr) < 0) {
    set_err("cannot open decoder for %s", path);
    return open_failed(d);
  }

  d->frame.reset(av_frame_alloc());
  if (!d->frame) {
    set_err("oom");
    return open_failed(d);
  }

  const AVCodecContext *ctx = d->codec_ctx.get();
  d->sample_rate = ctx->sample_rate;
  const int nb = ctx->ch_layout.nb_channels;
  d->channels = nb >= 1 && nb <= 8 ? nb : 1;
  if (fmt->duration > 0)
    d->duration = static_cast<double>(fmt->duration) / 1000000.0;
  else if (st->duration > 0)
    d->duration = static_cast<double>(st->duration) * av_q2d(st->time_base);
  else
    d->duration = 0;

  std::snprintf(d->codec_name, sizeof d->codec_name, "%s", avcodec_get_name(par->codec_id));
  std::snprintf(d->format_name, sizeof d->format_name, "%s",
                fmt->iformat ? fmt->iformat->name : "unknown");
  return 0;
}

int append_frame(Decoder *d, int16_t **block, int64_t *capacity, int64_t *count) {
  const AVFrame *f = d->frame.get();
  const int n = f->nb_samples;
  if (n <= 0)
    return 0;

  if (!convertible_format(f->format)) {
    const char *name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(f->format));
    char number[16];
    if (!name) {
      std::snprintf(number, sizeof number, "%d", f->format);
      name = f->format == AV_SAMPLE_FMT_NONE ? "none" : number;
    }
    set_err("unsupported sample format %s", name);
    return -1;
  }

  const int k = d->channels;
  double bytes = 0;
  if (!grow_block(block, capacity, *count, n, k, &bytes)) {
    set_err("oom (%.0f MB needed)", bytes / 1048576.0);
    return -1;
  }

  // The frame's own channel count bounds what is read from it; when it
  // differs from the block's (a stream of more than eight channels, or a
  // layout change part-way), the converter maps between the two.
  convert_frame(f, f->ch_layout.nb_channels, *block + *count * k, k, S16Mode::Copy);
  *count += n;
  return 0;
}

int decode_all(Decoder *d, int16_t **samples, int64_t *frames) {
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) {
    set_err("oom");
    return -1;
  }
  int16_t *raw = nullptr;
  int64_t capacity = 0;
  int64_t count = 0;
  // The block is freed on every way out unless it is handed to the caller.
  auto fail = [&raw]() {
    std::free(raw);
    return -1;
  };

  AVCodecContext *ctx = d->codec_ctx.get();
  while (av_read_frame(d->fmt_ctx.get(), pkt.get()) >= 0) {
    if (pkt->stream_index != d->stream_index) {
      av_packet_unref(pkt.get());
      continue;
    }
    const int sent = avcodec_send_packet(ctx, pkt.get());
    av_packet_unref(pkt.get());
    if (sent < 0) {
      set_err("send_packet failed");
      return fail();
    }
    const int ret = receive_all(d, &raw, &capacity, &count);
    if (ret == 1)
      return fail();
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
      set_err("receive_frame: %s", av_err_text(ret).text);
      return fail();
    }
  }

  // Drain the frames the decoder still holds; how the draining ends is not
  // an error, only a failed append is.
  (void)avcodec_send_packet(ctx, nullptr);
  if (receive_all(d, &raw, &capacity, &count) == 1)
    return fail();
  pkt.reset();

  if (count == 0) {
    set_err("no audio data decoded from %s", d->fmt_ctx->url ? d->fmt_ctx->url : "");
    return fail();
  }
  *samples = raw;
  *frames = count;
  return 0;
}

} // namespace bv
