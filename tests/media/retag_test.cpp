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

// What contents_of reads out of one file through FFmpeg's demuxer. The tests fill one before and
// one after retagging and compare the two field by field.
struct Contents {
  // Payload bytes in the order the demuxer returns them. Timestamps and packet flags are not held,
  // so equality here says nothing about timing.
  std::vector<std::string> audio_packets;
  std::string picture;
  std::map<std::string, std::string> picture_tags; // its type and description
  std::map<std::string, std::string> tags; // container and audio stream tags, keys lower case
};

// Checks with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. A file that does not open gives a failed check and an empty Contents, which is why
// callers also assert that the parts they rely on are not empty.
Contents contents_of(const std::string &path) {
  Contents c;
  AVFormatContext *raw = nullptr;
  EXPECT_EQ(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0) << path;
  if (!raw)
    return c;
  bv::InputContextPtr in(raw);
  EXPECT_GE(avformat_find_stream_info(in.get(), nullptr), 0);
  // Runs for the container first and then for the audio stream, so on a key found in both the
  // stream's value wins. Both are needed because FFmpeg keeps the comments of an Ogg file on the
  // stream and those of most other formats on the container.
  auto take = [&](const AVDictionary *d) {
    const AVDictionaryEntry *e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches any entry, and passing the previous entry
    // back moves on to the next, so this walks the whole dictionary.
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) {
      std::string k = e->key;
      for (char &ch : k)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Keys that differ only in case fall together here and the last one read stays, so this map
      // cannot show duplicates. The frame and block tests further down count them instead.
      c.tags[k] = e->value;
    }
  };
  take(in->metadata);
  bv::PacketPtr pkt(av_packet_alloc());
  // Negative when there is no audio stream. No packet has a negative stream index, so
  // audio_packets then stays empty.
  const int audio = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (audio >= 0)
    take(in->streams[audio]->metadata);
  // An attached picture comes out of the same loop as the audio, as a packet of its own stream.
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    const AVStream *st = in->streams[pkt->stream_index];
    // Copies the bytes, since the packet's buffer is given up at the end of the pass.
    const std::string data(reinterpret_cast<const char *>(pkt->data), pkt->size);
    if (pkt->stream_index == audio)
      c.audio_packets.push_back(data);
    else if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) {
      // With several pictures the last one read stays, while their tags merge into one map.
      c.picture = data;
      const AVDictionaryEntry *e = nullptr;
      while ((e = av_dict_get(st->metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
        c.picture_tags[e->key] = e->value;
    }
    // The one packet is used again for the next read, so its reference has to be dropped on each
    // pass or the buffer would leak.
    av_packet_unref(pkt.get());
  }
  return c;
}

// Leaves out "." and ".." but keeps longer names that begin with a dot, such as ".a.tmp", so a
// hidden temporary left behind shows up in the comparison.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2)
        out.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order, and the callers compare two listings with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// A second of tone with a title, an old track gain, and (where the
// container holds one) a cover.
std::string make_input(const bvtest::TempDir &dir, const std::string &name,
                       const std::string &codec_args, bool cover) {
  const std::string path = dir.file(name);
  // The command is put together as plain text, so codec_args and the path must already be in a
  // form the command line takes. codec_args come after the inputs made here and may add one of
  // their own: without a cover, an -i in them becomes input 1, which the chapter cases refer to.
  std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=f=440:d=1.5:r=44100";
  if (cover)
    cmd += " -f lavfi -i color=c=blue:s=32x32:d=1 -map 0 -map 1 -frames:v 1 -c:v png"
           " -disposition:v:0 attached_pic";
  // The old gain is written so that the tests have something to replace, and the title so that
  // they have something that must stay.
  cmd += " " + codec_args + " -metadata title=Kept -metadata REPLAYGAIN_TRACK_GAIN='-9.99 dB' ";
  cmd += path;
  EXPECT_EQ(bvtest::run(cmd), 0) << cmd;
  return path;
}

// One row of the table below. The container is both what tag_container must answer and what is
// handed to retag_file.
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
    // A new directory for each case, so that the listing taken before and after holds just this
    // case's files.
    bvtest::TempDir dir;
    const std::string path = make_input(dir, c.name, c.codec_args, c.cover);
    bv::Result<TagContainer> kind = bv::tag_container(path.c_str());
    ASSERT_TRUE(kind.ok()) << kind.message();
    EXPECT_EQ(*kind, c.container);
    const Contents before = contents_of(path);
    // Without packets the equality after retagging would hold between two empty lists and prove
    // nothing.
    ASSERT_FALSE(before.audio_packets.empty());
    // FFmpeg's MP4 muxer writes no freeform tags: the old gain is in the others.
    if (c.container != TagContainer::Mp4) {
      // Shows that the old gain was really in the file, so that finding the new one later means a
      // replacement.
      ASSERT_EQ(before.tags.count("replaygain_track_gain"), 1u);
    }
    // Taken after the input is made and before retag_file runs, so a file it leaves behind would
    // lengthen the second listing.
    const std::vector<std::string> names = names_in(dir.path());

    const bv::TagList tags = {{"REPLAYGAIN_TRACK_GAIN", "1.25 dB"},
                              {"REPLAYGAIN_TRACK_PEAK", "0.500000"}};
    // The prefix is in lower case while make_input wrote the key in upper case: the two are meant
    // to match whatever their case. The other tests pass it in upper case.
    bv::Status st = bv::retag_file(path, c.container, tags, {"replaygain_track_"});
    ASSERT_TRUE(st.ok()) << st.message();

    const Contents after = contents_of(path);
    // EXPECT_TRUE on == rather than EXPECT_EQ, which would print the binary packets on a failure.
    EXPECT_TRUE(after.audio_packets == before.audio_packets);
    EXPECT_EQ(after.tags.at("replaygain_track_gain"), "1.25 dB");
    EXPECT_EQ(after.tags.at("replaygain_track_peak"), "0.500000");
    EXPECT_EQ(after.tags.at("title"), "Kept");
    if (c.cover) {
      // Two empty pictures would be equal too, so the cover has to be there beforehand.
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
    // The low 32 bits of v as four bytes, highest first, as FLAC picture blocks store their
    // numbers: 24 gives 00 00 00 18.
    auto be = [](std::size_t v) {
      std::string s(4, '\0');
      for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (24 - 8 * i));
      return s;
    };
    // Ends in a two-byte UTF-8 character, so it is 6 characters but 7 bytes. The length field in
    // the block counts bytes.
    const std::string desc = "Back \xc3\xa9";
    // The fields in order: picture type 4 (back cover), the MIME type's length (9) and text, the
    // description's length and text, width 24, height 16, 24 bits a pixel, 0 palette colours, and
    // the image's length and bytes. The width and height match the PNG made above.
    const std::string block = be(4) + be(9) + "image/png" + be(desc.size()) + desc + be(24) +
                              be(16) + be(24) + be(0) + be(image.size()) + image;
    // AV_BASE64_SIZE counts the terminating NUL, so b64 ends in one. That is why it is added to
    // the command through c_str(), which stops there, and not as a string, which would put the NUL
    // into the command.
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
    // FFmpeg must have decoded the comment into a picture stream, or the comparisons after
    // retagging would have nothing to go by.
    ASSERT_EQ(before.picture, image);
    bv::Result<TagContainer> kind = bv::tag_container(path.c_str());
    ASSERT_TRUE(kind.ok()) << kind.message();
    // The key written does not begin with the prefix removed: what is taken out and what is put in
    // are separate arguments.
    bv::Status st = bv::retag_file(path, *kind, {{"R128_TRACK_GAIN", "-384"}}, {"replaygain_"});
    ASSERT_TRUE(st.ok()) << st.message();
    const Contents after = contents_of(path);
    EXPECT_TRUE(after.audio_packets == before.audio_packets);
    EXPECT_EQ(after.tags.at("r128_track_gain"), "-384");
    EXPECT_EQ(after.tags.at("title"), "Kept");
    // FFmpeg takes a picture comment it can decode out of the tags. One still listed here would be
    // a comment it could not read as a picture.
    EXPECT_EQ(after.tags.count("metadata_block_picture"), 0u);
    EXPECT_EQ(after.picture, image);
    EXPECT_EQ(after.picture_tags, before.picture_tags);
    // Picture type 4 reads back as this text, and the description as the title. Fixed values are
    // checked as well as the match with before, so a loss already present before retagging would
    // show too.
    EXPECT_EQ(after.picture_tags.at("comment"), "Cover (back)");
    EXPECT_EQ(after.picture_tags.at("title"), desc);
  }
}

