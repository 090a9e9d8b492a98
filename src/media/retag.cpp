// Tag rewriting: FFmpeg stream copy for Ogg, an edit of the tag atoms for
// MP4, of the ID3v2 frames for MP3 and of the metadata blocks for FLAC
// (stream copy where the edit does not carry the tag), and the atomic
// replacement they share.
#include "media/retag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "media/ff_holders.h"
#include "media/flac_comments.h"
#include "media/id3v2.h"
#include "media/metadata.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/base64.h>
#include <libavutil/dict.h>
}

namespace bv {
namespace {

bool has_prefix_nocase(const char *key, const std::vector<std::string> &prefixes) {
  for (const std::string &p : prefixes)
    if (strncasecmp(key, p.c_str(), p.size()) == 0)
      return true;
  return false;
}

// Copies src into *dst without the keys the prefixes name; keeps what
// *dst holds already unless overwrite is set.
void copy_kept(AVDictionary **dst, const AVDictionary *src,
               const std::vector<std::string> &prefixes, bool overwrite) {
  const AVDictionaryEntry *e = nullptr;
  while ((e = av_dict_get(src, "", e, AV_DICT_IGNORE_SUFFIX)))
    if (!has_prefix_nocase(e->key, prefixes))
      av_dict_set(dst, e->key, e->value, overwrite ? 0 : AV_DICT_DONT_OVERWRITE);
}

// The file a path names, through symbolic links.
std::string target_of(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  if (!real)
    return path;
  std::string out(real);
  std::free(real);
  return out;
}

// A temporary file beside the target, removed unless committed.
class Temporary {
public:
  ~Temporary() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!path_.empty())
      ::unlink(path_.c_str());
  }

  Status make(const std::string &target) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string templ = dir + "/." + base + ".tag-XXXXXX";
    fd_ = ::mkstemp(templ.data());
    if (fd_ < 0)
      return fail("cannot write beside %s: %s", target.c_str(), std::strerror(errno));
    path_ = templ;
    return {};
  }

  const std::string &path() const { return path_; }
  int fd() const { return fd_; }

  // Flushes the file to disk, gives it the target's owner (where allowed)
  // and permissions and renames it over the target.
  Status commit(const std::string &target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      // Owner first (allowed or not), then the mode, which chown may clear.
      (void)::fchown(fd_, st.st_uid, st.st_gid);
      (void)::fchmod(fd_, st.st_mode & 07777);
    }
    if (::fsync(fd_) != 0)
      return fail("cannot write %s: %s", target.c_str(), std::strerror(errno));
    ::close(fd_);
    fd_ = -1;
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return fail("cannot replace %s: %s", target.c_str(), std::strerror(errno));
    path_.clear();
    return {};
  }

private:
  std::string path_;
  int fd_ = -1;
};

Status write_all(int fd, const char *data, std::size_t n, const std::string &what) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return fail("cannot write %s: %s", what.c_str(), std::strerror(errno));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Big-endian numbers, as MP4 atoms and FLAC blocks hold them.
uint32_t be32(const std::string &s, std::size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
uint64_t be64(const std::string &s, std::size_t at) {
  return (uint64_t(be32(s, at)) << 32) | be32(s, at + 4);
}
void put32(std::string *s, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    (*s)[at + i] = char((v >> (24 - 8 * i)) & 0xff);
}
std::string bytes32(uint32_t v) {
  std::string s(4, '\0');
  put32(&s, 0, v);
  return s;
}

// ---- FFmpeg stream copy -------------------------------------------------

// A cover's width and height, read from its PNG or JPEG header, when its
// stream does not state them (muxers refuse a picture stream without
// them, and a build of FFmpeg need not have the image decoders).
void fill_picture_size(AVStream *st) {
  AVCodecParameters *par = st->codecpar;
  const uint8_t *d = st->attached_pic.data;
  const int n = st->attached_pic.size;
  if ((par->width > 0 && par->height > 0) || !d)
    return;
  auto be16 = [&](int at) { return (d[at] << 8) | d[at + 1]; };
  if (n >= 24 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0 &&
      std::memcmp(d + 12, "IHDR", 4) == 0) {
    par->width = (d[16] << 24) | (d[17] << 16) | (d[18] << 8) | d[19];
    par->height = (d[20] << 24) | (d[21] << 16) | (d[22] << 8) | d[23];
    return;
  }
  if (n < 4 || d[0] != 0xff || d[1] != 0xd8)
    return;
  // JPEG: the first start-of-frame segment holds height and width.
  for (int at = 2; at + 9 < n;) {
    if (d[at] != 0xff) {
      ++at;
      continue;
    }
    const int marker = d[at + 1];
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      par->height = be16(at + 5);
      par->width = be16(at + 7);
      return;
    }
    at += 2 + be16(at + 2);
  }
}

