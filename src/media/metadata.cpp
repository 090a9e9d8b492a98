#include "media/metadata.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "base/debug.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace bv {

namespace {

struct DictDeleter {
  void operator()(AVDictionary *d) const { av_dict_free(&d); }
};
using DictPtr = std::unique_ptr<AVDictionary, DictDeleter>;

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
  for (const char *prefix : {"replaygain_", "r128_"})
    if (strncasecmp(key, prefix, std::strlen(prefix)) == 0)
      return true;
  return false;
}

MetadataCopy copy_metadata(AVFormatContext *out, AVStream *audio, const char *from) {
  MetadataCopy copy;
  // Always the file protocol, as for the input itself.
  const std::string url = std::string("file:") + from;
  AVFormatContext *raw = nullptr;
  if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0) {
    debug_print("metadata: cannot open %s; output written without its tags\n", from);
    return copy;
  }
  InputContextPtr in(raw);

  // Tags: the container's, then those of the first audio stream.
  AVDictionary *tags = nullptr;
  copy_tags(&tags, in->metadata);
  for (unsigned i = 0; i < in->nb_streams; ++i)
    if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      copy_tags(&tags, in->streams[i]->metadata);
      break;
    }
  DictPtr owned(tags);
  const bool ogg = std::strcmp(out->oformat->name, "ogg") == 0;
  copy_tags(ogg ? &audio->metadata : &out->metadata, owned.get());

  // Chapters, in their own time base.
  for (unsigned i = 0; i < in->nb_chapters; ++i) {
    const AVChapter *src = in->chapters[i];
    auto *ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (!ch)
      break;
    ch->id = src->id;
    ch->time_base = src->time_base;
    ch->start = src->start;
    ch->end = src->end;
    copy_tags(&ch->metadata, src->metadata);
    // The output context frees its chapters and their array.
    void *grown = av_realloc_array(out->chapters, out->nb_chapters + 1, sizeof(AVChapter *));
    if (!grown) {
      av_dict_free(&ch->metadata);
      av_free(ch);
      break;
    }
    out->chapters = static_cast<AVChapter **>(grown);
    out->chapters[out->nb_chapters++] = ch;
  }

  // The first attached picture, where the muxer writes one.
  if (!takes_picture(out->oformat))
    return copy;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream *st = in->streams[i];
    if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->attached_pic.size <= 0 ||
        !usable_picture(st->codecpar->codec_id))
      continue;
    AVStream *pic = avformat_new_stream(out, nullptr);
    PacketPtr pkt(av_packet_alloc());
    if (!pic || !pkt || avcodec_parameters_copy(pic->codecpar, st->codecpar) < 0 ||
        av_packet_ref(pkt.get(), &st->attached_pic) < 0) {
      debug_print("metadata: cannot copy the picture of %s\n", from);
      break;
    }
    pic->codecpar->codec_tag = 0;
    pic->disposition = AV_DISPOSITION_ATTACHED_PIC;
    pic->time_base = AVRational{1, 90000};
    // The picture's description and type (ID3v2 reads them from here).
    copy_tags(&pic->metadata, st->metadata);
    pkt->stream_index = pic->index;
    pkt->pts = pkt->dts = 0;
    pkt->flags |= AV_PKT_FLAG_KEY;
    copy.pictures.push_back({pic->index, std::move(pkt)});
    break;
  }
  return copy;
}

Status write_metadata_packets(AVFormatContext *out, MetadataCopy *copy) {
  for (MetadataCopy::Picture &p : copy->pictures) {
    p.packet->stream_index = p.stream_index;
    if (av_write_frame(out, p.packet.get()) < 0)
      return fail("cannot write the picture of the output");
  }
  copy->pictures.clear();
  return {};
}

} // namespace bv