// Chapters, as each container keeps them: FLAC and Ogg as CHAPTERnnn
// comments (which FFmpeg's muxers drop or round), MP3 as CHAP frames, MP4
// as a chapter list. Tagging twice keeps their starts to the millisecond
// and their titles.
TEST(Retag, ChaptersStayThroughRetagging) {
  // The backslash keeps the space inside one command word, so the title is "Intro" and an accented
  // e with a space between. The second chapter starts at 1.250 s, the same 1250 ms that the
  // metadata file below gives the MP3 and MP4 cases.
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
  // The chapters as FFmpeg sees them, whatever way the container stores them, so that one expected
  // list serves the five files.
  auto chapters_of = [](const std::string &path) {
    std::vector<Chapter> out;
    AVFormatContext *raw = nullptr;
    EXPECT_EQ(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
    bv::InputContextPtr in(raw);
    // Testing raw first keeps a file that did not open from being read through a null context; the
    // result is then empty and the caller's comparison fails.
    for (unsigned i = 0; raw && i < in->nb_chapters; ++i) {
      const AVChapter *c = in->chapters[i];
      const AVDictionaryEntry *t = av_dict_get(c->metadata, "title", nullptr, 0);
      // Containers count chapter starts in different units, so they are brought to milliseconds:
      // 60000 in units of 1/48000 s becomes 1250. A chapter without a title gets an empty one.
      out.emplace_back(av_rescale_q(c->start, c->time_base, AVRational{1, 1000}),
                       t ? t->value : "");
    }
    // Pairs sort by start and then by title, so the order in which the demuxer lists chapters does
    // not matter.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Not const: the placeholder in args is replaced below with a path that is known once the
  // directory exists.
  for (ChapterCase &c : cases) {
    SCOPED_TRACE(c.name);
    bvtest::TempDir dir;
    const std::string meta = dir.file("meta.txt");
    {
      FILE *f = std::fopen(meta.c_str(), "w");
      ASSERT_TRUE(f);
      // The second chapter ends at 1500 ms, the length of the 1.5 s tone. The file is written for
      // each case, though only those with the placeholder read it.
      std::fputs(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1250\ntitle=Intro "
                 "\xc3\xa9\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1250\nEND=1500\ntitle=Main\n",
                 f);
      // Closed before make_input runs, so that the ffmpeg process finds the text on disk and not
      // still in this process's buffer.
      std::fclose(f);
    }
    // The search is case-sensitive, so the "-metadata" options of the comment cases are not taken
    // for the placeholder and those cases stay as they are.
    if (const std::size_t at = c.args.find("META"); at != std::string::npos)
      c.args.replace(at, 4, meta);
    const std::string path = make_input(dir, c.name, c.args, false);
    const std::vector<Chapter> want = {{0, "Intro \xc3\xa9"}, {1250, "Main"}};
    // Checks the input itself, so that a chapter lost by the encoder is not put down to retagging.
    ASSERT_EQ(chapters_of(path), want);
    bv::Result<TagContainer> kind = bv::tag_container(path.c_str());
    ASSERT_TRUE(kind.ok()) << kind.message();
    // The second pass works on the file the first one wrote, so a start that is rounded a little
    // each time, or a form of chapter that is written but not read back, comes to light.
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
  // Four bytes, lowest first, as APEv2 stores its numbers: 2000 gives d0 07 00 00.
  auto le = [](std::size_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
      s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // An item is the value's length, the flags, the key ended by a NUL, and the value. The length
  // does not count the key or its NUL.
  auto item = [&](const std::string &key, const std::string &value, uint32_t flags) {
    return le(value.size()) + le(flags) + key + std::string(1, '\0') + value;
  };
  // Flags of 2 mark the cover item as binary, 0 the others as text. The cover value has a NUL
  // inside, so its length of 10 is given; without it the string would stop after "x.png".
  const std::string items = item("Artist", "Ape \xc3\xa9", 0) + item("Title", "Ape title", 0) +
                            item("REPLAYGAIN_TRACK_GAIN", "-9.00 dB", 0) +
                            item("Cover Art (Front)", std::string("x.png\0\x89PNG", 10), 2);
  // A header and a footer, flagged as such.
  auto bound = [&](uint32_t flags) {
    // 32 bytes in all: the 8-byte mark, version 2000, size, item count, flags and 8 reserved
    // bytes. The size covers the items and the footer but not the header, hence the 32 added. The
    // 4 is the number of items above and has to change with them.
    return "APETAGEX" + le(2000) + le(items.size() + 32) + le(4) + le(flags) + std::string(8, '\0');
  };
  // The top bit says that the tag has a header, and bit 29 that this block is the header, so the
  // footer has the first without the second.
  const std::string header = bound(0xa0000000u), footer = bound(0x80000000u);
  {
    // Opened for appending: the tag belongs behind the audio, which must not change.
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
  // make_input writes no artist, so this value can only have come from the APE tag.
  EXPECT_EQ(after.tags.at("artist"), "Ape \xc3\xa9");
  EXPECT_EQ(after.tags.at("title"), "Kept"); // the ID3v2 tag's own wins
  EXPECT_EQ(after.tags.at("replaygain_track_gain"), "1.50 dB");
  // The cover item is binary, so it must not turn up as a text tag.
  EXPECT_EQ(after.tags.count("cover art (front)"), 0u);
}

TEST(Retag, ThroughASymbolicLinkTheFileItNamesChangesAndKeepsItsMode) {
  bvtest::TempDir dir;
  const std::string path = make_input(dir, "a.flac", "-c:a flac", false);
  // Set to something definite beforehand: if the file were replaced by a newly created one, its
  // mode would otherwise come from the umask.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::string link = dir.file("link.flac");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(bv::retag_file(link, TagContainer::Flac, {{"REPLAYGAIN_TRACK_GAIN", "2.00 dB"}},
                             {"REPLAYGAIN_"})
                  .ok());
  // readlink writes no terminator. The zeroed array, with one byte held back from the size,
  // supplies it.
  char target[4096] = {};
  // readlink fails on a regular file, so this also catches a link that was replaced by the new
  // file instead of being followed.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), path);
  EXPECT_EQ(contents_of(path).tags.at("replaygain_track_gain"), "2.00 dB");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode holds the file type as well; the mask leaves the permission, set-id and sticky bits.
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
  // With +faststart the moov comes before the media data, so the first "udta" found is the atom's
  // type and not four chance bytes of audio.
  std::string bytes = bvtest::read_file(m4a);
  const std::size_t udta = bytes.find("udta");
  ASSERT_NE(udta, std::string::npos);
  // An atom's 32-bit size stands in the four bytes before its type, highest byte first. With 7f on
  // top it claims at least 0x7f000000 bytes, about 2.1 billion, far past the end of its moov.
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
  // Compared with the damaged bytes written above, not with what ffmpeg first made: the failed
  // call must not have changed even those.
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
  // The size counts its own four bytes and the four of the type, hence the 8. Nested calls work
  // from the inside out, so each parent counts its finished child.
  auto atom = [&](const std::string &type, const std::string &payload) {
    return be(static_cast<uint32_t>(payload.size() + 8)) + type + payload;
  };
  // The payload is version and flags, a count of one, and one offset of 1000: 12 bytes, so the
  // atom has 20. With five parents of 8 bytes around it the moov comes to 60.
  const std::string stco = atom("stco", be(0) + be(1) + be(1000));
  const std::string moov =
      atom("moov", atom("trak", atom("mdia", atom("minf", atom("stbl", stco)))));
  bv::Result<std::string> out =
      bv::mp4_moov_with_tags(moov, {{"REPLAYGAIN_TRACK_GAIN", "-3.00 dB"}}, {"replaygain_"}, true);
  ASSERT_TRUE(out.ok()) << out.message();
  // The media data is taken to lie behind the moov, so its chunk offsets have to move by exactly
  // the bytes the moov gains.
  const int64_t grown = static_cast<int64_t>(out->size() - moov.size());
  EXPECT_GT(grown, 0);
  const std::size_t at = out->find("stco");
  ASSERT_NE(at, std::string::npos);
  // From the type, 4 bytes on are version and flags, 8 on the count and 12 on the first offset. If
  // the moov grew by 200 bytes, the offset would have to read 1200.
  EXPECT_EQ(out->substr(at + 12, 4), be(static_cast<uint32_t>(1000 + grown)));
  for (const char *needle : {"udta", "meta", "hdlr", "mdir", "ilst", "----", "com.apple.iTunes",
                             "REPLAYGAIN_TRACK_GAIN", "-3.00 dB"})
    EXPECT_NE(out->find(needle), std::string::npos) << needle;
  // Tagging again replaces the item rather than adding one.
  bv::Result<std::string> again =
      bv::mp4_moov_with_tags(*out, {{"REPLAYGAIN_TRACK_GAIN", "-4.00 dB"}}, {"replaygain_"}, true);
  ASSERT_TRUE(again.ok());
  // Both gains are 8 characters long, so a replacement leaves the size alone and a second item
  // would enlarge it.
  EXPECT_EQ(again->size(), out->size());
  EXPECT_EQ(again->find("-3.00 dB"), std::string::npos);
  // The second pass added no bytes, so the offset stays where the first pass put it; adding the
  // growth again would be wrong.
  EXPECT_EQ(again->substr(again->find("stco") + 12, 4), be(static_cast<uint32_t>(1000 + grown)));
}

// ---- MP3: the ID3v2 tag edited frame by frame --------------------------

// An ID3v2 frame: v2.3 sizes are plain, v2.4 ones syncsafe.
std::string id3_frame(const std::string &id, const std::string &body, int version,
                      uint8_t format_flags = 0) {
  std::string size(4, '\0');
  const auto n = static_cast<uint32_t>(body.size());
  // A syncsafe byte carries 7 bits with the top one clear. A body of 200 bytes is 00 00 01 48 in
  // v2.4 (1 * 128 + 72) and 00 00 00 c8 in v2.3. Below 128 the two agree, so short frames alone
  // would not tell the versions apart.
  for (int i = 0; i < 4; ++i)
    size[i] = static_cast<char>(version == 4 ? (n >> (21 - 7 * i)) & 0x7f : n >> (24 - 8 * i));
  // The size covers the body but not this 10-byte header. The first flag byte stays 0, and the
  // second is the one that marks compression and the like.
  return id + size + '\0' + static_cast<char>(format_flags) + body;
}

std::string id3_tag(const std::string &frames, int version, uint8_t flags, std::size_t padding) {
  // Counts frames and padding but neither the header nor a footer. It is syncsafe in both
  // versions, unlike the frame sizes: 300 becomes 00 00 02 2c.
  const auto n = static_cast<uint32_t>(frames.size() + padding);
  std::string out =
      "ID3" + std::string(1, static_cast<char>(version)) + '\0' + static_cast<char>(flags);
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((n >> (21 - 7 * i)) & 0x7f);
  out += frames + std::string(padding, '\0');
  // Flag 0x10 announces a footer, which is the header again with its mark reversed: the 7 bytes
  // copied are version, revision, flags and size.
  if (flags & 0x10)
    out += "3DI" + out.substr(3, 7);
  return out;
}

struct Frame {
  std::string id, bytes; // bytes: the whole frame, header included
};

// The frames of the ID3v2 tag a file starts with, and the size of the tag.
std::vector<Frame> frames_of(const std::string &file, std::size_t *tag_size) {
  std::vector<Frame> out;
  auto ss = [&](std::size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v = (v << 7) | (static_cast<uint8_t>(file[at + i]) & 0x7f);
    return v;
  };
  // The byte after "ID3" is the major version, which decides how the frame sizes are read below.
  // The file must begin with a tag; that is not checked here.
  const int version = file[3];
  *tag_size = 10 + ss(6);
  // Ends at padding, where a NUL stands in place of a frame id, or when fewer than the 10 bytes of
  // a frame header are left in the tag.
  for (std::size_t at = 10; at + 10 <= *tag_size && file[at] != '\0';) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n = (n << 8) | static_cast<uint8_t>(file[at + 4 + i]);
    // The plain reading above is right for v2.3. For v2.4 it is replaced, since 00 00 01 48 means
    // 200 there and not 328.
    if (version == 4)
      n = ss(at + 4);
    // Takes the header along with the body, so comparing frames also compares their sizes and
    // flags.
    out.push_back({file.substr(at, 4), file.substr(at, 10 + n)});
    at += 10 + n;
  }
  return out;
}

// The TXXX frames whose description starts with REPLAYGAIN_TRACK_ or
// REPLAYGAIN_ALBUM_ (in ISO-8859-1, UTF-8 or UTF-16, any case).
bool is_gain_frame(const Frame &f) {
  if (f.id != "TXXX")
    return false;
  std::string desc;
  // Starts behind the 10-byte header and the encoding byte. Dropping NULs and bytes from 0x80 up
  // removes the byte order mark and the high halves of UTF-16 letters, so the three encodings
  // reduce to the same text. Both prefixes are 17 characters, and REPLAYGAIN_REFERENCE_LOUDNESS
  // cut at 17 gives "REPLAYGAIN_REFERE", which matches neither.
  for (std::size_t i = 11; i < f.bytes.size() && desc.size() < 17; ++i)
    if (f.bytes[i] != '\0' && static_cast<uint8_t>(f.bytes[i]) < 0x80)
      desc += static_cast<char>(std::toupper(static_cast<unsigned char>(f.bytes[i])));
  return desc == "REPLAYGAIN_TRACK_" || desc == "REPLAYGAIN_ALBUM_";
}

// An MP3 without an ID3v2 tag, its audio and an ID3v1 tag after it.
std::string make_bare_mp3(const bvtest::TempDir &dir) {
  const std::string bare = dir.file("bare.mp3");
  // An id3v2_version of 0 makes FFmpeg's MP3 muxer leave the ID3v2 tag out, so the tests can put
  // their own in front.
  EXPECT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=f=440:d=1.5:r=44100 "
                        "-c:a libmp3lame -id3v2_version 0 " +
                        bare),
            0);
  // An ID3v1 tag is 128 bytes at the very end of the file: 3 for the mark, 30 for the title and 95
  // spaces for the rest. The caller gets bytes, not a path, to set behind a tag.
  return bvtest::read_file(bare) + "TAG" + std::string(30, 'T') + std::string(95, ' ');
}