// The output's stream for each input stream (-1: left out): the audio
// and the attached pictures.
struct StreamMap {
  std::vector<int> map;
  int audio_out = -1;
  std::vector<std::string> ogg_pictures; // METADATA_BLOCK_PICTURE values
};

Status open_remux_input(const std::string &src, InputContextPtr *in) {
  AVFormatContext *raw_in = nullptr;
  int ret = avformat_open_input(&raw_in, src.c_str(), nullptr, nullptr);
  if (ret < 0)
    return fail("cannot open %s: %s", src.c_str(), av_err_text(ret).c_str());
  in->reset(raw_in);
  if ((ret = avformat_find_stream_info(in->get(), nullptr)) < 0)
    return fail("cannot read %s: %s", src.c_str(), av_err_text(ret).c_str());
  return {};
}

Status open_remux_output(const std::string &dst, TagContainer container, OutputContextPtr *out) {
  const char *muxer = container == TagContainer::Flac  ? "flac"
                      : container == TagContainer::Mp3 ? "mp3"
                                                       : "ogg";
  AVFormatContext *raw_out = nullptr;
  const int ret = avformat_alloc_output_context2(&raw_out, nullptr, muxer, dst.c_str());
  if (ret < 0 || !raw_out)
    return fail("cannot set up the %s muxer: %s", muxer, av_err_text(ret).c_str());
  out->reset(raw_out);
  return {};
}

// An output stream like the input's, with its tags but the replaced ones.
Status copy_stream(AVStream *is, AVFormatContext *out, const std::string &src,
                   const std::vector<std::string> &prefixes, int *index) {
  AVStream *os = avformat_new_stream(out, nullptr);
  if (!os)
    return fail("oom");
  if (const int ret = avcodec_parameters_copy(os->codecpar, is->codecpar); ret < 0)
    return fail("cannot copy the streams of %s: %s", src.c_str(), av_err_text(ret).c_str());
  os->codecpar->codec_tag = 0;
  os->time_base = is->time_base;
  os->disposition = is->disposition;
  copy_kept(&os->metadata, is->metadata, prefixes, true);
  *index = os->index;
  return {};
}

