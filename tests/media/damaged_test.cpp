// Damaged inputs: a tail cut off mid-frame or mid-file decodes up to the
// damage and is marked damaged; clean files in every format never are; an
// input with no decodable audio and an error with audio after it fail as
// before.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/decoder.h"
#include "support/testutil.h"

using namespace bv;

namespace {

struct Decoded {
  bool ok = false;
  std::string err;
  bool damaged = false, estimated = false;
  std::string damage;
  double duration = 0, decoded_duration = 0;
  int rate = 0, channels = 0, max_frame = 0;
  int64_t frames = 0, packets_lost = 0;
  std::vector<float> samples;
};

// Decodes a whole file with read_all, the decoder closed after.
Decoded decode(const std::string &path) {
  Decoded r;
  Decoder d;
  const Status open = d.open(path.c_str());
  if (!open.ok()) {
    r.err = open.message();
    return r;
  }
  r.duration = d.duration();
  r.estimated = d.duration_estimated();
  r.rate = d.sample_rate();
  r.channels = d.channels();
  Result<PcmBlock> all = d.read_all();
  r.ok = all.ok();
  if (r.ok) {
    r.frames = all->frames();
    r.samples.assign(all->data(), all->data() + r.frames * d.channels());
  } else {
    r.err = all.message();
  }
  r.damaged = d.damaged();
  r.damage = d.damage();
  r.decoded_duration = d.decoded_duration();
  r.max_frame = d.max_frame();
  r.packets_lost = d.packets_lost();
  d.close();
  return r;
}

void ff(const std::string &args) {
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -hide_banner -loglevel error -y " + args), 0) << args;
}

// The first n bytes of src, as dst.
void cut(const std::string &src, int64_t n, const std::string &dst) {
  const std::string body = bvtest::read_file(src);
  ASSERT_LE(n, static_cast<int64_t>(body.size()));
  FILE *f = std::fopen(dst.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(body.data(), 1, static_cast<std::size_t>(n), f),
            static_cast<std::size_t>(n));
  std::fclose(f);
}

int64_t file_size(const std::string &path) {
  return static_cast<int64_t>(bvtest::read_file(path).size());
}

// Sample frames of a whole file that come from packets lying entirely in
// its first `bytes` bytes: what a copy cut there can decode. Every frame
// counts for the packet sent just before it. An Ogg packet is known only by
// its page's start, and a page ends where the next begins.
int64_t frames_before(const std::string &path, int64_t bytes) {
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
    return -1;
  avformat_find_stream_info(fmt, nullptr);
  const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  const AVCodec *codec = avcodec_find_decoder(fmt->streams[si]->codecpar->codec_id);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, fmt->streams[si]->codecpar);
  avcodec_open2(ctx, codec, nullptr);
  const bool ogg = std::string(fmt->iformat->name) == "ogg";
  struct Packet {
    int64_t pos, end, frames;
  };
  std::vector<Packet> packets;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  for (bool more = true; more;) {
    more = av_read_frame(fmt, pkt) >= 0;
    if (more && pkt->stream_index != si) {
      av_packet_unref(pkt);
      continue;
    }
    if (more) {
      packets.push_back({pkt->pos, pkt->pos + pkt->size, 0});
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
    } else {
      avcodec_send_packet(ctx, nullptr);
    }
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (!packets.empty())
        packets.back().frames += frame->nb_samples;
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  if (ogg) {
    const int64_t size = file_size(path);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      std::size_t j = i;
      while (j < packets.size() && packets[j].pos == packets[i].pos)
        ++j;
      packets[i].end = j < packets.size() ? packets[j].pos : size;
    }
  }
  int64_t n = 0;
  for (const Packet &p : packets)
    if (p.end <= bytes)
      n += p.frames;
  return n;
}

const char *const kTone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=6 -ac 2 ";

} // namespace

