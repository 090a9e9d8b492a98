// The writer keeps the source's tags, chapters and cover picture where the
// output container holds them, drops the tags that are stale after
// processing, and still writes the audio when the source cannot be read.
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "media/metadata.h"
#include "media/writer.h"
#include "support/testutil.h"

using namespace bv;

namespace {

struct Read {
  bool ok = false;
  std::map<std::string, std::string> tags; // the container's and the audio stream's
  struct Chapter {
    double start, end;
    std::string title;
  };
  std::vector<Chapter> chapters;
  bool picture = false;
  std::string picture_type; // as FFmpeg names the ID3v2 and FLAC types
};

Read read_metadata(const std::string &path) {
  Read r;
  AVFormatContext *f = nullptr;
  if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0)
    return r;
  // Chapters stated by their starts alone get their ends here.
  r.ok = avformat_find_stream_info(f, nullptr) >= 0;
  auto take = [&r](const AVDictionary *d) {
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
      r.tags[e->key] = e->value;
  };
  take(f->metadata);
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    const AVStream *st = f->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      take(st->metadata);
    if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) && st->attached_pic.size > 0) {
      r.picture = true;
      if (const AVDictionaryEntry *t = av_dict_get(st->metadata, "comment", nullptr, 0))
        r.picture_type = t->value;
    }
  }
  for (unsigned i = 0; i < f->nb_chapters; ++i) {
    const AVChapter *c = f->chapters[i];
    const AVDictionaryEntry *t = av_dict_get(c->metadata, "title", nullptr, 0);
    r.chapters.push_back(
        {c->start * av_q2d(c->time_base), c->end * av_q2d(c->time_base), t ? t->value : ""});
  }
  avformat_close_input(&f);
  return r;
}

// The tag's value whatever the case of its key ("", when absent).
std::string tag(const Read &r, const std::string &key) {
  for (const auto &[k, v] : r.tags)
    if (strcasecmp(k.c_str(), key.c_str()) == 0)
      return v;
  return "";
}

bool has_tag(const Read &r, const std::string &key) {
  for (const auto &kv : r.tags)
    if (strcasecmp(kv.first.c_str(), key.c_str()) == 0)
      return true;
  return false;
}

// Writes `frames` frames of stereo silence at 44.1 kHz to out with the tags
// of `from`.
void write_with_tags_of(const std::string &from, const std::string &out, int64_t frames) {
  const std::vector<float> audio(static_cast<std::size_t>(frames * 2), 0.0f);
  Writer w;
  WriteExtras extras;
  extras.metadata_from = from.c_str();
  ASSERT_TRUE(w.open(out.c_str(), 44100, 2, extras).ok());
  ASSERT_TRUE(w.write(audio.data(), frames).ok());
  ASSERT_TRUE(w.finish().ok());
}

void write_text(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

} // namespace