// Ogg keeps its covers as METADATA_BLOCK_PICTURE comments, which FFmpeg's
// demuxer turns into picture streams and its muxer cannot write back: each
// picture stream is made into that comment again (a FLAC PICTURE block in
// base64), with the type and description the demuxer left in its tags.
std::string picture_comment(AVStream *st) {
  // The picture types of ID3v2 and FLAC, as FFmpeg names them.
  static constexpr const char *kTypes[] = {"Other",
                                           "32x32 pixels 'file icon'",
                                           "Other file icon",
                                           "Cover (front)",
                                           "Cover (back)",
                                           "Leaflet page",
                                           "Media (e.g. label side of CD)",
                                           "Lead artist/lead performer/soloist",
                                           "Artist/performer",
                                           "Conductor",
                                           "Band/Orchestra",
                                           "Composer",
                                           "Lyricist/text writer",
                                           "Recording Location",
                                           "During recording",
                                           "During performance",
                                           "Movie/video screen capture",
                                           "A bright coloured fish",
                                           "Illustration",
                                           "Band/artist logotype",
                                           "Publisher/Studio logotype"};
  uint32_t type = 0;
  if (const AVDictionaryEntry *c = av_dict_get(st->metadata, "comment", nullptr, 0))
    for (uint32_t i = 0; i < sizeof kTypes / sizeof *kTypes; ++i)
      if (std::strcmp(c->value, kTypes[i]) == 0)
        type = i;
  const AVCodecDescriptor *desc = avcodec_descriptor_get(st->codecpar->codec_id);
  const char *mime = desc && desc->mime_types ? desc->mime_types[0] : "image/";
  const AVDictionaryEntry *title = av_dict_get(st->metadata, "title", nullptr, 0);
  const std::string description = title ? title->value : "";
  fill_picture_size(st);
  const AVPacket &pic = st->attached_pic;
  std::string block = bytes32(type) + bytes32(static_cast<uint32_t>(std::strlen(mime))) + mime +
                      bytes32(static_cast<uint32_t>(description.size())) + description +
                      bytes32(static_cast<uint32_t>(std::max(st->codecpar->width, 0))) +
                      bytes32(static_cast<uint32_t>(std::max(st->codecpar->height, 0))) +
                      bytes32(0) + bytes32(0) + bytes32(static_cast<uint32_t>(pic.size));
  block.append(reinterpret_cast<const char *>(pic.data), static_cast<std::size_t>(pic.size));
  std::string out(AV_BASE64_SIZE(block.size()), '\0');
  if (!av_base64_encode(out.data(), static_cast<int>(out.size()),
                        reinterpret_cast<const uint8_t *>(block.data()),
                        static_cast<int>(block.size())))
    return "";
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The audio streams (one, but for Ogg) and the pictures are copied; the
// rest is left out (Ogg's pictures become comments, see above).
Status map_streams(AVFormatContext *in, AVFormatContext *out, TagContainer container,
                   const std::string &src, const std::vector<std::string> &prefixes,
                   StreamMap *sm) {
  sm->map.assign(in->nb_streams, -1);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream *is = in->streams[i];
    const AVMediaType type = is->codecpar->codec_type;
    const bool picture = (is->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    if (type != AVMEDIA_TYPE_AUDIO && !picture)
      continue;
    if (type == AVMEDIA_TYPE_AUDIO && sm->audio_out >= 0 && container != TagContainer::Ogg &&
        container != TagContainer::Opus)
      return fail("cannot tag %s: it holds more than one audio stream", src.c_str());
    if (picture && (container == TagContainer::Ogg || container == TagContainer::Opus)) {
      if (is->attached_pic.size > 0)
        sm->ogg_pictures.push_back(picture_comment(is));
      continue;
    }
    if (picture)
      fill_picture_size(is);
    BV_TRY(copy_stream(is, out, src, prefixes, &sm->map[i]));
    if (type == AVMEDIA_TYPE_AUDIO && sm->audio_out < 0)
      sm->audio_out = sm->map[i];
  }
  if (sm->audio_out < 0)
    return fail("no audio stream in %s", src.c_str());
  return {};
}

// The kept tags and the new ones. In Ogg the comments belong to the
// stream; elsewhere to the container.
void set_tags(const AVFormatContext *in, AVFormatContext *out, TagContainer container,
              const StreamMap &sm, const TagList &tags, const std::vector<std::string> &prefixes) {
  const bool stream_tags = container == TagContainer::Ogg || container == TagContainer::Opus;
  AVDictionary **tag_dict = stream_tags ? &out->streams[sm.audio_out]->metadata : &out->metadata;
  copy_kept(tag_dict, in->metadata, prefixes, !stream_tags);
  for (const auto &[key, value] : tags)
    av_dict_set(tag_dict, key.c_str(), value.c_str(), 0);
  for (const std::string &picture : sm.ogg_pictures)
    if (!picture.empty())
      av_dict_set(tag_dict, "METADATA_BLOCK_PICTURE", picture.c_str(), AV_DICT_MULTIKEY);
}

Status copy_chapters(const AVFormatContext *in, AVFormatContext *out) {
  if (in->nb_chapters == 0)
    return {};
  out->chapters = static_cast<AVChapter **>(av_calloc(in->nb_chapters, sizeof(AVChapter *)));
  if (!out->chapters)
    return fail("oom");
  for (unsigned c = 0; c < in->nb_chapters; ++c) {
    const AVChapter *ic = in->chapters[c];
    auto *oc = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (!oc)
      return fail("oom");
    out->chapters[out->nb_chapters++] = oc;
    oc->id = ic->id;
    oc->time_base = ic->time_base;
    oc->start = ic->start;
    oc->end = ic->end;
    av_dict_copy(&oc->metadata, ic->metadata, 0);
  }
  return {};
}

// Opens the output's file and writes its header (ID3v2.3 for MP3).
Status write_remux_header(AVFormatContext *out, const std::string &src, const std::string &dst,
                          TagContainer container) {
  int ret = avio_open(&out->pb, dst.c_str(), AVIO_FLAG_WRITE);
  if (ret < 0)
    return fail("cannot write beside %s: %s", src.c_str(), av_err_text(ret).c_str());
  AVDictionary *opts = nullptr;
  if (container == TagContainer::Mp3)
    av_dict_set(&opts, "id3v2_version", "3", 0);
  ret = avformat_write_header(out, &opts);
  av_dict_free(&opts);
  if (ret < 0)
    return fail("cannot write the header of %s: %s", src.c_str(), av_err_text(ret).c_str());
  return {};
}

// Every packet of a copied stream, as it was.
Status copy_packets(AVFormatContext *in, AVFormatContext *out, const std::vector<int> &map,
                    const std::string &src) {
  PacketPtr pkt(av_packet_alloc());
  if (!pkt)
    return fail("oom");
  int ret = 0;
  while ((ret = av_read_frame(in, pkt.get())) >= 0) {
    const int si = pkt->stream_index;
    if (si < 0 || si >= static_cast<int>(map.size()) || map[si] < 0) {
      av_packet_unref(pkt.get());
      continue;
    }
    pkt->stream_index = map[si];
    av_packet_rescale_ts(pkt.get(), in->streams[si]->time_base, out->streams[map[si]]->time_base);
    pkt->pos = -1;
    ret = av_interleaved_write_frame(out, pkt.get());
    if (ret < 0)
      return fail("cannot copy the audio of %s: %s", src.c_str(), av_err_text(ret).c_str());
  }
  if (ret != AVERROR_EOF)
    return fail("cannot read %s: %s", src.c_str(), av_err_text(ret).c_str());
  return {};
}

// The text items of an MP3's APEv2 tag (at its end, or before an ID3v1
// tag), which FFmpeg reads only when the file has no other tag and the MP3
// muxer does not write: they join the ID3v2 tag, where an item of the same
// name is not already. Binary items (pictures) are left out.
void ape_text_items(const std::string &src, AVDictionary **dst,
                    const std::vector<std::string> &prefixes) {
  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  auto le32 = [](const std::string &b, std::size_t at) {
    return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8) |
           (uint32_t(uint8_t(b[at + 2])) << 16) | (uint32_t(uint8_t(b[at + 3])) << 24);
  };
  auto read_at = [fd](off_t at, std::size_t n, std::string *b) {
    b->assign(n, '\0');
    return ::pread(fd, b->data(), n, at) == static_cast<ssize_t>(n);
  };
  std::string footer, body;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  for (const off_t end : {size, size - 128}) {
    if (end < 32 || !read_at(end - 32, 32, &footer) || footer.compare(0, 8, "APETAGEX") != 0)
      continue;
    const uint32_t tag_size = le32(footer, 12), count = le32(footer, 16);
    if (tag_size < 32 || tag_size > (1u << 24) || tag_size > static_cast<uint64_t>(end) ||
        !read_at(end - tag_size, tag_size - 32, &body))
      break;
    for (std::size_t at = 0, i = 0; i < count && at + 8 < body.size(); ++i) {
      const uint32_t len = le32(body, at), flags = le32(body, at + 4);
      const std::size_t key_end = body.find('\0', at + 8);
      if (key_end == std::string::npos || len > body.size() - key_end - 1)
        break;
      const std::string key = body.substr(at + 8, key_end - at - 8);
      const std::string value = body.substr(key_end + 1, len);
      at = key_end + 1 + len;
      // Multiple values are NUL-separated; ID3v2 text frames take the first.
      if ((flags & 6) == 0 && !key.empty() && !has_prefix_nocase(key.c_str(), prefixes))
        av_dict_set(dst, key.c_str(), value.c_str(), AV_DICT_DONT_OVERWRITE);
    }
    break;
  }
  ::close(fd);
}