// Every format the writer produces, at several rates and channel counts,
// made by the ffmpeg tool, and the fixtures and the ALSA speech: none is
// damaged, and only mp3's container length, and a Matroska file's beside
// another stream, count as an estimate. Encoder
// priming and padding make the decoded length differ slightly from the
// declared one; that must not read as a cut.
TEST(Damaged, CleanFilesAreNeverDamaged) {
  bvtest::TempDir dir;
  struct Format {
    const char *ext, *codec;
    std::vector<int> rates;
  } formats[] = {
      {"wav", "-c:a pcm_s16le", {8000, 44100, 96000}},
      {"flac", "-c:a flac", {8000, 44100, 96000}},
      {"m4a", "-c:a aac -b:a 96k -movflags +faststart", {8000, 44100, 48000}},
      {"mp4", "-c:a aac -b:a 96k", {22050, 48000}},
      {"mp3", "-c:a libmp3lame -b:a 128k", {8000, 11025, 22050, 44100, 48000}},
      {"ogg", "-c:a libvorbis -q:a 3", {44100, 48000}},
      {"opus", "-c:a libopus -b:a 64k", {8000, 48000}},
  };
  // One ffmpeg run per rate, channel count and length writes every format
  // that takes the rate.
  std::vector<std::string> files;
  for (int rate : {8000, 11025, 22050, 44100, 48000, 96000})
    for (int channels : {1, 2})
      for (const char *seconds : {"0.25", "1.37", "6"}) {
        const std::string stem =
            dir.file("t" + std::to_string(rate) + "_" + std::to_string(channels) + "_" + seconds);
        std::string args = std::string("-f lavfi -i anoisesrc=c=pink:a=0.2:seed=3:r=") +
                           std::to_string(rate) + ":d=" + seconds;
        for (const Format &f : formats) {
          if (std::find(f.rates.begin(), f.rates.end(), rate) == f.rates.end())
            continue;
          const std::string path = stem + "." + f.ext;
          args += " -ac " + std::to_string(channels) + " " + f.codec + " " + path;
          files.push_back(path);
        }
        ff(args);
      }
  for (const char *fx :
       {"s16.wav", "u8.wav", "s32.wav", "float.wav", "flac.flac", "mp3.mp3", "vorbis.ogg",
        "m4a.m4a", "six.wav", "ten.wav", "video_audio.mkv", "two_audio.mkv"})
    files.push_back(bvtest::fixture(fx));
  // Speech switches the Vorbis encoder between long and short blocks,
  // where the Ogg demuxer's timestamps jump ahead of the samples and back.
  for (const char *alsa : {"Front_Center", "Front_Left", "Front_Right", "Noise", "Rear_Center",
                           "Rear_Left", "Rear_Right", "Side_Left", "Side_Right"}) {
    const std::string wav = std::string("/usr/share/sounds/alsa/") + alsa + ".wav";
    const std::string ogg = dir.file(std::string(alsa) + ".ogg");
    ff("-i " + wav + " -c:a libvorbis " + ogg);
    files.push_back(wav);
    files.push_back(ogg);
  }

  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    const Decoded r = decode(path);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_FALSE(r.damaged) << r.damage;
    EXPECT_EQ(r.damage, "");
    EXPECT_DOUBLE_EQ(r.decoded_duration, static_cast<double>(r.frames) / r.rate);
    const auto ends = [&path](const std::string &end) {
      return path.size() > end.size() &&
             path.compare(path.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_EQ(r.estimated, ends(".mp3") || ends("video_audio.mkv") || ends("two_audio.mkv"));
  }
}

// Inputs cut short as a recorder that lost power leaves them: each decodes
// the audio its complete packets hold (to within a frame), sample for
// sample as the whole file begins, and is marked damaged.
TEST(Damaged, CutInputsGiveTheirDecodablePart) {
  bvtest::TempDir dir;
  const std::string wav = dir.file("t.wav"), flac = dir.file("t.flac"), mp3 = dir.file("t.mp3"),
                    m4a = dir.file("t.m4a"), ogg = dir.file("t.ogg"), opus = dir.file("t.opus");
  ff(std::string(kTone) + "-c:a pcm_s16le " + wav);
  ff(std::string(kTone) + "-c:a flac " + flac);
  ff(std::string(kTone) + "-c:a libmp3lame -b:a 128k " + mp3);
  ff(std::string(kTone) + "-c:a aac -b:a 96k -movflags +faststart " + m4a);
  ff(std::string(kTone) + "-c:a libvorbis -q:a 3 " + ogg);
  ff("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 -ac 2 -c:a libopus " + opus);
  const int64_t wav_header = file_size(wav) - 6 * 44100 * 4;

  struct Case {
    const char *name;
    std::string whole;
    int64_t bytes;
  } cases[] = {
      {"flac at 55%", flac, file_size(flac) * 55 / 100},
      {"mp3 at 55%", mp3, file_size(mp3) * 55 / 100},
      // At a sample-frame boundary (the header claims 6 s), and three bytes
      // into a sample frame.
      {"wav at 2 s", wav, wav_header + 88200 * 4},
      {"wav mid-frame", wav, wav_header + 88200 * 4 + 3},
      {"m4a mid-mdat", m4a, file_size(m4a) * 55 / 100},
      {"ogg mid-page", ogg, file_size(ogg) * 55 / 100},
      {"opus mid-page", opus, file_size(opus) * 55 / 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string("cut_") + c.name);
    cut(c.whole, c.bytes, path);
    const Decoded whole = decode(c.whole);
    ASSERT_TRUE(whole.ok) << whole.err;
    const Decoded r = decode(path);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(r.damaged);
    EXPECT_NE(r.damage, "");
    EXPECT_DOUBLE_EQ(r.decoded_duration, static_cast<double>(r.frames) / r.rate);
    const int64_t want = frames_before(c.whole, c.bytes);
    EXPECT_NEAR(static_cast<double>(r.frames), static_cast<double>(want), r.max_frame) << r.damage;
    EXPECT_LT(r.frames, whole.frames);
    // What decoded is the whole file's beginning.
    ASSERT_LE(r.samples.size(), whole.samples.size());
    EXPECT_TRUE(std::equal(r.samples.begin(), r.samples.end(), whole.samples.begin()));
  }

  // The mp3's Info header states the whole 6 s (6.03 s with the encoder's
  // delay and padding on FFmpeg 5.1); the decoder tells the 3.3 s there are.
  const Decoded m = decode(dir.file("cut_mp3 at 55%"));
  EXPECT_NEAR(m.duration, 6.02, 0.02);
  EXPECT_NEAR(m.decoded_duration, 3.3, 0.03);
  // The wav cut at a sample-frame boundary gives exactly its 2 s.
  EXPECT_EQ(decode(dir.file("cut_wav at 2 s")).frames, 88200);
  EXPECT_EQ(decode(dir.file("cut_wav mid-frame")).frames, 88200);
}

// A file cut off before its first audio packet still fails, with the
// message it had before damaged tails were decoded.
TEST(Damaged, NoDecodableAudioStillFails) {
  bvtest::TempDir dir;
  const std::string wav = dir.file("t.wav"), flac = dir.file("t.flac"), m4a = dir.file("t.m4a");
  ff(std::string(kTone) + "-c:a pcm_s16le " + wav);
  ff(std::string(kTone) + "-c:a flac " + flac);
  ff(std::string(kTone) + "-c:a aac -movflags +faststart " + m4a);
  const int64_t wav_header = file_size(wav) - 6 * 44100 * 4;
  const std::string m4a_body = bvtest::read_file(m4a);
  const int64_t mdat = static_cast<int64_t>(m4a_body.find("mdat")) + 4;
  const std::string flac_body = bvtest::read_file(flac);
  // The flac stream's first frame starts with its sync code 0xFFF8.
  const int64_t first_frame = static_cast<int64_t>(flac_body.find("\xff\xf8"));
  struct Case {
    const char *name;
    std::string whole;
    int64_t bytes;
  } cases[] = {
      {"wav header", wav, wav_header},
      {"flac metadata", flac, first_frame},
      {"m4a moov", m4a, mdat},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    cut(c.whole, c.bytes, path);
    const Decoded r = decode(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "no audio data decoded from " + path);
    EXPECT_FALSE(r.damaged);
  }
  // One byte of a four-byte sample frame: the only packet is refused, and
  // nothing decodes.
  const std::string one = dir.file("one byte.wav");
  cut(wav, wav_header + 1, one);
  const Decoded r = decode(one);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "no audio data decoded from " + one);
  EXPECT_FALSE(r.damaged);
}