// Replaces whatever the file held. A failed ASSERT leaves only this function; the calling test
// goes on.
void write_bytes(const std::string &path, const std::string &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The prefixes end behind TRACK_ and ALBUM_, so REPLAYGAIN_REFERENCE_LOUDNESS falls outside them
// and has to survive.
const std::vector<std::string> kGainPrefixes = {"REPLAYGAIN_TRACK_", "REPLAYGAIN_ALBUM_"};

// Four tags in a fixed order, which the FLAC test expects to find again in the file. Just the
// track gain varies, so that two passes can be told apart.
bv::TagList gains(const char *track_gain) {
  return {{"REPLAYGAIN_TRACK_GAIN", track_gain},
          {"REPLAYGAIN_TRACK_PEAK", "0.812345"},
          {"REPLAYGAIN_ALBUM_GAIN", "-2.00 dB"},
          {"REPLAYGAIN_ALBUM_PEAK", "0.912345"}};
}

// Frames FFmpeg does not map (UFID, POPM, WOAR), maps lossily (COMM, USLT,
// a TPE1 of two values) or maps but the old gains in any case and encoding:
// tagged twice, every other frame stays byte for byte and in its order,
// the version stays, the gains are there once, and every byte after the
// tag stays.
TEST(Retag, Mp3Id3v2FramesStayByteForByte) {
  struct TagCase {
    const char *name;
    int version;
    uint8_t flags;
    std::size_t padding;
  };
  // With 4000 bytes of padding the new gains fit and the audio can stay in its place; with 8, or
  // with a footer and no padding, the tag has to be built larger.
  const TagCase cases[] = {
      {"v2.3 with room", 3, 0, 4000},
      {"v2.4 with room", 4, 0, 4000},
      {"v2.4 that grows past its padding", 4, 0, 8},
      {"v2.4 with a footer", 4, 0x10, 0},
  };
  for (const TagCase &c : cases) {
    SCOPED_TRACE(c.name);
    bvtest::TempDir dir;
    const std::string rest = make_bare_mp3(dir);
    const int v = c.version;
    const std::string nul(1, '\0');
    // A UTF-16 description (little-endian, with its byte order mark).
    std::string utf16_gain("\x01\xff\xfe", 3);
    // The 30 counts the 21 letters of the description, the NUL and the 8 of the value; without it
    // the string would end at the NUL. Adding a zero byte to each character also turns that NUL
    // into the two-byte terminator UTF-16 needs.
    for (const char ch : std::string("ReplayGain_Track_Gain\0-9.00 dB", 30))
      utf16_gain += std::string(1, ch) + nul;
    // The frames that must come back unchanged, in this order. Some literals are split after \x03
    // because a letter such as A or e is a hex digit and would be read as part of the escape.
    const std::vector<Frame> kept = {
        {"UFID", id3_frame("UFID", "http://musicbrainz.org" + nul + "0b4c1c6e-5f7e", v)},
        {"TIT2", id3_frame("TIT2", "\x03Kept title", v)},
        {"TPE1", id3_frame("TPE1",
                           "\x03"
                           "A1" +
                               nul + "A2",
                           v)},
        {"POPM",
         id3_frame("POPM", "rater@example.org" + nul + std::string("\xc4\x00\x00\x00\x07", 5), v)},
        {"WOAR", id3_frame("WOAR", "https://example.org/artist", v)},
        {"COMM", id3_frame("COMM",
                           "\x03"
                           "eng"
                           "desc" +
                               nul + "A comment",
                           v)},
        {"USLT", id3_frame("USLT",
                           "\x03"
                           "eng" +
                               nul + "La la la",
                           v)},
        {"TXXX", id3_frame("TXXX",
                           "\x03"
                           "MusicBrainz Album Id" +
                               nul + "abc",
                           v)},
        {"TXXX", id3_frame("TXXX",
                           "\x03"
                           "REPLAYGAIN_REFERENCE_LOUDNESS" +
                               nul + "89 dB",
                           v)},
    };
    std::string frames;
    // Sets the three old gains between kept frames, behind the 2nd, 5th and 7th, in ISO-8859-1,
    // UTF-16 and UTF-8. Taking them out must therefore close gaps in the middle of the tag without
    // disturbing the order.
    for (std::size_t i = 0; i < kept.size(); ++i) {
      frames += kept[i].bytes;
      if (i == 1)
        frames += id3_frame("TXXX", nul + "replaygain_track_gain" + nul + "-9.00 dB", v);
      if (i == 4)
        frames += id3_frame("TXXX", utf16_gain, v);
      if (i == 6)
        frames += id3_frame("TXXX", "\x03Replaygain_Album_Peak" + nul + "1.0", v);
    }
    const std::string path = dir.file("a.mp3");
    write_bytes(path, id3_tag(frames, v, c.flags, c.padding) + rest);

    // The second pass edits the tag the first one wrote, so gains that pile up or frames that
    // change on rewriting would show.
    for (const char *gain : {"1.25 dB", "-3.50 dB"}) {
      ASSERT_TRUE(bv::retag_file(path, TagContainer::Mp3, gains(gain), kGainPrefixes).ok());
      const std::string out = bvtest::read_file(path);
      ASSERT_EQ(out.compare(0, 4, "ID3" + std::string(1, static_cast<char>(v))), 0);
      EXPECT_EQ(out[5], '\0'); // no footer
      std::size_t tag_size = 0;
      const std::vector<Frame> got = frames_of(out, &tag_size);
      std::vector<Frame> others, gain_frames;
      // Splits the frames without changing their order, so the others can be compared with kept
      // index by index.
      for (const Frame &f : got)
        (is_gain_frame(f) ? gain_frames : others).push_back(f);
      // Has to stop the test on a mismatch, because the loop below indexes both lists by kept's
      // size.
      ASSERT_EQ(others.size(), kept.size());
      for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(others[i].bytes, kept[i].bytes) << i;
      // One frame for each tag in gains: the three old ones are gone, and after the second pass so
      // are the four of the first.
      EXPECT_EQ(gain_frames.size(), 4u);
      // tag_size leaves out a footer, so this also fails if one were still standing between the
      // tag and the audio.
      EXPECT_EQ(out.substr(tag_size), rest);
      if (c.padding >= 1000) {
        EXPECT_EQ(tag_size, 10 + frames.size() + c.padding); // the audio did not move
      }
      const Contents read = contents_of(path);
      EXPECT_EQ(read.tags.at("replaygain_track_gain"), gain);
      EXPECT_EQ(read.tags.at("replaygain_track_peak"), "0.812345");
      EXPECT_EQ(read.tags.at("replaygain_album_gain"), "-2.00 dB");
      EXPECT_EQ(read.tags.at("replaygain_album_peak"), "0.912345");
      EXPECT_EQ(read.tags.at("title"), "Kept title");
    }
  }
}

// Tags the edit does not carry soundly are rewritten by FFmpeg's muxer as
// before: the file stays readable, with its title and the new gain.
TEST(Retag, Mp3TagsTheEditDoesNotCarryAreRemuxed) {
  struct FallbackCase {
    const char *name;
    int version;
    uint8_t flags;
    uint8_t frame_flags;
  };
  const FallbackCase cases[] = {
      {"unsynchronised", 4, 0x80, 0},
      {"v2.3 unsynchronised", 3, 0x80, 0},
      {"a compressed frame", 4, 0, 0x08},
  };
  for (const FallbackCase &c : cases) {
    SCOPED_TRACE(c.name);
    bvtest::TempDir dir;
    const std::string rest = make_bare_mp3(dir);
    const std::string nul(1, '\0');
    // The length of 5 is given because the text begins with a NUL, the encoding byte for
    // ISO-8859-1.
    std::string frames = id3_frame("TIT2", std::string("\x00Kept", 5), c.version);
    frames += id3_frame("TXXX", nul + "REPLAYGAIN_TRACK_GAIN" + nul + "-9.00 dB", c.version);
    // Only the last case has frame flags. For v2.4, 0x08 in the second flag byte says that the
    // frame is compressed.
    if (c.frame_flags)
      frames += id3_frame("PRIV", std::string("\0\0\0\0x", 5), c.version, c.frame_flags);
    const std::string path = dir.file("a.mp3");
    write_bytes(path, id3_tag(frames, c.version, c.flags, 100) + rest);
    const Contents before = contents_of(path);
    ASSERT_TRUE(bv::retag_file(path, TagContainer::Mp3, gains("1.25 dB"), kGainPrefixes).ok());
    const std::string out = bvtest::read_file(path);
    EXPECT_EQ(out[5] & 0x80, 0); // no longer unsynchronised: FFmpeg wrote it
    std::size_t tag_size = 0;
    for (const Frame &f : frames_of(out, &tag_size))
      EXPECT_NE(f.id, "PRIV");
    const Contents after = contents_of(path);
    // The packets are compared through the demuxer, since a remuxed file need not keep the bytes
    // around them.
    EXPECT_TRUE(after.audio_packets == before.audio_packets);
    EXPECT_EQ(after.tags.at("title"), "Kept");
    EXPECT_EQ(after.tags.at("replaygain_track_gain"), "1.25 dB");
  }
}

// ---- FLAC metadata blocks ----

struct FlacBlock {
  // The low 7 bits of the header's first byte. The types used here are 0 STREAMINFO, 1 PADDING, 3
  // SEEKTABLE, 4 VORBIS_COMMENT and 6 PICTURE.
  int type;
  bool last;
  std::string body;
};

std::string flac_block(int type, const std::string &body, bool last = false) {
  std::string out(4, '\0');
  // The top bit marks the last metadata block, and the other three bytes hold the body's length,
  // highest first. A last PADDING block of 4000 bytes starts 81 00 0f a0. The length has 24 bits,
  // so a body must stay below 16 MiB.
  out[0] = static_cast<char>(type | (last ? 0x80 : 0));
  out[1] = static_cast<char>((body.size() >> 16) & 0xff);
  out[2] = static_cast<char>((body.size() >> 8) & 0xff);
  out[3] = static_cast<char>(body.size() & 0xff);
  return out + body;
}

// The blocks of a FLAC file and where its audio frames start.
std::vector<FlacBlock> flac_blocks(const std::string &file, std::size_t *audio_at) {
  std::vector<FlacBlock> out;
  std::size_t at = 4;
  EXPECT_EQ(file.compare(0, 4, "fLaC"), 0);
  // Ends behind the block marked as last, or when no whole header is left. The position reached is
  // then where the audio frames begin.
  for (bool last = false; !last && at + 4 <= file.size();) {
    const auto b0 = static_cast<uint8_t>(file[at]);
    const std::size_t len = (std::size_t(uint8_t(file[at + 1])) << 16) |
                            (std::size_t(uint8_t(file[at + 2])) << 8) | uint8_t(file[at + 3]);
    last = b0 & 0x80;
    out.push_back({b0 & 0x7f, last, file.substr(at + 4, len)});
    at += 4 + len;
  }
  *audio_at = at;
  return out;
}

// Vorbis comments store their lengths lowest byte first, the other way round from the FLAC block
// header: 500 gives f4 01 00 00.
std::string le32(std::size_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The vendor text with its length, the number of comments, then each comment with its length. FLAC
// leaves out the framing bit that ends this structure in Ogg Vorbis.
std::string comment_body(const std::string &vendor, const std::vector<std::string> &comments) {
  std::string out = le32(vendor.size()) + vendor + le32(comments.size());
  for (const std::string &c : comments)
    out += le32(c.size()) + c;
  return out;
}

// The vendor and the comments of a VORBIS_COMMENT body.
std::vector<std::string> comments_of(const std::string &body) {
  std::vector<std::string> out;
  auto num = [&](std::size_t at) {
    return std::size_t(uint8_t(body[at])) | (std::size_t(uint8_t(body[at + 1])) << 8) |
           (std::size_t(uint8_t(body[at + 2])) << 16) | (std::size_t(uint8_t(body[at + 3])) << 24);
  };
  std::size_t at = 0;
  // The vendor is entry 0, so n starts at 1 and becomes 1 plus the count once the vendor has been
  // read: two comments make n 3. A length that runs past the body is cut short by substr, and the
  // position then lies beyond the end, which stops the loop.
  for (std::size_t i = 0, n = 1; i < n && at + 4 <= body.size(); ++i) {
    const std::size_t len = num(at);
    out.push_back(body.substr(at + 4, len));
    at += 4 + len;
    if (i == 0 && at + 4 <= body.size()) {
      n = 1 + num(at);
      at += 4;
    }
  }
  return out;
}

// A FLAC encoded by FFmpeg: its STREAMINFO body and its audio frames.
struct FlacParts {
  std::string streaminfo, frames;
};

FlacParts encode_flac(const bvtest::TempDir &dir) {
  const std::string path = dir.file("enc.flac");
  EXPECT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=f=440:d=1.5:r=44100 "
                        "-c:a flac -fflags +bitexact " +
                        path),
            0);
  const std::string file = bvtest::read_file(path);
  std::size_t audio_at = 0;
  const std::vector<FlacBlock> blocks = flac_blocks(file, &audio_at);
  EXPECT_FALSE(blocks.empty());
  // The first block of a FLAC file is STREAMINFO, which describes the audio and so has to go with
  // these frames in the files the tests build.
  return {blocks.empty() ? "" : blocks[0].body, file.substr(audio_at)};
}