Status remux_with_tags(const std::string &src, const std::string &dst, TagContainer container,
                       const TagList &tags, const std::vector<std::string> &prefixes) {
  InputContextPtr in;
  BV_TRY(open_remux_input(src, &in));
  OutputContextPtr out;
  BV_TRY(open_remux_output(dst, container, &out));
  // Closes the output's file on every way out (before the context goes).
  struct PbCloser {
    AVFormatContext *ctx;
    ~PbCloser() {
      if (ctx->pb)
        avio_closep(&ctx->pb);
    }
  } pb_closer{out.get()};

  StreamMap sm;
  BV_TRY(map_streams(in.get(), out.get(), container, src, prefixes, &sm));
  set_tags(in.get(), out.get(), container, sm, tags, prefixes);
  if (container == TagContainer::Mp3)
    ape_text_items(src, &out->metadata, prefixes);
  BV_TRY(copy_chapters(in.get(), out.get()));
  // FLAC and Ogg keep chapters as comments, which FFmpeg's demuxers read
  // as chapters and its muxers write not at all (FLAC, Vorbis) or rounded
  // (Opus): they are written back as the comments they were.
  // The FLAC muxer replaces the encoder's tag, which moves the last comment
  // into its place: it goes before the chapters are added.
  if (container == TagContainer::Flac)
    av_dict_set(&out->metadata, "encoder", nullptr, 0);
  if (container != TagContainer::Mp3)
    chapters_as_comments(out.get(), container == TagContainer::Flac
                                        ? &out->metadata
                                        : &out->streams[sm.audio_out]->metadata);
  BV_TRY(write_remux_header(out.get(), src, dst, container));
  BV_TRY(copy_packets(in.get(), out.get(), sm.map, src));
  int ret = av_write_trailer(out.get());
  if (ret < 0)
    return fail("cannot finish %s: %s", src.c_str(), av_err_text(ret).c_str());
  if ((ret = avio_closep(&out->pb)) < 0)
    return fail("cannot write beside %s: %s", src.c_str(), av_err_text(ret).c_str());
  return {};
}

// ---- MP4 atoms ----------------------------------------------------------

struct Atom {
  std::size_t start = 0;  // of the header
  std::size_t header = 8; // header bytes (16 with a 64-bit size)
  std::size_t size = 0;   // the whole atom
  std::string type;
};

