#include "media/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/debug.h"
#include "media/sample_convert.h"

extern "C" {
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace bv {

using detail::DecoderState;

static void decode_release(DecoderState *d);

namespace {

// Releases the handles and clears every other field, leaving the record as
// a freshly made one.
void reset(DecoderState *d) {
  decode_release(d);
  *d = DecoderState();
}

// Fails decode_open: whatever was opened so far is released.
Error open_failed(DecoderState *d, Error e) {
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
  return fail(ErrorKind::Unsupported, "unsupported sample format %s", name);
}

// A compressed stream may end this much short of its container's declared
// length before it counts as cut short: 50 ms and three of its largest
// frames, which covers a codec's priming and padding (an mp3's declared
// frame count includes the encoder's delay of 1105 samples and up to a
// frame of padding; at 8 kHz, with 576-sample frames, that is 0.21 s).
constexpr double kShortSeconds = 0.05;
constexpr int kShortFrames = 3;

// Marks the input damaged, keeping the first reason given.
void mark_damaged(DecoderState *d, std::string why) {
  if (!d->damaged) {
    d->damaged = true;
    d->damage = std::move(why);
  }
}

// Reads n bytes at offset pos of an open file; false when fewer are there.
bool read_at(int fd, off_t pos, void *buf, std::size_t n, std::size_t *got = nullptr) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd, static_cast<char *>(buf) + done, n - done, pos + done);
    if (r <= 0)
      break;
    done += static_cast<std::size_t>(r);
  }
  if (got)
    *got = done;
  return done == n;
}

