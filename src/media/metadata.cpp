#include "media/metadata.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/debug.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace bv {

namespace {

// Adds the entries of src that are not stale to *dst, keeping those
// already there.
void copy_tags(AVDictionary **dst, const AVDictionary *src) {
  const AVDictionaryEntry *e = nullptr;
  while ((e = av_dict_get(src, "", e, AV_DICT_IGNORE_SUFFIX)))
    if (!stale_tag(e->key))
      av_dict_set(dst, e->key, e->value, AV_DICT_DONT_OVERWRITE);
}

// The muxers that write an attached picture stream.
bool takes_picture(const AVOutputFormat *f) {
  for (const char *name : {"mp3", "ipod", "mp4", "mov", "flac"})
    if (std::strcmp(f->name, name) == 0)
      return true;
  return false;
}

// Picture codecs every muxer above takes (mp4 takes no other).
bool usable_picture(AVCodecID id) {
  return id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_PNG || id == AV_CODEC_ID_BMP;
}

// Fills in the picture's dimensions where the demuxer left them out (an
// MP4's cover), by decoding it: muxers refuse a picture without them.
// False when it cannot be decoded.
bool picture_dimensions(AVCodecParameters *par, const AVPacket *pkt) {
  if (par->width > 0 && par->height > 0)
    return true;
  // A PNG states them in its header, so no decoder is needed (FFmpeg
  // builds without zlib have no PNG decoder).
  static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (par->codec_id == AV_CODEC_ID_PNG && pkt->size >= 24 && std::memcmp(pkt->data, kPng, 8) == 0 &&
      std::memcmp(pkt->data + 12, "IHDR", 4) == 0) {
    auto be32 = [](const uint8_t *p) {
      return static_cast<int>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | p[3]);
    };
    par->width = be32(pkt->data + 16);
    par->height = be32(pkt->data + 20);
    return par->width > 0 && par->height > 0;
  }
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  if (!codec)
    return false;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  FramePtr frame(av_frame_alloc());
  if (!ctx || !frame || avcodec_parameters_to_context(ctx.get(), par) < 0 ||
      avcodec_open2(ctx.get(), codec, nullptr) < 0 || avcodec_send_packet(ctx.get(), pkt) < 0)
    return false;
  (void)avcodec_send_packet(ctx.get(), nullptr);
  if (avcodec_receive_frame(ctx.get(), frame.get()) < 0 || frame->width <= 0 || frame->height <= 0)
    return false;
  par->width = frame->width;
  par->height = frame->height;
  par->format = frame->format;
  return true;
}

} // namespace

bool stale_tag(const char *key) {
  static constexpr const char *kExact[] = {
      "encoder",
      "encoder_options",
      "encoded_by_lavf",
      "duration",
      "tlen",
      "bitrate",
      "bit_rate",
      "itunsmpb",
      "itunnorm",
      "major_brand",
      "minor_version",
      "compatible_brands",
      "handler_name",
      "vendor_id",
      "waveformatextensible_channel_mask",
  };
  for (const char *k : kExact)
    if (strcasecmp(key, k) == 0)
      return true;
  // Chapters in comment form (CHAPTER001, CHAPTER001NAME) are copied as
  // chapters, not as tags.
  if (strncasecmp(key, "chapter", 7) == 0 && key[7] >= '0' && key[7] <= '9')
    return true;
  for (const char *prefix : {"replaygain_", "r128_"})
    if (strncasecmp(key, prefix, std::strlen(prefix)) == 0)
      return true;
  return false;
}