// The atoms within bytes [from, to) of s.
Result<std::vector<Atom>> atoms_in(const std::string &s, std::size_t from, std::size_t to) {
  std::vector<Atom> out;
  std::size_t at = from;
  while (at + 8 <= to) {
    Atom a;
    a.start = at;
    uint64_t size = be32(s, at);
    a.type = s.substr(at + 4, 4);
    if (size == 1) {
      if (at + 16 > to)
        return fail("damaged MP4 atom '%s'", a.type.c_str());
      size = be64(s, at + 8);
      a.header = 16;
    } else if (size == 0) {
      size = to - at;
    }
    if (size < a.header || size > to - at)
      return fail("damaged MP4 atom '%s'", a.type.c_str());
    a.size = static_cast<std::size_t>(size);
    out.push_back(a);
    at += a.size;
  }
  return out;
}

Result<std::string> atom(const std::string &type, const std::string &payload) {
  if (payload.size() + 8 > UINT32_MAX)
    return fail("MP4 atom '%s' too large", type.c_str());
  return bytes32(static_cast<uint32_t>(payload.size() + 8)) + type + payload;
}

// An atom with its payload replaced, its header rewritten in 32 bits.
Result<std::string> rebuilt(const Atom &a, const std::string &payload) {
  return atom(a.type, payload);
}

// The name of a freeform (----) item, or "".
std::string freeform_name(const std::string &s, const Atom &item) {
  Result<std::vector<Atom>> kids = atoms_in(s, item.start + item.header, item.start + item.size);
  if (!kids.ok())
    return "";
  for (const Atom &k : *kids)
    if (k.type == "name" && k.size >= k.header + 4)
      return s.substr(k.start + k.header + 4, k.size - k.header - 4);
  return "";
}

Result<std::string> freeform_item(const std::string &key, const std::string &value) {
  Result<std::string> mean = atom("mean", std::string(4, '\0') + "com.apple.iTunes");
  Result<std::string> name = atom("name", std::string(4, '\0') + key);
  Result<std::string> data = atom("data", bytes32(1) + bytes32(0) + value);
  if (!mean.ok() || !name.ok() || !data.ok())
    return fail("MP4 tag too large");
  return atom("----", *mean + *name + *data);
}

// The new ilst payload: the old items but the replaced ones, then the tags.
Result<std::string> ilst_payload(const std::string &s, const Atom *ilst, const TagList &tags,
                                 const std::vector<std::string> &prefixes) {
  std::string out;
  if (ilst) {
    Result<std::vector<Atom>> items =
        atoms_in(s, ilst->start + ilst->header, ilst->start + ilst->size);
    if (!items.ok())
      return items.error();
    for (const Atom &it : *items) {
      if (it.type == "----" && has_prefix_nocase(freeform_name(s, it).c_str(), prefixes))
        continue;
      out += s.substr(it.start, it.size);
    }
  }
  for (const auto &[key, value] : tags) {
    Result<std::string> item = freeform_item(key, value);
    if (!item.ok())
      return item.error();
    out += *item;
  }
  return out;
}

Result<std::string> meta_payload(const std::string &s, const Atom *meta, const TagList &tags,
                                 const std::vector<std::string> &prefixes) {
  if (!meta) {
    const std::string hdlr_payload = std::string(4, '\0') + std::string(4, '\0') + "mdir" + "appl" +
                                     std::string(8, '\0') + std::string(1, '\0');
    Result<std::string> hdlr = atom("hdlr", hdlr_payload);
    Result<std::string> items = ilst_payload(s, nullptr, tags, prefixes);
    if (!hdlr.ok() || !items.ok())
      return fail("MP4 tag too large");
    Result<std::string> ilst = atom("ilst", *items);
    if (!ilst.ok())
      return ilst.error();
    return std::string(4, '\0') + *hdlr + *ilst;
  }
  // ISO meta is a full atom (version and flags first); QuickTime's is not,
  // and starts with its hdlr.
  std::size_t kids_from = meta->start + meta->header;
  const bool full = !(meta->size >= meta->header + 8 && s.compare(kids_from + 4, 4, "hdlr") == 0);
  if (full)
    kids_from += 4;
  if (kids_from > meta->start + meta->size)
    return fail("damaged MP4 atom 'meta'");
  Result<std::vector<Atom>> kids = atoms_in(s, kids_from, meta->start + meta->size);
  if (!kids.ok())
    return kids.error();
  std::string out = s.substr(meta->start + meta->header, kids_from - meta->start - meta->header);
  bool done = false;
  for (const Atom &k : *kids) {
    if (k.type == "ilst" && !done) {
      Result<std::string> items = ilst_payload(s, &k, tags, prefixes);
      if (!items.ok())
        return items.error();
      Result<std::string> ilst = rebuilt(k, *items);
      if (!ilst.ok())
        return ilst.error();
      out += *ilst;
      done = true;
    } else {
      out += s.substr(k.start, k.size);
    }
  }
  if (!done) {
    Result<std::string> items = ilst_payload(s, nullptr, tags, prefixes);
    if (!items.ok())
      return items.error();
    Result<std::string> ilst = atom("ilst", *items);
    if (!ilst.ok())
      return ilst.error();
    out += *ilst;
  }
  return out;
}