// Decodes the audio and returns ffmpeg's MD5 line for it. Mapping 0:a leaves the cover out, so the
// result depends on the sound alone.
std::string decoded_md5(const std::string &path) {
  std::string out;
  EXPECT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -i " + path + " -map 0:a -f md5 -", &out),
            0);
  return out;
}

// Repeated ARTIST comments (which FFmpeg joins), a non-ASCII comment, a
// chapter, old gains in any case, a SEEKTABLE and a PICTURE: tagged twice,
// every other block stays byte for byte and in its order, the comments
// stay in theirs with the gains once after them, and the audio frames stay
// byte for byte (where the padding has room, in their place).
TEST(Retag, FlacBlocksAndCommentsStayByteForByte) {
  struct FlacCase {
    const char *name;
    bool comments;       // a VORBIS_COMMENT block to begin with
    std::size_t padding; // 0: no PADDING block
  };
  const FlacCase cases[] = {
      {"with room", true, 4000},
      {"that grows past its padding", true, 0},
      {"without comments", false, 4000},
  };
  // The comments that must stay as they are, in this order, including three artists under two
  // spellings. The COMMENT literal is split before "e" because that is a hex digit and would be
  // read as part of the \x9f escape.
  const std::vector<std::string> kept = {"TITLE=Kept",
                                         "ARTIST=A1",
                                         "ARTIST=A2",
                                         "COMMENT=Gr\xc3\xbc\xc3\x9f"
                                         "e \xe2\x99\xab",
                                         "REPLAYGAIN_REFERENCE_LOUDNESS=89 dB",
                                         "CHAPTER001=00:00:00.000",
                                         "CHAPTER001NAME=Intro",
                                         "artist=a3"};
  const std::vector<std::string> gain_comments = {
      "replaygain_track_gain=-9.00 dB", "ReplayGain_Album_Peak=1.0", "REPLAYGAIN_TRACK_PEAK=0.5"};
  for (const FlacCase &c : cases) {
    SCOPED_TRACE(c.name);
    bvtest::TempDir dir;
    const FlacParts parts = encode_flac(dir);
    // One seek point (sample 0 at offset 0) and a small PNG cover.
    const std::string seektable = std::string(8, '\0') + std::string(8, '\0') + "\x10\x00";
    const std::string png = "\x89PNG\r\n\x1a\n" + std::string(40, 'p');
    // Type 3 (front cover), a MIME type of 9 bytes, an empty description, 32 by 32 pixels, 24 bits
    // and no palette. Three zeros and one byte make up the image's length, so the image must stay
    // under 256 bytes; it has 8 + 40 = 48.
    const std::string picture = std::string("\0\0\0\3\0\0\0\x09image/png\0\0\0\0", 21) +
                                std::string("\0\0\0\x20\0\0\0\x20\0\0\0\x18\0\0\0\0", 16) +
                                std::string("\0\0\0", 3) + static_cast<char>(png.size()) + png;
    std::vector<std::string> old_comments = kept;
    // Puts the first old gain between the two ARTIST comments. The next line, counting the one
    // just added, puts the second between COMMENT and REPLAYGAIN_REFERENCE_LOUDNESS, and the third
    // goes to the end.
    old_comments.insert(old_comments.begin() + 2, gain_comments[0]);
    old_comments.insert(old_comments.begin() + 5, gain_comments[1]);
    old_comments.push_back(gain_comments[2]);
    std::string meta = "fLaC" + flac_block(0, parts.streaminfo) + flac_block(3, seektable);
    if (c.comments)
      meta += flac_block(4, comment_body("test vendor", old_comments));
    // Exactly one block may carry the last flag: the picture when no padding follows it, otherwise
    // the padding.
    meta += flac_block(6, picture, c.padding == 0);
    if (c.padding)
      meta += flac_block(1, std::string(c.padding, '\0'), true);
    const std::string path = dir.file("a.flac");
    write_bytes(path, meta + parts.frames);
    const std::string md5 = decoded_md5(path);

    bool first = true;
    for (const char *gain : {"1.25 dB", "-3.50 dB"}) {
      ASSERT_TRUE(bv::retag_file(path, TagContainer::Flac, gains(gain), kGainPrefixes).ok());
      const std::string out = bvtest::read_file(path);
      std::size_t audio_at = 0;
      const std::vector<FlacBlock> got = flac_blocks(out, &audio_at);
      // The three cases all end with five blocks: the one without padding gains a PADDING block,
      // and the one without comments gains a VORBIS_COMMENT block.
      ASSERT_EQ(got.size(), 5u);
      // A comment block that was there keeps its place; a new one is expected straight after
      // STREAMINFO, which FLAC requires to come first.
      const std::vector<int> types =
          c.comments ? std::vector<int>{0, 3, 4, 6, 1} : std::vector<int>{0, 4, 3, 6, 1};
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, types[i]) << i;
        // A decoder finds the audio by this flag, so it must sit on the final block and nowhere
        // else.
        EXPECT_EQ(got[i].last, i + 1 == got.size()) << i;
      }
      const std::size_t comment_at = c.comments ? 2 : 1;
      EXPECT_EQ(got[0].body, parts.streaminfo);
      EXPECT_EQ(got[comment_at == 2 ? 1 : 2].body, seektable);
      EXPECT_EQ(got[3].body, picture);
      std::vector<std::string> want = {c.comments ? "test vendor" : ""};
      if (c.comments)
        want.insert(want.end(), kept.begin(), kept.end());
      // The gains are expected behind the kept comments in the order of the list. On the second
      // pass this also shows that those of the first were taken out.
      for (const auto &[key, value] : gains(gain))
        want.push_back(key + "=" + value);
      EXPECT_EQ(comments_of(got[comment_at].body), want);
      EXPECT_EQ(out.substr(audio_at), parts.frames);
      if (c.padding) {
        // The metadata built above has meta.size() bytes, so the new comments must have been paid
        // for out of the padding.
        EXPECT_EQ(audio_at, meta.size()); // the audio did not move
      } else if (first) {
        // Checked on the first pass alone: the second gain is a character longer than the first,
        // and the padding may have to give way for it.
        EXPECT_EQ(got[4].body, std::string(1024, '\0'));
      }
      first = false;
      EXPECT_EQ(decoded_md5(path), md5);
      EXPECT_EQ(contents_of(path).tags.at("replaygain_track_gain"), gain);
    }
  }
}