uint32_t le32(const unsigned char *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The byte count a RIFF/WAVE file's first data chunk declares, or -1 when
// it declares none: not a RIFF/WAVE file (RF64 included), no data chunk
// found, or the size 0 or 0xFFFFFFFF that writers leave when they cannot
// go back to fill it in (a stream to a pipe), which mean "up to the end".
int64_t wav_data_bytes(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  int64_t bytes = -1;
  unsigned char h[12];
  if (read_at(fd, 0, h, 12) && std::memcmp(h, "RIFF", 4) == 0 &&
      std::memcmp(h + 8, "WAVE", 4) == 0) {
    off_t pos = 12;
    // A bounded walk: a file of many tiny chunks before its data is not
    // worth reading through.
    for (int i = 0; i < 256; ++i) {
      unsigned char c[8];
      if (!read_at(fd, pos, c, 8))
        break;
      const uint32_t size = le32(c + 4);
      if (std::memcmp(c, "data", 4) == 0) {
        if (size != 0 && size != 0xFFFFFFFFu)
          bytes = size;
        break;
      }
      pos += 8 + static_cast<off_t>(size) + (size & 1);
    }
  }
  close(fd);
  return bytes;
}

// Whether an Ogg file ends inside a page: its pages are walked from the
// start by their headers alone, and the last one (or its header) runs past
// the end of the file. Bytes that are not a page header end the walk
// without a verdict.
bool ogg_page_cut(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const off_t size = lseek(fd, 0, SEEK_END);
  bool cut = false;
  off_t pos = 0;
  unsigned char h[27 + 255];
  while (size > 0 && pos < size) {
    std::size_t got = 0;
    read_at(fd, pos, h, 27, &got);
    if (std::memcmp(h, "OggS", std::min<std::size_t>(got, 4)) != 0)
      break;
    if (got < 27) {
      cut = true;
      break;
    }
    const int segments = h[26];
    if (!read_at(fd, pos + 27, h + 27, segments)) {
      cut = true;
      break;
    }
    off_t body = 0;
    for (int k = 0; k < segments; ++k)
      body += h[27 + k];
    pos += 27 + segments + body;
    if (pos > size)
      cut = true;
  }
  close(fd);
  return cut;
}

// The stream has ended: the decoded length, and whether the audio falls
// short of what the container declared.
void finish(DecoderState *d) {
  d->decoded_duration = static_cast<double>(d->decoded) / d->sample_rate;
  // Packets refused with no audio after them: the damaged tail (a cut,
  // not counted as lost packets).
  if (d->decoded > 0 && d->refused > 0)
    mark_damaged(d, d->refusal);
  if (d->decoded > 0 && d->declared_frames > 0) {
    const double slack =
        d->declared_exact ? 0 : kShortSeconds * d->sample_rate + kShortFrames * d->max_frame;
    if (static_cast<double>(d->declared_frames - d->decoded) > slack) {
      char why[128];
      std::snprintf(why, sizeof why, "%.3f s decoded of the %.3f s declared", d->decoded_duration,
                    static_cast<double>(d->declared_frames) / d->sample_rate);
      mark_damaged(d, why);
    }
  }
  if (d->decoded > 0 && d->format_name == "ogg" && ogg_page_cut(d->path.c_str()))
    mark_damaged(d, "the last Ogg page is cut short");
  if (d->damaged)
    debug_print("input damaged: %s: %s (%.3f s decoded)\n", d->path.c_str(), d->damage.c_str(),
                d->decoded_duration);
}

// A decoder that keeps returning errors without reading anything more gives
// up after this many.
constexpr int kMaxConsecutiveErrors = 64;

// Without a declared length, a timestamp jump longer than this is not
// trusted to be lost audio and is not filled.
constexpr int64_t kMaxUntrustedGapSeconds = 600;

// A packet the decoder refused: it is skipped, and its time is filled with
// silence before the next frame that decodes.
void refuse(DecoderState *d, int64_t frames, int64_t bytes, std::string why) {
  ++d->refused;
  d->refused_frames += std::max<int64_t>(frames, 0);
  d->refused_bytes += bytes;
  if (d->refusal.empty())
    d->refusal = std::move(why);
}

// After a refused packet the decoder starts afresh from the stream's
// parameters: damage it did accept may have changed its configuration
// (an AAC program config element read from noise remaps the channels of
// every later frame). When a fresh one cannot be opened the old one goes
// on.
void restart_decoder(DecoderState *d) {
  const AVStream *st = d->fmt_ctx->streams[d->stream_index];
  const AVCodec *codec = d->codec_ctx->codec;
  CodecContextPtr fresh(avcodec_alloc_context3(codec));
  if (!fresh)
    return;
  fresh->pkt_timebase = st->time_base;
  if (avcodec_parameters_to_context(fresh.get(), st->codecpar) < 0 ||
      avcodec_open2(fresh.get(), codec, nullptr) < 0)
    return;
  d->codec_ctx = std::move(fresh);
  if (d->flushing)
    (void)avcodec_send_packet(d->codec_ctx.get(), nullptr);
}

// A packet's duration in sample frames, 0 when it states none.
int64_t packet_frames(const DecoderState *d, const AVPacket *pkt) {
  if (pkt->duration <= 0)
    return 0;
  const AVStream *st = d->fmt_ctx->streams[d->stream_index];
  return av_rescale_q(pkt->duration, st->time_base, AVRational{1, d->sample_rate});
}

// A decoded frame's place on the stream's clock, in sample frames; false
// when it carries no timestamp.
bool frame_time(const DecoderState *d, const AVFrame *f, int64_t *at) {
  int64_t ts = f->pts;
  if (ts == AV_NOPTS_VALUE)
    ts = f->best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE)
    return false;
  const AVStream *st = d->fmt_ctx->streams[d->stream_index];
  *at = av_rescale_q(ts, st->time_base, AVRational{1, d->sample_rate});
  return true;
}