Result<std::string> udta_payload(const std::string &s, const Atom *udta, const TagList &tags,
                                 const std::vector<std::string> &prefixes) {
  std::string out;
  bool done = false;
  if (udta) {
    Result<std::vector<Atom>> kids =
        atoms_in(s, udta->start + udta->header, udta->start + udta->size);
    if (!kids.ok())
      return kids.error();
    for (const Atom &k : *kids) {
      if (k.type == "meta" && !done) {
        Result<std::string> payload = meta_payload(s, &k, tags, prefixes);
        if (!payload.ok())
          return payload.error();
        Result<std::string> meta = rebuilt(k, *payload);
        if (!meta.ok())
          return meta.error();
        out += *meta;
        done = true;
      } else {
        out += s.substr(k.start, k.size);
      }
    }
  }
  if (!done) {
    Result<std::string> payload = meta_payload(s, nullptr, tags, prefixes);
    if (!payload.ok())
      return payload.error();
    Result<std::string> meta = atom("meta", *payload);
    if (!meta.ok())
      return meta.error();
    out += *meta;
  }
  return out;
}

// Adds delta to every chunk offset within the atoms of [from, to) of *s.
Status shift_chunk_offsets(std::string *s, std::size_t from, std::size_t to, int64_t delta) {
  Result<std::vector<Atom>> kids = atoms_in(*s, from, to);
  if (!kids.ok())
    return kids.error();
  for (const Atom &k : *kids) {
    const std::size_t body = k.start + k.header;
    const std::size_t end = k.start + k.size;
    if (k.type == "trak" || k.type == "mdia" || k.type == "minf" || k.type == "stbl") {
      BV_TRY(shift_chunk_offsets(s, body, end, delta));
    } else if (k.type == "stco" || k.type == "co64") {
      const std::size_t width = k.type == "stco" ? 4 : 8;
      if (body + 8 > end)
        return fail("damaged MP4 atom '%s'", k.type.c_str());
      const uint64_t count = be32(*s, body + 4);
      if (count > (end - body - 8) / width)
        return fail("damaged MP4 atom '%s'", k.type.c_str());
      for (uint64_t i = 0; i < count; ++i) {
        const std::size_t at = body + 8 + i * width;
        if (width == 4) {
          const int64_t v = int64_t(be32(*s, at)) + delta;
          if (v < 0 || v > int64_t(UINT32_MAX))
            return fail("the chunk offsets of this MP4 file cannot move");
          put32(s, at, static_cast<uint32_t>(v));
        } else {
          const uint64_t v = be64(*s, at) + static_cast<uint64_t>(delta);
          put32(s, at, static_cast<uint32_t>(v >> 32));
          put32(s, at + 4, static_cast<uint32_t>(v));
        }
      }
    }
  }
  return {};
}

// A file read by offset.
class SourceFile {
public:
  explicit SourceFile(const std::string &src) : src_(src) {}
  SourceFile(const SourceFile &) = delete;
  SourceFile &operator=(const SourceFile &) = delete;
  ~SourceFile() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  Status open() {
    fd_ = ::open(src_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      return fail("cannot open %s: %s", src_.c_str(), std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
      return fail("cannot read %s: %s", src_.c_str(), std::strerror(errno));
    size_ = static_cast<uint64_t>(st.st_size);
    return {};
  }

  uint64_t size() const { return size_; }
  const std::string &path() const { return src_; }

  // Exactly n bytes at offset at into *buf.
  Status read_at(uint64_t at, std::size_t n, std::string *buf) const {
    buf->resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, buf->data() + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        return fail("cannot read %s", src_.c_str());
      got += static_cast<std::size_t>(r);
    }
    return {};
  }

  // Bytes [from, to) of the file, written to out_fd.
  Status copy_range(uint64_t from, uint64_t to, int out_fd, const std::string &what) const {
    constexpr std::size_t kChunk = 1 << 20;
    std::string buf;
    while (from < to) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, to - from));
      BV_TRY(read_at(from, n, &buf));
      BV_TRY(write_all(out_fd, buf.data(), n, what));
      from += n;
    }
    return {};
  }

private:
  std::string src_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The top-level atoms: where the moov is, and what follows it.
struct MoovPlace {
  uint64_t at = 0, size = 0;
  bool found = false;
  bool data_after = false; // media data or fragments after the moov
  bool fragments = false;
};