TEST(Metadata, TagsChaptersAndPictureSurviveWhereTheContainerHoldsThem) {
  bvtest::TempDir dir;
  const std::string meta = dir.file("meta.txt");
  write_text(meta, ";FFMETADATA1\n"
                   "title=A Title\nartist=An Artist\nalbum=An Album\n"
                   "REPLAYGAIN_TRACK_GAIN=-3.20 dB\nREPLAYGAIN_TRACK_PEAK=0.9\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Intro\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=3000\ntitle=Main\n");
  const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y "
                         "-f lavfi -i sine=f=440:r=44100:d=3 "
                         "-f lavfi -i color=c=red:s=16x16:d=1 -i '" +
                         meta + "' -map 0:a -map_metadata 2 -map_chapters 2 ";
  const std::string pic = " -map 1:v -frames:v 1 -c:v png -disposition:v:0 attached_pic ";
  struct Case {
    const char *in, *make, *out;
    bool chapters, picture;
    const char *picture_type = ""; // MP4 states none
  };
  const std::string m4a = ff + pic + "-c:a aac",
                    mp3 = ff + pic + "-c:a libmp3lame -id3v2_version 3",
                    // FFmpeg's FLAC muxer drops chapters: they go in as comments.
      flac = ff + pic +
             "-c:a flac -metadata CHAPTER001=00:00:00.000 -metadata CHAPTER001NAME=Intro "
             "-metadata CHAPTER002=00:00:01.500 -metadata CHAPTER002NAME=Main",
                    wav = ff + "-c:a pcm_s16le";
  const Case cases[] = {
      {"in.m4a", m4a.c_str(), "out.m4a", true, true},
      {"in.mp3", mp3.c_str(), "out.mp3", true, true, "Other"},
      {"in.flac", flac.c_str(), "out.flac", true, true, "Other"},
      // An MP4's cover art is the front cover.
      {"in.m4a", m4a.c_str(), "out.mp3", true, true, "Cover (front)"},
      {"in.m4a", m4a.c_str(), "out.flac", true, true, "Cover (front)"},
      {"in.wav", wav.c_str(), "out.m4a", false, false},
      // Ogg keeps its comments per stream, chapters among them; no picture.
      {"in.flac", flac.c_str(), "out.opus", true, false},
      {"in.m4a", m4a.c_str(), "out.ogg", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
    const std::string in = dir.file(c.in), out = dir.file(c.out);
    ASSERT_EQ(bvtest::run(std::string(c.make) + " '" + in + "'"), 0) << c.make;
    const Read src = read_metadata(in);
    ASSERT_EQ(tag(src, "title"), "A Title");
    ASSERT_EQ(src.chapters.size(), c.chapters ? 2u : 0u);

    write_with_tags_of(in, out, 44100 * 3);

    const Read r = read_metadata(out);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(tag(r, "title"), "A Title");
    EXPECT_EQ(tag(r, "artist"), "An Artist");
    EXPECT_EQ(tag(r, "album"), "An Album");
    EXPECT_FALSE(has_tag(r, "REPLAYGAIN_TRACK_GAIN"));
    EXPECT_FALSE(has_tag(r, "REPLAYGAIN_TRACK_PEAK"));
    EXPECT_FALSE(has_tag(r, "iTunSMPB"));
    if (c.chapters) {
      ASSERT_EQ(r.chapters.size(), 2u);
      EXPECT_NEAR(r.chapters[0].start, 0.0, 0.01);
      EXPECT_NEAR(r.chapters[1].start, 1.5, 0.01);
      EXPECT_NEAR(r.chapters[1].end, 3.0, 0.01);
      EXPECT_EQ(r.chapters[0].title, "Intro");
      EXPECT_EQ(r.chapters[1].title, "Main");
    } else {
      EXPECT_TRUE(r.chapters.empty());
    }
    EXPECT_EQ(r.picture, c.picture);
    EXPECT_EQ(r.picture_type, c.picture_type);
  }
}

// Chapters are written in time order whatever order the source stores
// them in, and a stream's undetermined language is no tag of the file.
TEST(Metadata, ChaptersInTimeOrderAndNoUndeterminedLanguage) {
  bvtest::TempDir dir;
  const std::string meta = dir.file("meta.txt"), in = dir.file("in.mp3"), m4a = dir.file("in.m4a");
  write_text(meta, ";FFMETADATA1\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=3000\ntitle=Three\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n");
  const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                         "sine=f=440:r=44100:d=3 ";
  ASSERT_EQ(
      bvtest::run(ff + "-i '" + meta + "' -map 0:a -map_chapters 1 -c:a libmp3lame '" + in + "'"),
      0);
  ASSERT_EQ(bvtest::run(ff + "-metadata:s:a:0 language=und -c:a aac '" + m4a + "'"), 0);
  ASSERT_EQ(read_metadata(in).chapters.at(1).title, "Three"); // stored out of order
  for (const char *out_name : {"out.m4a", "out.flac"}) {
    SCOPED_TRACE(out_name);
    const std::string out = dir.file(out_name);
    write_with_tags_of(in, out, 44100 * 3);
    const Read r = read_metadata(out);
    ASSERT_EQ(r.chapters.size(), 3u);
    const char *titles[] = {"One", "Two", "Three"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r.chapters[i].title, titles[i]);
      EXPECT_NEAR(r.chapters[i].start, i, 0.01);
      EXPECT_NEAR(r.chapters[i].end, i + 1, 0.01);
    }
  }
  for (const char *out_name : {"und.mp3", "und.flac"}) {
    const std::string out = dir.file(out_name);
    write_with_tags_of(m4a, out, 44100);
    EXPECT_FALSE(has_tag(read_metadata(out), "language")) << out_name;
  }
}

// Chapters stated to run past the audio: one ending after 27 hours is cut
// where the audio ends, one that begins after it is left out, so the
// output lasts as long as its audio (an m4a written with the long chapter
// said it lasted 99999.999 s).
TEST(Metadata, ChaptersEndWithTheAudio) {
  bvtest::TempDir dir;
  const std::string meta = dir.file("meta.txt"), in = dir.file("in.m4a");
  write_text(meta, ";FFMETADATA1\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=99999999\ntitle=Rest\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=5000\nEND=6000\ntitle=After\n");
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                        "sine=f=440:r=44100:d=3 -i '" +
                        meta + "' -map 0:a -map_chapters 1 -c:a aac '" + in + "'"),
            0);
  for (const char *out_name : {"out.m4a", "out.mp3", "out.flac"}) {
    SCOPED_TRACE(out_name);
    const std::string out = dir.file(out_name);
    write_with_tags_of(in, out, 44100 * 3);
    const Read r = read_metadata(out);
    ASSERT_EQ(r.chapters.size(), 2u);
    EXPECT_EQ(r.chapters[1].title, "Rest");
    EXPECT_NEAR(r.chapters[1].end, 3.0, 0.05);
    std::string duration;
    bvtest::run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + out + "'",
                &duration);
    EXPECT_NEAR(std::atof(duration.c_str()), 3.0, 0.1) << duration;
  }
}

// A source that cannot be opened does not fail the write; no source, no
// tags.
TEST(Metadata, UnreadableSourceStillWritesTheAudio) {
  bvtest::TempDir dir;
  const std::string out = dir.file("out.flac");
  const std::string missing = dir.file("missing.m4a");
  const std::vector<float> audio(8000, 0.0f);
  Writer w;
  WriteExtras extras;
  extras.metadata_from = missing.c_str();
  ASSERT_TRUE(w.open(out.c_str(), 8000, 1, extras).ok());
  ASSERT_TRUE(w.write(audio.data(), 8000).ok());
  ASSERT_TRUE(w.finish().ok());
  const Read r = read_metadata(out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(tag(r, "title"), "");
  EXPECT_TRUE(r.chapters.empty());
}

TEST(Metadata, StaleTags) {
  for (const char *key : {"encoder", "ENCODER", "REPLAYGAIN_ALBUM_GAIN", "replaygain_track_peak",
                          "R128_TRACK_GAIN", "iTunSMPB", "duration", "major_brand",
                          "WAVEFORMATEXTENSIBLE_CHANNEL_MASK", "CHAPTER001", "chapter002name"})
    EXPECT_TRUE(stale_tag(key)) << key;
  for (const char *key :
       {"title", "artist", "album", "date", "comment", "track", "genre", "chapters_note"})
    EXPECT_FALSE(stale_tag(key)) << key;
}
