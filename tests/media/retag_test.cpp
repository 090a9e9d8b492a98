// Tag rewriting: the audio packets stay byte for byte, the tags given
// replace the old ones, the rest of the file's tags and its cover stay, and
// a failure leaves the file as it was.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/ff_holders.h"
#include "media/retag.h"
#include "support/testutil.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/base64.h>
}

namespace {

using bv::TagContainer;

struct Contents {
  std::vector<std::string> audio_packets;
  std::string picture;
  std::map<std::string, std::string> picture_tags; // its type and description
  std::map<std::string, std::string> tags; // container and audio stream tags, keys lower case
};

Contents contents_of(const std::string &path) {
  Contents c;
  AVFormatContext *raw = nullptr;
  EXPECT_EQ(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0) << path;
  if (!raw)
    return c;
  bv::InputContextPtr in(raw);
  EXPECT_GE(avformat_find_stream_info(in.get(), nullptr), 0);
  auto take = [&](const AVDictionary *d) {
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) {
      std::string k = e->key;
      for (char &ch : k)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      c.tags[k] = e->value;
    }
  };
  take(in->metadata);
  bv::PacketPtr pkt(av_packet_alloc());
  const int audio = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (audio >= 0)
    take(in->streams[audio]->metadata);
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    const AVStream *st = in->streams[pkt->stream_index];
    const std::string data(reinterpret_cast<const char *>(pkt->data), pkt->size);
    if (pkt->stream_index == audio)
      c.audio_packets.push_back(data);
    else if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) {
      c.picture = data;
      const AVDictionaryEntry *e = nullptr;
      while ((e = av_dict_get(st->metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
        c.picture_tags[e->key] = e->value;
    }
    av_packet_unref(pkt.get());
  }
  return c;
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2)
        out.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A second of tone with a title, an old track gain, and (where the
// container holds one) a cover.
std::string make_input(const bvtest::TempDir &dir, const std::string &name,
                       const std::string &codec_args, bool cover) {
  const std::string path = dir.file(name);
  std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=f=440:d=1.5:r=44100";
  if (cover)
    cmd += " -f lavfi -i color=c=blue:s=32x32:d=1 -map 0 -map 1 -frames:v 1 -c:v png"
           " -disposition:v:0 attached_pic";
  cmd += " " + codec_args + " -metadata title=Kept -metadata REPLAYGAIN_TRACK_GAIN='-9.99 dB' ";
  cmd += path;
  EXPECT_EQ(bvtest::run(cmd), 0) << cmd;
  return path;
}

struct Case {
  const char *name;
  const char *codec_args;
  bool cover;
  TagContainer container;
};

TEST(Retag, CopiesAudioAndReplacesTagsInEveryContainer) {
  const Case cases[] = {
      {"a.flac", "-c:a flac", true, TagContainer::Flac},
      {"a.mp3", "-c:a libmp3lame", true, TagContainer::Mp3},
      {"a.m4a", "-c:a aac", true, TagContainer::Mp4},
      // The moov ahead of the media data: the chunk offsets must move.
      {"b.m4a", "-c:a aac -movflags +faststart", true, TagContainer::Mp4},
      {"a.ogg", "-c:a libvorbis", false, TagContainer::Ogg},
      {"a.opus", "-c:a libopus", false, TagContainer::Opus},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bvtest::TempDir dir;
    const std::string path = make_input(dir, c.name, c.codec_args, c.cover);
    bv::Result<TagContainer> kind = bv::tag_container(path.c_str());
    ASSERT_TRUE(kind.ok()) << kind.message();
    EXPECT_EQ(*kind, c.container);
    const Contents before = contents_of(path);
    ASSERT_FALSE(before.audio_packets.empty());
    // FFmpeg's MP4 muxer writes no freeform tags: the old gain is in the others.
    if (c.container != TagContainer::Mp4) {
      ASSERT_EQ(before.tags.count("replaygain_track_gain"), 1u);
    }
    const std::vector<std::string> names = names_in(dir.path());

    const bv::TagList tags = {{"REPLAYGAIN_TRACK_GAIN", "1.25 dB"},
                              {"REPLAYGAIN_TRACK_PEAK", "0.500000"}};
    bv::Status st = bv::retag_file(path, c.container, tags, {"replaygain_track_"});
    ASSERT_TRUE(st.ok()) << st.message();

    const Contents after = contents_of(path);
    EXPECT_TRUE(after.audio_packets == before.audio_packets);
    EXPECT_EQ(after.tags.at("replaygain_track_gain"), "1.25 dB");
    EXPECT_EQ(after.tags.at("replaygain_track_peak"), "0.500000");
    EXPECT_EQ(after.tags.at("title"), "Kept");
    if (c.cover) {
      EXPECT_FALSE(before.picture.empty());
      EXPECT_EQ(after.picture, before.picture);
    }
    EXPECT_EQ(names_in(dir.path()), names); // no temporary left
  }
}

// Ogg keeps a cover as a METADATA_BLOCK_PICTURE comment (a FLAC PICTURE
// block in base64), which FFmpeg reads as a picture stream but cannot write.
TEST(Retag, OggCoversStayComments) {
  for (const char *name : {"c.ogg", "c.opus"}) {
    SCOPED_TRACE(name);
    bvtest::TempDir dir;
    const std::string png = dir.file("cover.png");
    ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=24x16:d=1 "
                          "-frames:v 1 " +
                          png),
              0);
    const std::string image = bvtest::read_file(png);
    auto be = [](std::size_t v) {
      std::string s(4, '\0');
      for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (24 - 8 * i));
      return s;
    };
    const std::string desc = "Back \xc3\xa9";
    const std::string block = be(4) + be(9) + "image/png" + be(desc.size()) + desc + be(24) +
                              be(16) + be(24) + be(0) + be(image.size()) + image;
    std::string b64(AV_BASE64_SIZE(block.size()), '\0');
    ASSERT_TRUE(av_base64_encode(b64.data(), static_cast<int>(b64.size()),
                                 reinterpret_cast<const uint8_t *>(block.data()),
                                 static_cast<int>(block.size())));
    const std::string path =
        make_input(dir, name,
                   std::string(name[3] == 'o' ? "-c:a libvorbis" : "-c:a libopus") +
                       " -metadata:s:a:0 METADATA_BLOCK_PICTURE=" + b64.c_str(),
                   false);
    const Contents before = contents_of(path);
    ASSERT_EQ(before.picture, image);
    bv::Result<TagContainer> kind = bv::tag_container(path.c_str());
    ASSERT_TRUE(kind.ok()) << kind.message();
    bv::Status st = bv::retag_file(path, *kind, {{"R128_TRACK_GAIN", "-384"}}, {"replaygain_"});
    ASSERT_TRUE(st.ok()) << st.message();
    const Contents after = contents_of(path);
    EXPECT_TRUE(after.audio_packets == before.audio_packets);
    EXPECT_EQ(after.tags.at("r128_track_gain"), "-384");
    EXPECT_EQ(after.tags.at("title"), "Kept");
    EXPECT_EQ(after.tags.count("metadata_block_picture"), 0u);
    EXPECT_EQ(after.picture, image);
    EXPECT_EQ(after.picture_tags, before.picture_tags);
    EXPECT_EQ(after.picture_tags.at("comment"), "Cover (back)");
    EXPECT_EQ(after.picture_tags.at("title"), desc);
  }
}