// 2 KB of random bytes over the middle of a file in each compressed format:
// the packets the decoder refuses, or the page or bytes the demuxer skips,
// become silence of their length, so the file keeps its length (within a
// packet) and the audio after the damage its time; the loss is counted and
// the input marked damaged.
TEST(Damaged, DamageInTheMiddleBecomesSilence) {
  bvtest::TempDir dir;
  // 12 s, so that an Ogg page lost whole (about a second of opus) leaves
  // most of the tone.
  const char *const tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=12 -ac 2 ";
  struct Case {
    const char *ext, *args;
  } cases[] = {
      {"flac", "-c:a flac"},
      {"mp3", "-c:a libmp3lame -b:a 128k"},
      {"m4a", "-c:a aac -b:a 96k -movflags +faststart"},
      {"ogg", "-c:a libvorbis -q:a 3"},
      {"opus", "-ar 48000 -c:a libopus -b:a 64k"},
  };
  std::mt19937 random(22);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ext);
    const std::string whole = dir.file(std::string("t.") + c.ext);
    ff(std::string(tone) + c.args + " " + whole);
    std::string body = bvtest::read_file(whole);
    const std::size_t at = body.size() / 2;
    for (std::size_t i = at; i < at + 2048; ++i)
      body[i] = static_cast<char>(random() & 0xff);
    const std::string path = dir.file(std::string("mid.") + c.ext);
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(body.data(), 1, body.size(), f), body.size());
    std::fclose(f);

    const Decoded w = decode(whole);
    ASSERT_TRUE(w.ok) << w.err;
    EXPECT_EQ(w.packets_lost, 0);
    const Decoded r = decode(path);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(r.damaged);
    EXPECT_NE(r.damage, "");
    EXPECT_GE(r.packets_lost, 1);
    EXPECT_LE(r.packets_lost, 80);
    EXPECT_NEAR(static_cast<double>(r.frames), static_cast<double>(w.frames), r.max_frame);
    // The audio after the damage keeps its time: from 2 s before the end
    // for 1.5 s it is the whole file's, where a tone shifted by even a few
    // samples would differ from itself by far more. (An mp3 whose damage
    // hides where its padding starts keeps that padding at the end.)
    const std::size_t from = static_cast<std::size_t>((w.frames - 2 * w.rate) * w.channels);
    const std::size_t span = static_cast<std::size_t>(3 * w.rate / 2 * w.channels);
    ASSERT_GE(r.samples.size(), from + span);
    double diff = 0, power = 0;
    for (std::size_t i = from; i < from + span; ++i) {
      const double a = r.samples[i], b = w.samples[i];
      diff += (a - b) * (a - b);
      power += b * b;
    }
    EXPECT_LT(diff, 1e-3 * power);
  }
}