// A frame decoded: the audio lost since the previous one (refused packets,
// a jump in the timestamps, bytes a raw stream's demuxer skipped) becomes
// silence handed out before it, and is counted.
void place_frame(DecoderState *d, const AVFrame *f) {
  const int64_t n = f->nb_samples;
  const int64_t unit = std::max<int64_t>(d->max_frame, n);
  int64_t at = 0;
  const bool timed = frame_time(d, f, &at);
  int64_t gap = 0;
  if (d->frames_decoded == 0) {
    // Before the first audio only the refused packets' own durations say
    // what is missing: the first timestamp may rightly be past zero.
    gap = d->refused_frames;
  } else {
    gap = timed && d->have_next_pts ? at - d->next_pts : d->refused_frames;
    // Less than a millisecond is the rounding of timestamps, not audio. The
    // Ogg demuxer times Vorbis packets by their blocks' overlap, which at a
    // switch from long to short blocks runs ahead of the decoded samples by
    // up to half a long block and then back: a jump shorter than the
    // longest frame is that, not a lost packet (a lost page is many).
    if (gap * 1000 < d->sample_rate || (d->codec_ctx->codec_id == AV_CODEC_ID_VORBIS && gap < unit))
      gap = 0;
    if (d->raw_stream && d->bytes_decoded > 0) {
      // A raw stream's timestamps count only the packets its parser found,
      // one frame each: bytes skipped between two packets, and a refused
      // packet that holds the damage of several, are timed by the stream's
      // sample frames per byte, in whole frames.
      const auto whole_frames = [&](int64_t bytes) {
        const double frames = static_cast<double>(bytes) * static_cast<double>(d->frames_decoded) /
                              static_cast<double>(d->bytes_decoded);
        return static_cast<int64_t>(std::llround(frames / static_cast<double>(unit))) * unit;
      };
      gap = std::max(gap, whole_frames(d->refused_bytes)) + whole_frames(d->skipped_bytes);
    }
    // A damaged timestamp must not make up audio: the gap ends at the
    // declared length, and without one a very long jump is not filled.
    const int64_t placed = d->frames_decoded + d->filled;
    if (d->declared_frames > 0)
      gap = std::min(gap, std::max<int64_t>(d->declared_frames - placed, 0));
    else if (gap > kMaxUntrustedGapSeconds * d->sample_rate)
      gap = 0;
  }
  int64_t lost = d->refused;
  if (gap > 0) {
    lost = std::max<int64_t>({lost, (gap + unit / 2) / unit, 1});
    d->silence += gap;
    d->filled += gap;
  }
  if (lost > 0) {
    d->packets_lost += lost;
    if (d->refusal.empty()) {
      char why[96];
      std::snprintf(why, sizeof why, "%.3f s of audio missing",
                    static_cast<double>(gap) / d->sample_rate);
      d->refusal = why;
    }
    mark_damaged(d, d->refusal);
  }
  d->refused = 0;
  d->refused_frames = 0;
  d->refused_bytes = 0;
  d->refusal.clear();
  d->skipped_bytes = 0;
  d->next_pts = (timed ? at : d->next_pts) + n;
  d->have_next_pts = d->have_next_pts || timed;
  d->frames_decoded += n;
}

// Replaces the decoded frame, which is at another rate than the stream's,
// by the same audio at the stream's rate (packed floats, its own layout).
Status resample_frame(DecoderState *d) {
  AVFrame *in = d->frame.get();
  if (!d->resampled)
    d->resampled.reset(av_frame_alloc());
  AVFrame *out = d->resampled.get();
  if (!out)
    return oom_error();
  av_frame_unref(out);
  out->sample_rate = d->sample_rate;
  out->format = AV_SAMPLE_FMT_FLT;
  if (av_channel_layout_copy(&out->ch_layout, &in->ch_layout) < 0)
    return oom_error();
  if (!d->swr || d->swr_rate != in->sample_rate || d->swr_format != in->format ||
      d->swr_channels != in->ch_layout.nb_channels) {
    d->swr.reset(swr_alloc());
    if (!d->swr || swr_config_frame(d->swr.get(), out, in) < 0 || swr_init(d->swr.get()) < 0)
      return fail("cannot resample %d Hz audio in %s to %d Hz", in->sample_rate, d->path.c_str(),
                  d->sample_rate);
    d->swr_rate = in->sample_rate;
    d->swr_format = in->format;
    d->swr_channels = in->ch_layout.nb_channels;
  }
  out->nb_samples = swr_get_out_samples(d->swr.get(), in->nb_samples);
  if (out->nb_samples <= 0 || av_frame_get_buffer(out, 0) < 0)
    return oom_error();
  const int got = swr_convert(d->swr.get(), out->extended_data, out->nb_samples,
                              const_cast<const uint8_t **>(in->extended_data), in->nb_samples);
  if (got < 0)
    return fail("cannot resample %d Hz audio in %s to %d Hz", in->sample_rate, d->path.c_str(),
                d->sample_rate);
  out->nb_samples = got;
  out->pts = in->pts;
  out->best_effort_timestamp = in->best_effort_timestamp;
  av_frame_unref(in);
  av_frame_move_ref(in, out);
  return {};
}