// Metadata the edit does not carry soundly is rewritten by FFmpeg's muxer
// as before: the file stays readable, with its audio and the new gain.
TEST(Retag, FlacMetadataTheEditDoesNotCarryIsRemuxed) {
  bvtest::TempDir dir;
  const FlacParts parts = encode_flac(dir);
  const std::string streaminfo = flac_block(0, parts.streaminfo);
  const std::string padding = flac_block(1, std::string(100, '\0'), true);
  // A comment that runs past its block.
  std::string broken = comment_body("test vendor", {"TITLE=Kept"});
  broken += le32(500) + "ARTIST=A1";
  // An ID3v2.4 tag with no frames: a 10-byte header whose last size byte says 10, then 10 bytes of
  // padding. "fLaC" therefore starts at byte 20 and not at 0.
  std::string id3(10, '\0');
  id3.replace(0, 4, "ID3\x04");
  id3[9] = 10;
  id3 += std::string(10, '\0');
  struct FallbackCase {
    const char *name;
    std::string bytes;
  };
  const FallbackCase cases[] = {
      {"a comment running past its block", "fLaC" + streaminfo + flac_block(4, broken) + padding},
      {"an ID3v2 tag before it", id3 + "fLaC" + streaminfo +
                                     flac_block(4, comment_body("test vendor", {"TITLE=Kept"})) +
                                     padding},
  };
  for (const FallbackCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("a.flac");
    write_bytes(path, c.bytes + parts.frames);
    const Contents before = contents_of(path);
    ASSERT_TRUE(bv::retag_file(path, TagContainer::Flac, gains("1.25 dB"), kGainPrefixes).ok());
    const std::string out = bvtest::read_file(path);
    std::size_t audio_at = 0;
    bool ffmpeg_vendor = false;
    // flac_blocks also checks that the output starts with "fLaC", so the second case fails if its
    // ID3v2 tag is still in front. A file without a comment block leaves the flag false.
    for (const FlacBlock &b : flac_blocks(out, &audio_at))
      if (b.type == 4)
        ffmpeg_vendor = comments_of(b.body).at(0) != "test vendor";
    EXPECT_TRUE(ffmpeg_vendor); // FFmpeg's muxer wrote the comments
    const Contents after = contents_of(path);
    // Frame bytes are compared as packets, because the muxer writes new metadata and the frames
    // may start elsewhere in the file.
    EXPECT_TRUE(after.audio_packets == before.audio_packets);
    EXPECT_EQ(after.tags.at("replaygain_track_gain"), "1.25 dB");
  }
}

} // namespace