// FLAC and Ogg keep chapters as comments (CHAPTER001=00:01:30.000,
// CHAPTER001NAME=title), which readers, FFmpeg's among them, take as
// chapters. They are written here rather than by the muxers: FFmpeg's FLAC
// and Ogg Vorbis muxers write none, and its Ogg Opus muxer rounds each
// start to the nearest second before adding the milliseconds. The
// context's chapters are then dropped. Chapter comments already there (a
// retagged file's own, left over when its reader skipped them) go first,
// and the chapters are numbered in time order, each title after its start:
// FFmpeg's reader takes a CHAPTERnnnNAME only after its CHAPTERnnn.
void chapters_as_comments(AVFormatContext *out, AVDictionary **comments) {
  std::vector<std::string> old;
  const AVDictionaryEntry *e = nullptr;
  while ((e = av_dict_get(*comments, "", e, AV_DICT_IGNORE_SUFFIX)))
    if (strncasecmp(e->key, "chapter", 7) == 0 && e->key[7] >= '0' && e->key[7] <= '9')
      old.emplace_back(e->key);
  for (const std::string &key : old)
    av_dict_set(comments, key.c_str(), nullptr, 0);
  std::vector<const AVChapter *> order(out->chapters, out->chapters + out->nb_chapters);
  std::stable_sort(order.begin(), order.end(), [](const AVChapter *a, const AVChapter *b) {
    return av_compare_ts(a->start, a->time_base, b->start, b->time_base) < 0;
  });
  for (unsigned i = 0; i < order.size() && i < 999; ++i) {
    const AVChapter *c = order[i];
    const int64_t ms = av_rescale_q(c->start, c->time_base, AVRational{1, 1000});
    char key[32], value[48];
    std::snprintf(key, sizeof key, "CHAPTER%03u", i + 1);
    std::snprintf(value, sizeof value, "%02lld:%02lld:%02lld.%03lld",
                  static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                  static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    av_dict_set(comments, key, value, 0);
    if (const AVDictionaryEntry *t = av_dict_get(c->metadata, "title", nullptr, 0)) {
      std::snprintf(key, sizeof key, "CHAPTER%03uNAME", i + 1);
      av_dict_set(comments, key, t->value, 0);
    }
  }
  for (unsigned i = 0; i < out->nb_chapters; ++i) {
    av_dict_free(&out->chapters[i]->metadata);
    av_freep(&out->chapters[i]);
  }
  av_freep(&out->chapters);
  out->nb_chapters = 0;
}

namespace {

// The input's tags: the container's, then those of its first audio stream.
// A stream's undetermined language ("und", what MP4 states when it states
// none) is no tag of the file.
DictPtr input_tags(const AVFormatContext *in) {
  AVDictionary *tags = nullptr;
  copy_tags(&tags, in->metadata);
  for (unsigned i = 0; i < in->nb_streams; ++i)
    if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      AVDictionary *stream = nullptr;
      copy_tags(&stream, in->streams[i]->metadata);
      if (const AVDictionaryEntry *l = av_dict_get(stream, "language", nullptr, 0);
          l && strcasecmp(l->value, "und") == 0)
        av_dict_set(&stream, "language", nullptr, 0);
      copy_tags(&tags, stream);
      av_dict_free(&stream);
      break;
    }
  return DictPtr(tags);
}

// The input's chapters in time order, whatever order the file stores them
// in: a chapter stated by its start alone ends where the next one begins,
// the last with the source.
std::vector<const AVChapter *> chapters_by_start(const AVFormatContext *in) {
  std::vector<const AVChapter *> order(in->chapters, in->chapters + in->nb_chapters);
  std::stable_sort(order.begin(), order.end(), [](const AVChapter *a, const AVChapter *b) {
    return av_compare_ts(a->start, a->time_base, b->start, b->time_base) < 0;
  });
  return order;
}

// Where the source's audio ends, in AV_TIME_BASE units (0: not stated): the
// end of its first audio stream that states a duration of its own.
int64_t audio_end(const AVFormatContext *in) {
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream *st = in->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || st->duration <= 0 ||
        st->duration == AV_NOPTS_VALUE)
      continue;
    const int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
    return av_rescale_q(start + st->duration, st->time_base, AV_TIME_BASE_Q);
  }
  return 0;
}