Status find_moov(const SourceFile &file, MoovPlace *mp) {
  const uint64_t file_size = file.size();
  uint64_t at = 0;
  std::string head;
  while (at + 8 <= file_size) {
    BV_TRY(file.read_at(at, 16 <= file_size - at ? 16 : 8, &head));
    uint64_t size = be32(head, 0);
    const std::string type = head.substr(4, 4);
    if (size == 1 && head.size() == 16)
      size = be64(head, 8);
    else if (size == 0)
      size = file_size - at;
    if (size < 8 || size > file_size - at)
      return fail("damaged MP4 file %s", file.path().c_str());
    if (type == "moov" && !mp->found) {
      mp->found = true;
      mp->at = at;
      mp->size = size;
    } else if (mp->found && (type == "mdat" || type == "moof")) {
      mp->data_after = true;
    }
    if (type == "moof")
      mp->fragments = true;
    at += size;
  }
  if (!mp->found)
    return fail("damaged MP4 file %s: no moov atom", file.path().c_str());
  if (mp->size > (uint64_t(1) << 30))
    return fail("cannot tag %s: its moov atom is too large", file.path().c_str());
  return {};
}

Status retag_mp4(const std::string &src, int out_fd, const std::string &what, const TagList &tags,
                 const std::vector<std::string> &prefixes) {
  SourceFile file(src);
  BV_TRY(file.open());
  MoovPlace mp;
  BV_TRY(find_moov(file, &mp));
  std::string moov;
  BV_TRY(file.read_at(mp.at, static_cast<std::size_t>(mp.size), &moov));
  if (mp.fragments && mp.data_after)
    return fail("cannot tag %s: fragmented MP4 files are not tagged", src.c_str());
  Result<std::string> moov2 = mp4_moov_with_tags(moov, tags, prefixes, mp.data_after);
  if (!moov2.ok())
    return fail("%s: %s", src.c_str(), moov2.message().c_str());

  // Everything before the moov, the new moov, everything after it.
  BV_TRY(file.copy_range(0, mp.at, out_fd, what));
  BV_TRY(write_all(out_fd, moov2->data(), moov2->size(), what));
  return file.copy_range(mp.at + mp.size, file.size(), out_fd, what);
}

// ---- MP3 ID3v2 edit -----------------------------------------------------

// Whether an APEv2 tag ends the file (or precedes its ID3v1 tag): such a
// file is remuxed, which moves the APE tag's text items into the ID3v2 tag.
Status has_ape_tag(const SourceFile &file, bool *found) {
  *found = false;
  std::string footer;
  for (const uint64_t end : {file.size(), file.size() - 128}) {
    if (end < 32 || end > file.size())
      continue;
    BV_TRY(file.read_at(end - 32, 32, &footer));
    if (footer.compare(0, 8, "APETAGEX") == 0)
      *found = true;
  }
  return {};
}

// An MP3 that starts with an ID3v2.3 or v2.4 tag the editor carries: the
// new tag, then every byte after the old one (the audio, an ID3v1 tag).
// *done stays false, with nothing written, for any other file.
Status retag_mp3(const std::string &src, int out_fd, const std::string &what, const TagList &tags,
                 const std::vector<std::string> &prefixes, bool *done) {
  *done = false;
  SourceFile file(src);
  BV_TRY(file.open());
  if (file.size() < 10)
    return {};
  std::string tag;
  BV_TRY(file.read_at(0, 10, &tag));
  const uint64_t tag_size = id3v2_tag_size(tag);
  bool ape = false;
  BV_TRY(has_ape_tag(file, &ape));
  if (tag_size == 0 || tag_size > file.size() || ape)
    return {};
  BV_TRY(file.read_at(0, static_cast<std::size_t>(tag_size), &tag));
  const std::optional<std::string> edited = id3v2_with_tags(tag, tags, prefixes);
  if (!edited)
    return {};
  BV_TRY(write_all(out_fd, edited->data(), edited->size(), what));
  BV_TRY(file.copy_range(tag_size, file.size(), out_fd, what));
  *done = true;
  return {};
}

// ---- FLAC metadata edit -------------------------------------------------

// The size of a FLAC file's metadata ("fLaC" and its blocks, up to the one
// marked last), 0 when the file does not start with "fLaC", a block runs
// past the file, or what follows the blocks is not a frame's sync code.
Status flac_metadata_size(const SourceFile &file, uint64_t *size) {
  *size = 0;
  std::string head;
  if (file.size() < 8)
    return {};
  BV_TRY(file.read_at(0, 4, &head));
  if (head != "fLaC")
    return {};
  uint64_t at = 4;
  for (bool last = false; !last;) {
    if (file.size() - at < 4)
      return {};
    BV_TRY(file.read_at(at, 4, &head));
    const FlacBlockHead h = flac_block_head(head, 0);
    if (h.size > file.size() - at)
      return {};
    at += h.size;
    last = h.last;
  }
  if (file.size() - at >= 2) {
    BV_TRY(file.read_at(at, 2, &head));
    if (uint8_t(head[0]) != 0xff || (uint8_t(head[1]) & 0xfe) != 0xf8)
      return {};
  } else if (at != file.size()) {
    return {};
  }
  *size = at;
  return {};
}