// Makes the next decoded frame pending, with any silence that stands for
// lost audio before it. Returns false at the end of the stream.
Result<bool> next_frame(DecoderState *d) {
  for (;;) {
    AVCodecContext *ctx = d->codec_ctx.get();
    const int ret = avcodec_receive_frame(ctx, d->frame.get());
    if (ret == 0) {
      d->consecutive_errors = 0;
      if (d->frame->nb_samples <= 0) {
        av_frame_unref(d->frame.get());
        continue;
      }
      if (!convertible_format(d->frame->format)) {
        const int format = d->frame->format;
        av_frame_unref(d->frame.get());
        return unsupported_format(format);
      }
      if (d->frame->sample_rate > 0 && d->frame->sample_rate != d->sample_rate) {
        if (Status st = resample_frame(d); !st.ok())
          return st.error();
        if (d->frame->nb_samples <= 0) {
          av_frame_unref(d->frame.get());
          continue;
        }
      }
      d->max_frame = std::max(d->max_frame, d->frame->nb_samples);
      place_frame(d, d->frame.get());
      d->pending = true;
      d->frame_pos = 0;
      return true;
    }
    if (ret == AVERROR_EOF)
      return false;
    if (ret != AVERROR(EAGAIN)) {
      // The packet last sent could not be decoded (while draining too): it
      // is skipped.
      if (++d->consecutive_errors > kMaxConsecutiveErrors)
        return fail("receive_frame: %s in %s", av_err_text(ret).c_str(), d->path.c_str());
      d->bytes_decoded -= std::min(d->bytes_decoded, d->last_packet_bytes);
      refuse(d, d->last_packet_frames, d->last_packet_bytes, "receive_frame: " + av_err_text(ret));
      d->last_packet_bytes = 0;
      restart_decoder(d);
      continue;
    }
    if (d->flushing)
      return false; // a drained decoder asking for more has nothing left
    // The decoder wants input: the next packet of our stream, or the drain.
    AVPacket *pkt = d->packet.get();
    for (;;) {
      const int read = av_read_frame(d->fmt_ctx.get(), pkt);
      if (read < 0) {
        // A read error after some audio is a damaged input, which ends
        // there like the end of the file.
        if (read != AVERROR_EOF && d->max_frame > 0)
          mark_damaged(d, "read error: " + av_err_text(read));
        d->flushing = true;
        (void)avcodec_send_packet(ctx, nullptr);
        break;
      }
      if (pkt->stream_index != d->stream_index) {
        av_packet_unref(pkt);
        continue;
      }
      d->consecutive_errors = 0;
      if (d->raw_stream && pkt->pos >= 0) {
        if (d->next_pos >= 0 && pkt->pos > d->next_pos)
          d->skipped_bytes += pkt->pos - d->next_pos;
        d->next_pos = pkt->pos + pkt->size;
      }
      const int64_t frames = packet_frames(d, pkt);
      const int size = pkt->size;
      const int sent = avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      if (sent < 0) {
        refuse(d, frames, size, "send_packet failed");
        restart_decoder(d);
        ctx = d->codec_ctx.get();
        continue;
      }
      d->last_packet_frames = frames;
      d->last_packet_bytes = size;
      d->bytes_decoded += size;
      break;
    }
  }
}
} // namespace

static void decode_release(DecoderState *d) {
  d->swr.reset();
  d->resampled.reset();
  d->packet.reset();
  d->frame.reset();
  d->codec_ctx.reset();
  d->fmt_ctx.reset();
}

