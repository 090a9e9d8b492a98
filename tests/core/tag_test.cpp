// Loudness tags: the gains written follow from the loudness probe measures,
// album mode gives every file one album gain, Opus gets R128 gains in
// 1/256 dB, and one bad file does not stop the others.
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/brevane_core.h"
#include "support/testutil.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

namespace core = bv::core;

std::map<std::string, std::string> tags_of(const std::string &path) {
  std::map<std::string, std::string> out;
  AVFormatContext *in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
    return out;
  avformat_find_stream_info(in, nullptr);
  auto take = [&](const AVDictionary *d) {
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) {
      std::string k = e->key;
      for (char &c : k)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out[k] = e->value;
    }
  };
  take(in->metadata);
  for (unsigned i = 0; i < in->nb_streams; ++i)
    take(in->streams[i]->metadata);
  avformat_close_input(&in);
  return out;
}

// Pink-ish noise bursts at a level, so that the loudness is well defined.
std::string make(const bvtest::TempDir &dir, const std::string &name, double volume_db,
                 const std::string &codec) {
  const std::string path = dir.file(name);
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=c=pink:d=4:r=48000:seed=7 "
      "-af volume=" +
      std::to_string(volume_db) + "dB " + codec + " " + path;
  EXPECT_EQ(bvtest::run(cmd), 0) << cmd;
  return path;
}

TEST(Tag, TrackGainsFollowTheMeasuredLoudness) {
  bvtest::TempDir dir;
  const std::string flac = make(dir, "a.flac", -12, "-c:a flac");
  const std::string opus = make(dir, "b.opus", -20, "-c:a libopus -b:a 128k");
  bv::Result<core::ProbeReport> pf = core::probe(flac);
  bv::Result<core::ProbeReport> po = core::probe(opus);
  ASSERT_TRUE(pf.ok() && po.ok());

  bv::Result<core::TagReport> r = core::tag({flac, opus}, false, 2);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->tagged, 2);
  EXPECT_EQ(r->failed, 0);
  EXPECT_FALSE(r->album);

  std::map<std::string, std::string> t = tags_of(flac);
  const double gain = std::strtod(t["REPLAYGAIN_TRACK_GAIN"].c_str(), nullptr);
  EXPECT_NEAR(gain, -18.0 - pf->loudness_lufs, 0.011);
  EXPECT_NE(t["REPLAYGAIN_TRACK_GAIN"].find(" dB"), std::string::npos);
  // probe's true peak is FFmpeg's meter, printed to 0.1 dB.
  EXPECT_NEAR(20 * std::log10(std::strtod(t["REPLAYGAIN_TRACK_PEAK"].c_str(), nullptr)),
              pf->true_peak_db, 0.15);
  EXPECT_EQ(t.count("REPLAYGAIN_ALBUM_GAIN"), 0u);

  std::map<std::string, std::string> o = tags_of(opus);
  ASSERT_EQ(o.count("R128_TRACK_GAIN"), 1u);
  EXPECT_EQ(o.count("REPLAYGAIN_TRACK_GAIN"), 0u);
  const long q = std::strtol(o["R128_TRACK_GAIN"].c_str(), nullptr, 10);
  EXPECT_NEAR(q / 256.0, -23.0 - po->loudness_lufs, 0.011);
}

TEST(Tag, AlbumModeGivesOneAlbumGainAndKeepsGoingPastABadFile) {
  bvtest::TempDir dir;
  const std::string loud = make(dir, "loud.mp3", -10, "-c:a libmp3lame");
  const std::string quiet = make(dir, "quiet.m4a", -22, "-c:a aac");
  const std::string wav = make(dir, "x.wav", -10, "");
  const std::string wav_before = bvtest::read_file(wav);

  bv::Result<core::TagReport> r = core::tag({loud, wav, quiet}, true, 1);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->tagged, 2);
  EXPECT_EQ(r->failed, 1);
  EXPECT_FALSE(r->files[1].ok);
  EXPECT_NE(r->files[1].error.find("cannot tag wav"), std::string::npos) << r->files[1].error;
  EXPECT_EQ(bvtest::read_file(wav), wav_before);
  ASSERT_TRUE(r->album);
  // The album lies between its files, nearer the louder one (power mean).
  EXPECT_LT(r->album->loudness_lufs, r->files[0].loudness_lufs);
  EXPECT_GT(r->album->loudness_lufs, r->files[2].loudness_lufs + 6);
  EXPECT_NEAR(r->files[0].track_gain_db - r->files[2].track_gain_db, -12, 0.5);

  for (const std::string &p : {loud, quiet}) {
    SCOPED_TRACE(p);
    std::map<std::string, std::string> t = tags_of(p);
    EXPECT_NEAR(std::strtod(t["REPLAYGAIN_ALBUM_GAIN"].c_str(), nullptr), r->album->gain_db, 0.006);
    EXPECT_NEAR(20 * std::log10(std::strtod(t["REPLAYGAIN_ALBUM_PEAK"].c_str(), nullptr)),
                r->album->peak_dbtp, 0.001);
  }
  // Tagging again replaces the tags rather than adding to them.
  bv::Result<core::TagReport> again = core::tag({quiet}, false, 1);
  ASSERT_TRUE(again.ok());
  std::map<std::string, std::string> t = tags_of(quiet);
  EXPECT_EQ(t.count("REPLAYGAIN_ALBUM_GAIN"), 1u); // album tags untouched in track mode
  EXPECT_NEAR(std::strtod(t["REPLAYGAIN_TRACK_GAIN"].c_str(), nullptr), r->files[2].track_gain_db,
              0.006);
}

TEST(Tag, SilenceAndNoFilesFail) {
  bvtest::TempDir dir;
  const std::string silent = dir.file("s.flac");
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i anullsrc=d=2 " + silent),
            0);
  bv::Result<core::TagReport> r = core::tag({silent}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->failed, 1);
  EXPECT_NE(r->files[0].error.find("no loudness"), std::string::npos) << r->files[0].error;
  EXPECT_TRUE(tags_of(silent).count("REPLAYGAIN_TRACK_GAIN") == 0);
  EXPECT_FALSE(core::tag({}, false).ok());
}

// A named pipe or a folder under an audio name is refused before anything
// opens it: opening the pipe would wait for a writer for ever (the alarm
// ends the test program if it does).
TEST(Tag, WhatIsNotARegularFileFails) {
  bvtest::TempDir dir;
  const std::string pipe = dir.file("p.flac"), folder = dir.file("d.mp3");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ::alarm(60);
  bv::Result<core::TagReport> r = core::tag({pipe, folder}, false, 2);
  ::alarm(0);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->failed, 2);
  EXPECT_EQ(r->files[0].error, "not a regular file: " + pipe);
  EXPECT_EQ(r->files[1].error, "not a regular file: " + folder);
}

} // namespace