// A FLAC file whose metadata the editor carries: the new metadata, then
// every byte after the old one (the audio frames). *done stays false, with
// nothing written, for any other file.
Status retag_flac(const std::string &src, int out_fd, const std::string &what, const TagList &tags,
                  const std::vector<std::string> &prefixes, bool *done) {
  *done = false;
  SourceFile file(src);
  BV_TRY(file.open());
  uint64_t meta_size = 0;
  BV_TRY(flac_metadata_size(file, &meta_size));
  if (meta_size == 0)
    return {};
  std::string meta;
  BV_TRY(file.read_at(0, static_cast<std::size_t>(meta_size), &meta));
  const std::optional<std::string> edited = flac_metadata_with_tags(meta, tags, prefixes);
  if (!edited)
    return {};
  BV_TRY(write_all(out_fd, edited->data(), edited->size(), what));
  BV_TRY(file.copy_range(meta_size, file.size(), out_fd, what));
  *done = true;
  return {};
}

} // namespace

Result<std::string> mp4_moov_with_tags(const std::string &moov, const TagList &tags,
                                       const std::vector<std::string> &prefixes,
                                       bool shift_offsets) {
  Result<std::vector<Atom>> top = atoms_in(moov, 0, moov.size());
  if (!top.ok())
    return top.error();
  if (top->size() != 1 || (*top)[0].type != "moov")
    return fail("not an MP4 moov atom");
  const Atom &m = (*top)[0];
  Result<std::vector<Atom>> kids = atoms_in(moov, m.start + m.header, m.start + m.size);
  if (!kids.ok())
    return kids.error();
  std::vector<std::string> parts;
  bool done = false;
  for (const Atom &k : *kids) {
    if (k.type == "udta" && !done) {
      Result<std::string> payload = udta_payload(moov, &k, tags, prefixes);
      if (!payload.ok())
        return payload.error();
      Result<std::string> udta = rebuilt(k, *payload);
      if (!udta.ok())
        return udta.error();
      parts.push_back(*udta);
      done = true;
    } else {
      parts.push_back(moov.substr(k.start, k.size));
    }
  }
  if (!done) {
    Result<std::string> payload = udta_payload(moov, nullptr, tags, prefixes);
    if (!payload.ok())
      return payload.error();
    Result<std::string> udta = atom("udta", *payload);
    if (!udta.ok())
      return udta.error();
    parts.push_back(*udta);
  }
  std::string body;
  for (const std::string &p : parts)
    body += p;
  Result<std::string> out = atom("moov", body);
  if (!out.ok())
    return out.error();
  if (shift_offsets) {
    const int64_t delta = int64_t(out->size()) - int64_t(moov.size());
    if (delta != 0)
      BV_TRY(shift_chunk_offsets(&*out, 8, out->size(), delta));
  }
  return out;
}

Result<TagContainer> tag_container(const char *path) {
  AVFormatContext *raw = nullptr;
  int ret = avformat_open_input(&raw, path, nullptr, nullptr);
  if (ret < 0)
    return fail("cannot open %s: %s", path, av_err_text(ret).c_str());
  InputContextPtr in(raw);
  if ((ret = avformat_find_stream_info(in.get(), nullptr)) < 0)
    return fail("cannot read %s: %s", path, av_err_text(ret).c_str());
  const int audio = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (audio < 0)
    return fail("no audio stream in %s", path);
  const std::string fmt = in->iformat->name;
  const AVCodecID codec = in->streams[audio]->codecpar->codec_id;
  if (fmt == "flac")
    return TagContainer::Flac;
  if (fmt == "ogg")
    return codec == AV_CODEC_ID_OPUS ? TagContainer::Opus : TagContainer::Ogg;
  if (fmt == "mp3")
    return TagContainer::Mp3;
  if (fmt.find("mp4") != std::string::npos)
    return TagContainer::Mp4;
  return fail("cannot tag %s files (flac, ogg, opus, mp3 and m4a can be tagged)", fmt.c_str());
}

Status retag_file(const std::string &path, TagContainer container, const TagList &tags,
                  const std::vector<std::string> &replace_prefixes) {
  const std::string target = target_of(path);
  Temporary tmp;
  BV_TRY(tmp.make(target));
  bool edited = false;
  if (container == TagContainer::Mp3)
    BV_TRY(retag_mp3(target, tmp.fd(), path, tags, replace_prefixes, &edited));
  if (container == TagContainer::Flac)
    BV_TRY(retag_flac(target, tmp.fd(), path, tags, replace_prefixes, &edited));
  if (container == TagContainer::Mp4) {
    BV_TRY(retag_mp4(target, tmp.fd(), path, tags, replace_prefixes));
  } else if (!edited) {
    BV_TRY(remux_with_tags(target, tmp.path(), container, tags, replace_prefixes));
  }
  return tmp.commit(target);
}

} // namespace bv