// Chapters, as each container keeps them: FLAC and Ogg as CHAPTERnnn
// comments (which FFmpeg's muxers drop or round), MP3 as CHAP frames, MP4
// as a chapter list. Tagging twice keeps their starts to the millisecond
// and their titles.
TEST(Retag, ChaptersStayThroughRetagging) {
  const std::string comments = " -fflags +bitexact -metadata CHAPTER001=00:00:00.000"
                               " -metadata CHAPTER001NAME=Intro\\ \xc3\xa9"
                               " -metadata CHAPTER002=00:00:01.250 -metadata CHAPTER002NAME=Main";
  struct ChapterCase {
    const char *name;
    std::string args;
  } cases[] = {
      {"c.flac", "-c:a flac" + comments},
      {"c.ogg", "-c:a libvorbis" + comments},
      {"c.opus", "-c:a libopus" + comments},
      {"c.mp3", "-i META -map 0 -map_chapters 1 -c:a libmp3lame"},
      {"c.m4a", "-i META -map 0 -map_chapters 1 -c:a aac"},
  };
  using Chapter = std::pair<int64_t, std::string>; // start in ms, title
  auto chapters_of = [](const std::string &path) {
    std::vector<Chapter> out;
    AVFormatContext *raw = nullptr;
    EXPECT_EQ(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
    bv::InputContextPtr in(raw);
    for (unsigned i = 0; raw && i < in->nb_chapters; ++i) {
      const AVChapter *c = in->chapters[i];
      const AVDictionaryEntry *t = av_dict_get(c->metadata, "title", nullptr, 0);
      out.emplace_back(av_rescale_q(c->start, c->time_base, AVRational{1, 1000}),
                       t ? t->value : "");
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (ChapterCase &c : cases) {
    SCOPED_TRACE(c.name);
    bvtest::TempDir dir;
    const std::string meta = dir.file("meta.txt");
    {
      FILE *f = std::fopen(meta.c_str(), "w");
      ASSERT_TRUE(f);
      std::fputs(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1250\ntitle=Intro "
                 "\xc3\xa9\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1250\nEND=1500\ntitle=Main\n",
                 f);
      std::fclose(f);
    }
    if (const std::size_t at = c.args.find("META"); at != std::string::npos)
      c.args.replace(at, 4, meta);
    const std::string path = make_input(dir, c.name, c.args, false);
    const std::vector<Chapter> want = {{0, "Intro \xc3\xa9"}, {1250, "Main"}};
    ASSERT_EQ(chapters_of(path), want);
    bv::Result<TagContainer> kind = bv::tag_container(path.c_str());
    ASSERT_TRUE(kind.ok()) << kind.message();
    for (const char *gain : {"1.00 dB", "2.00 dB"}) {
      bv::Status st =
          bv::retag_file(path, *kind, {{"REPLAYGAIN_TRACK_GAIN", gain}}, {"replaygain_"});
      ASSERT_TRUE(st.ok()) << st.message();
    }
    EXPECT_EQ(chapters_of(path), want);
    EXPECT_EQ(contents_of(path).tags.at("replaygain_track_gain"), "2.00 dB");
  }
}

// An APEv2 tag after the audio of an MP3 (what mp3gain and foobar2000
// write), which FFmpeg leaves unread beside an ID3v2 tag: its text items
// join the ID3v2 tag, its old gains and its binary items do not.
TEST(Retag, Mp3ApeTagItemsAreKept) {
  bvtest::TempDir dir;
  const std::string path = make_input(dir, "a.mp3", "-c:a libmp3lame", false);
  auto le = [](std::size_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
      s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  auto item = [&](const std::string &key, const std::string &value, uint32_t flags) {
    return le(value.size()) + le(flags) + key + std::string(1, '\0') + value;
  };
  const std::string items = item("Artist", "Ape \xc3\xa9", 0) + item("Title", "Ape title", 0) +
                            item("REPLAYGAIN_TRACK_GAIN", "-9.00 dB", 0) +
                            item("Cover Art (Front)", std::string("x.png\0\x89PNG", 10), 2);
  // A header and a footer, flagged as such.
  auto bound = [&](uint32_t flags) {
    return "APETAGEX" + le(2000) + le(items.size() + 32) + le(4) + le(flags) + std::string(8, '\0');
  };
  const std::string header = bound(0xa0000000u), footer = bound(0x80000000u);
  {
    FILE *f = std::fopen(path.c_str(), "ab");
    ASSERT_TRUE(f);
    std::fwrite(header.data(), 1, header.size(), f);
    std::fwrite(items.data(), 1, items.size(), f);
    std::fwrite(footer.data(), 1, footer.size(), f);
    std::fclose(f);
  }
  const Contents before = contents_of(path);
  ASSERT_TRUE(bv::retag_file(path, TagContainer::Mp3, {{"REPLAYGAIN_TRACK_GAIN", "1.50 dB"}},
                             {"replaygain_track_"})
                  .ok());
  const Contents after = contents_of(path);
  EXPECT_TRUE(after.audio_packets == before.audio_packets);
  EXPECT_EQ(after.tags.at("artist"), "Ape \xc3\xa9");
  EXPECT_EQ(after.tags.at("title"), "Kept"); // the ID3v2 tag's own wins
  EXPECT_EQ(after.tags.at("replaygain_track_gain"), "1.50 dB");
  EXPECT_EQ(after.tags.count("cover art (front)"), 0u);
}

TEST(Retag, ThroughASymbolicLinkTheFileItNamesChangesAndKeepsItsMode) {
  bvtest::TempDir dir;
  const std::string path = make_input(dir, "a.flac", "-c:a flac", false);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::string link = dir.file("link.flac");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(bv::retag_file(link, TagContainer::Flac, {{"REPLAYGAIN_TRACK_GAIN", "2.00 dB"}},
                             {"REPLAYGAIN_"})
                  .ok());
  char target[4096] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), path);
  EXPECT_EQ(contents_of(path).tags.at("replaygain_track_gain"), "2.00 dB");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Retag, FailuresLeaveTheFileAsItWas) {
  bvtest::TempDir dir;
  // A wav is not a container the tags are written into.
  const std::string wav = dir.file("a.wav");
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=d=0.5 " + wav), 0);
  bv::Result<TagContainer> kind = bv::tag_container(wav.c_str());
  ASSERT_FALSE(kind.ok());
  EXPECT_NE(kind.message().find("cannot tag wav files"), std::string::npos) << kind.message();

  // An MP4 whose udta claims more bytes than its moov holds.
  const std::string m4a = make_input(dir, "a.m4a", "-c:a aac -movflags +faststart", false);
  std::string bytes = bvtest::read_file(m4a);
  const std::size_t udta = bytes.find("udta");
  ASSERT_NE(udta, std::string::npos);
  bytes[udta - 4] = '\x7f';
  {
    FILE *f = std::fopen(m4a.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const std::vector<std::string> names = names_in(dir.path());
  bv::Status st =
      bv::retag_file(m4a, TagContainer::Mp4, {{"REPLAYGAIN_TRACK_GAIN", "1 dB"}}, {"REPLAYGAIN_"});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("damaged MP4"), std::string::npos) << st.message();
  EXPECT_EQ(bvtest::read_file(m4a), bytes);
  EXPECT_EQ(names_in(dir.path()), names);
}

TEST(Retag, Mp4MoovGetsTagAtomsWhereItHadNone) {
  // A bare moov with one trak whose stco holds one offset.
  auto be = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
      s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  auto atom = [&](const std::string &type, const std::string &payload) {
    return be(static_cast<uint32_t>(payload.size() + 8)) + type + payload;
  };
  const std::string stco = atom("stco", be(0) + be(1) + be(1000));
  const std::string moov =
      atom("moov", atom("trak", atom("mdia", atom("minf", atom("stbl", stco)))));
  bv::Result<std::string> out =
      bv::mp4_moov_with_tags(moov, {{"REPLAYGAIN_TRACK_GAIN", "-3.00 dB"}}, {"replaygain_"}, true);
  ASSERT_TRUE(out.ok()) << out.message();
  const int64_t grown = static_cast<int64_t>(out->size() - moov.size());
  EXPECT_GT(grown, 0);
  const std::size_t at = out->find("stco");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out->substr(at + 12, 4), be(static_cast<uint32_t>(1000 + grown)));
  for (const char *needle : {"udta", "meta", "hdlr", "mdir", "ilst", "----", "com.apple.iTunes",
                             "REPLAYGAIN_TRACK_GAIN", "-3.00 dB"})
    EXPECT_NE(out->find(needle), std::string::npos) << needle;
  // Tagging again replaces the item rather than adding one.
  bv::Result<std::string> again =
      bv::mp4_moov_with_tags(*out, {{"REPLAYGAIN_TRACK_GAIN", "-4.00 dB"}}, {"replaygain_"}, true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), out->size());
  EXPECT_EQ(again->find("-3.00 dB"), std::string::npos);
  EXPECT_EQ(again->substr(again->find("stco") + 12, 4), be(static_cast<uint32_t>(1000 + grown)));
}

} // namespace