namespace {

// The source's resolution, from its codec and the format it decodes to.
void source_resolution(DecoderState *d, AVCodecID id, const AVCodecContext *ctx) {
  d->bits = 16;
  d->float_samples = false;
  const AVCodecDescriptor *desc = avcodec_descriptor_get(id);
  if (desc && (desc->props & AV_CODEC_PROP_LOSSY))
    return;
  switch (av_get_packed_sample_fmt(ctx->sample_fmt)) {
  case AV_SAMPLE_FMT_S32:
    d->bits = ctx->bits_per_raw_sample > 16 && ctx->bits_per_raw_sample < 32
                  ? ctx->bits_per_raw_sample
                  : 32;
    break;
  case AV_SAMPLE_FMT_FLT:
  case AV_SAMPLE_FMT_DBL:
    d->bits = 32;
    d->float_samples = true;
    break;
  default: break;
  }
}

// The length the container declares. FFmpeg's wav demuxer stops its
// stream at the end of the file, so a PCM wav's declared length is read
// from its data chunk; elsewhere it is the stream's own duration, when the
// container states one.
void declared_length(DecoderState *d, const AVFormatContext *fmt, const AVStream *st) {
  const AVCodecParameters *par = st->codecpar;
  const std::string &path = d->path;
  const bool pcm =
      par->codec_id >= AV_CODEC_ID_PCM_S16LE && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
  if (d->format_name == "wav") {
    if (pcm && par->block_align > 0) {
      const int64_t bytes = wav_data_bytes(path.c_str());
      if (bytes > 0) {
        d->declared_frames = bytes / par->block_align;
        d->declared_exact = true;
      }
    }
  } else if (fmt->duration_estimation_method == AVFMT_DURATION_FROM_STREAM && st->duration > 0 &&
             st->duration != AV_NOPTS_VALUE) {
    d->declared_frames = av_rescale_q(st->duration, st->time_base, AVRational{1, d->sample_rate});
    // A flac file's STREAMINFO counts its samples exactly.
    d->declared_exact = d->format_name == "flac" && par->codec_id == AV_CODEC_ID_FLAC;
  }
}

// The length the file states for the audio, in seconds (0: none). The
// container's overall duration is that of its longest stream; beside other
// streams (a longer video, the text track that holds an MP4's chapters)
// the audio stream's own duration is the one that describes it.
double stated_duration(const AVFormatContext *fmt, const AVStream *st) {
  const bool own = st->duration > 0 && st->duration != AV_NOPTS_VALUE;
  if (fmt->nb_streams > 1 && own)
    return static_cast<double>(st->duration) * av_q2d(st->time_base);
  if (fmt->duration > 0)
    return static_cast<double>(fmt->duration) / 1000000.0;
  if (own)
    return static_cast<double>(st->duration) * av_q2d(st->time_base);
  return 0;
}

// Whether the length stated for the audio is the container's whole one
// beside other streams that may run longer: the audio stream states none
// of its own (Matroska states no length per stream), and another stream
// that is not a cover picture is there.
bool length_of_other_streams(const AVFormatContext *fmt, const AVStream *st) {
  if ((st->duration > 0 && st->duration != AV_NOPTS_VALUE) || fmt->duration <= 0)
    return false;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream *other = fmt->streams[i];
    if (other != st && !(other->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return true;
  }
  return false;
}

} // namespace

static Status decode_open(DecoderState *d, const char *path) {
  reset(d);

  // Always the file protocol: a relative name such as "pipe:0.wav" or
  // "concat:a.wav" names a file here, not one of FFmpeg's protocols.
  const std::string url = std::string("file:") + path;
  AVFormatContext *fmt = nullptr;
  if (const int err = avformat_open_input(&fmt, url.c_str(), nullptr, nullptr); err < 0)
    return fail(ErrorKind::Io, "cannot open input %s: %s", path, av_err_text(err).c_str());
  // Owned before anything else can fail (or throw).
  d->fmt_ctx.reset(fmt);
  d->path = path;

  if (const int err = avformat_find_stream_info(fmt, nullptr); err < 0)
    return open_failed(
        d, fail(ErrorKind::Io, "cannot read stream info %s: %s", path, av_err_text(err).c_str()));

  d->stream_index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (d->stream_index < 0)
    return open_failed(d, fail(ErrorKind::Unsupported, "no audio stream in %s", path));
  const AVStream *st = fmt->streams[d->stream_index];
  const AVCodecParameters *par = st->codecpar;

  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  if (!codec)
    return open_failed(d, fail(ErrorKind::Unsupported, "no decoder for codec id %d",
                               static_cast<int>(par->codec_id)));

  d->codec_ctx.reset(avcodec_alloc_context3(codec));
  if (!d->codec_ctx)
    return open_failed(d, oom_error());
  // Frames carry the stream's timestamps, which place the audio after a
  // lost packet.
  d->codec_ctx->pkt_timebase = st->time_base;
  if (avcodec_parameters_to_context(d->codec_ctx.get(), par) < 0 ||
      avcodec_open2(d->codec_ctx.get(), codec, nullptr) < 0)
    return open_failed(d, fail(ErrorKind::Io, "cannot open decoder for %s", path));

  d->frame.reset(av_frame_alloc());
  d->packet.reset(av_packet_alloc());
  if (!d->frame || !d->packet)
    return open_failed(d, oom_error());

  const AVCodecContext *ctx = d->codec_ctx.get();
  if (ctx->sample_rate < kMinSampleRate || ctx->sample_rate > kMaxSampleRate)
    return open_failed(d, fail(ErrorKind::Unsupported,
                               "unsupported sample rate %d Hz in %s (accepted: %d to %d Hz)",
                               ctx->sample_rate, path, kMinSampleRate, kMaxSampleRate));
  d->sample_rate = ctx->sample_rate;
  const int nb = ctx->ch_layout.nb_channels;
  d->channels = nb >= 1 && nb <= 8 ? nb : 1;
  d->channel_mask = ctx->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && nb == d->channels
                        ? ctx->ch_layout.u.mask
                        : 0;
  d->duration = stated_duration(fmt, st);

  d->codec_name = avcodec_get_name(par->codec_id);
  source_resolution(d, par->codec_id, ctx);
  d->format_name = fmt->iformat ? fmt->iformat->name : "unknown";
  d->raw_stream = d->format_name == "mp3" || d->format_name == "aac";

  d->duration_estimated = d->duration <= 0 ||
                          fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE ||
                          d->format_name == "mp3" || length_of_other_streams(fmt, st);
  declared_length(d, fmt, st);
  return {};
}

static Result<int64_t> decode_read(DecoderState *d, float *dst, int64_t max_frames) {
  const bool ended_before = d->ended;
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
    if (d->silence > 0) {
      const int64_t n = std::min(d->silence, max_frames - got);
      std::fill_n(dst + got * k, n * k, 0.0f);
      d->silence -= n;
      got += n;
      continue;
    }
    const AVFrame *f = d->frame.get();
    const int64_t left = f->nb_samples - d->frame_pos;
    const int64_t n = std::min(left, max_frames - got);
    if (d->frame_pos == 0 && n == f->nb_samples) {
      // The whole frame fits: convert it straight into place. The frame's
      // own channel count bounds what is read from it; when it differs
      // from the block's (a stream of more than eight channels, or a layout
      // change part-way), the converter maps between the two.
      convert_frame(f, f->ch_layout.nb_channels, dst + got * k, k);
    } else {
      // Part of a frame: convert it whole once, hand out a piece at a time.
      if (d->frame_pos == 0) {
        d->partial.resize(static_cast<std::size_t>(f->nb_samples) * k);
        convert_frame(f, f->ch_layout.nb_channels, d->partial.data(), k);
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
  if (d->ended && !ended_before)
    finish(d);
  if (d->ended && d->decoded == 0)
    return fail("no audio data decoded from %s", d->path.c_str());
  return got;
}

static Result<PcmBlock> decode_all(DecoderState *d) {
  PcmBlock block(d->channels);
  // The block grows only when samples arrive that do not fit: reads fill
  // its free room directly, and once it is full a small read into `more`
  // tells whether anything is left before the block is grown for it.
  constexpr int64_t kProbe = 4096;
  std::vector<float> more(static_cast<std::size_t>(kProbe) * d->channels);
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
      return fail(ErrorKind::OutOfMemory, "oom (%.0f MB needed)", bytes / 1048576.0);
    (void)block.append(more.data(), *got);
  }
  return block;
}

Status Decoder::open(const char *path) { return decode_open(&s_, path); }

Result<int64_t> Decoder::read(float *dst, int64_t max_frames) {
  return decode_read(&s_, dst, max_frames);
}

Result<PcmBlock> Decoder::read_all() { return decode_all(&s_); }

void Decoder::close() { decode_release(&s_); }

} // namespace bv