// Copies the chapters, in their own time base, into the output context,
// which frees them and their array. A chapter is cut where the audio ends,
// and one that begins after it is left out: a chapter stated to run on
// for hours would make the output's duration that long.
void copy_chapters(AVFormatContext *out, const AVFormatContext *in,
                   const std::function<int64_t(int64_t)> &move_frame, int rate) {
  const std::vector<const AVChapter *> order = chapters_by_start(in);
  const int64_t end_of_audio = audio_end(in);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const AVChapter *src = order[i];
    const int64_t last =
        end_of_audio > 0 ? av_rescale_q(end_of_audio, AV_TIME_BASE_Q, src->time_base) : INT64_MAX;
    if (src->start >= last)
      continue;
    auto *ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (!ch)
      return;
    ch->id = src->id;
    ch->time_base = src->time_base;
    ch->start = src->start;
    ch->end = src->end;
    if (ch->end == AV_NOPTS_VALUE) {
      if (i + 1 < order.size())
        ch->end = av_rescale_q(order[i + 1]->start, order[i + 1]->time_base, ch->time_base);
      else if (in->duration > 0)
        ch->end = av_rescale_q(in->duration, AV_TIME_BASE_Q, ch->time_base);
      else
        ch->end = ch->start;
    }
    ch->end = std::min(ch->end, last);
    if (move_frame && rate > 0) {
      const AVRational frames{1, rate};
      ch->start = av_rescale_q(move_frame(av_rescale_q(ch->start, ch->time_base, frames)), frames,
                               ch->time_base);
      ch->end = av_rescale_q(move_frame(av_rescale_q(ch->end, ch->time_base, frames)), frames,
                             ch->time_base);
    }
    copy_tags(&ch->metadata, src->metadata);
    void *grown = av_realloc_array(out->chapters, out->nb_chapters + 1, sizeof(AVChapter *));
    if (!grown) {
      av_dict_free(&ch->metadata);
      av_free(ch);
      return;
    }
    out->chapters = static_cast<AVChapter **>(grown);
    out->chapters[out->nb_chapters++] = ch;
  }
}

// The first attached picture of the input, as a stream of the output with
// its packet, where the muxer writes one.
void copy_picture(AVFormatContext *out, const AVFormatContext *in, const char *from,
                  MetadataCopy *copy) {
  if (!takes_picture(out->oformat))
    return;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream *st = in->streams[i];
    if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->attached_pic.size <= 0 ||
        !usable_picture(st->codecpar->codec_id))
      continue;
    CodecParametersPtr par(avcodec_parameters_alloc());
    if (!par || avcodec_parameters_copy(par.get(), st->codecpar) < 0 ||
        !picture_dimensions(par.get(), &st->attached_pic)) {
      debug_print("metadata: cannot read the picture of %s\n", from);
      return;
    }
    AVStream *pic = avformat_new_stream(out, nullptr);
    PacketPtr pkt(av_packet_alloc());
    if (!pic || !pkt || avcodec_parameters_copy(pic->codecpar, par.get()) < 0 ||
        av_packet_ref(pkt.get(), &st->attached_pic) < 0) {
      debug_print("metadata: cannot copy the picture of %s\n", from);
      return;
    }
    pic->codecpar->codec_tag = 0;
    pic->disposition = AV_DISPOSITION_ATTACHED_PIC;
    pic->time_base = AVRational{1, 90000};
    // The picture's description and type (ID3v2 reads them from here). An
    // MP4 states no type: its cover art (covr) is the front cover, which
    // the muxers would otherwise write as "Other".
    copy_tags(&pic->metadata, st->metadata);
    if (std::strstr(in->iformat->name, "mp4") && !av_dict_get(pic->metadata, "comment", nullptr, 0))
      av_dict_set(&pic->metadata, "comment", "Cover (front)", 0);
    pkt->stream_index = pic->index;
    pkt->pts = pkt->dts = 0;
    pkt->flags |= AV_PKT_FLAG_KEY;
    copy->pictures.push_back({pic->index, std::move(pkt)});
    return;
  }
}

} // namespace

MetadataCopy copy_metadata(AVFormatContext *out, AVStream *audio, const char *from,
                           const std::function<int64_t(int64_t)> &move_frame, int rate) {
  MetadataCopy copy;
  // Always the file protocol, as for the input itself.
  const std::string url = std::string("file:") + from;
  AVFormatContext *raw = nullptr;
  if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0) {
    debug_print("metadata: cannot open %s; output written without its tags\n", from);
    return copy;
  }
  InputContextPtr in(raw);
  const bool ogg = std::strcmp(out->oformat->name, "ogg") == 0;
  AVDictionary **file_tags = ogg ? &audio->metadata : &out->metadata;
  copy_tags(file_tags, input_tags(in.get()).get());
  copy_chapters(out, in.get(), move_frame, rate);
  if (std::strcmp(out->oformat->name, "flac") == 0 || ogg)
    chapters_as_comments(out, file_tags);
  copy_picture(out, in.get(), from, &copy);
  return copy;
}

Status write_metadata_packets(AVFormatContext *out, MetadataCopy *copy) {
  for (MetadataCopy::Picture &p : copy->pictures) {
    p.packet->stream_index = p.stream_index;
    if (av_write_frame(out, p.packet.get()) < 0)
      return fail(ErrorKind::Io, "cannot write the picture of the output");
  }
  copy->pictures.clear();
  return {};
}

} // namespace bv
