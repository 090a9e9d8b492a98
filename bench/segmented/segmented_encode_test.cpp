// The segmented AAC encode: the joined stream is the one-thread encode's,
// packet for packet in time, and decodes to the same length, loudness and
// peak with joins no further from it than the bound the join measurement
// set; a cancel or a failing segment leaves no thread and no file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../segment_audio.h"
#include "media/hooks.h"
#include "segmented_encode.h"
#include "support/testutil.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
// How far a join may be from the one-thread encode, in dB over the codec's
// own difference from its input in the same frames. The encoder's state
// (bit reservoir, rate control, the psychoacoustic model's history) never
// settles to the one-thread encoder's, so two encodes differ everywhere
// after the first join: away from the joins by up to +13 dB in a window
// like this one, at the worst join of a 12-minute programme by +4 dB with
// the default pre-roll, and by +28 to +37 dB without enough pre-roll,
// where the windows either side of the join do not overlap as they should.
constexpr double kJoinBoundDb = 10.0;

// A deterministic stereo programme: the alsa prompts (speech, panned, at
// changing levels) for 10 s, then 10 s of chords of harmonic tones with a
// noise-burst beat, in turn.
std::vector<float> programme(double seconds) {
  std::vector<float> speech;
  for (const char *n : {"Front_Center", "Front_Left", "Rear_Right", "Side_Left"}) {
    std::ifstream f(std::string("/usr/share/sounds/alsa/") + n + ".wav", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // 48 kHz mono 16-bit PCM after a 44-byte header.
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
      speech.push_back(
          static_cast<float>(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                                  (static_cast<uint8_t>(bytes[i + 1]) << 8))) /
          32768.0f);
    speech.insert(speech.end(), kRate / 4, 0.0f);
  }
  const int64_t frames = static_cast<int64_t>(seconds * kRate);
  std::vector<float> out(static_cast<std::size_t>(frames) * kChannels);
  uint32_t lcg = 1;
  double env = 0;
  std::size_t sp = 0;
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const int64_t block = i / (10 * kRate);
    double l, r;
    if (block % 2 == 0) {
      const double v = speech[sp] * (0.6 + 0.3 * std::sin(static_cast<double>(block)));
      sp = (sp + 1) % speech.size();
      l = v * 0.8;
      r = v * 0.5;
    } else {
      const double base =
          110.0 * std::pow(2.0, static_cast<double>((i / (kRate / 2) * 7) % 24) / 12);
      double a = 0, b = 0;
      for (int h = 1; h <= 5; ++h) {
        a += std::sin(2 * M_PI * base * h * t) / h;
        b += std::sin(2 * M_PI * base * 1.5 * h * t + h) / h;
      }
      if (i % (kRate / 4) == 0)
        env = 1;
      env *= 0.9995;
      lcg = lcg * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(lcg >> 8) / 8388608.0 - 1.0) * env;
      l = 0.12 * a + 0.06 * b + 0.2 * noise;
      r = 0.06 * a + 0.12 * b + 0.2 * noise;
    }
    out[static_cast<std::size_t>(i) * 2] = static_cast<float>(l);
    out[static_cast<std::size_t>(i) * 2 + 1] = static_cast<float>(r);
  }
  return out;
}

bv::FloatReader reader_of(const std::vector<float> &pcm) {
  return [&pcm](int64_t at, float *dst, int64_t n) -> bv::Result<int64_t> {
    const int64_t frames = static_cast<int64_t>(pcm.size() / kChannels);
    const int64_t k = std::max<int64_t>(0, std::min(n, frames - at));
    std::copy(pcm.begin() + at * kChannels, pcm.begin() + (at + k) * kChannels, dst);
    return k;
  };
}

// The file's audio as interleaved float, as a player decodes it (the
// priming skipped and the end trimmed by the demuxer).
std::vector<float> decode(const std::string &path) {
  std::vector<float> out;
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
    return out;
  avformat_find_stream_info(fmt, nullptr);
  const AVCodec *codec = avcodec_find_decoder(fmt->streams[0]->codecpar->codec_id);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, fmt->streams[0]->codecpar);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      // The AAC decoder gives planar float.
      for (int i = 0; i < frame->nb_samples; ++i)
        for (int c = 0; c < kChannels; ++c)
          out.push_back(reinterpret_cast<const float *>(frame->extended_data[c])[i]);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (avcodec_send_packet(ctx, pkt) >= 0)
      receive();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return out;
}

struct PacketTime {
  int64_t pts, dts, duration;
  bool operator==(const PacketTime &o) const {
    return pts == o.pts && dts == o.dts && duration == o.duration;
  }
};

std::vector<PacketTime> packet_times(const std::string &path) {
  std::vector<PacketTime> out;
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
    return out;
  AVPacket *pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    out.push_back({pkt->pts, pkt->dts, pkt->duration});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

double rms_diff(const std::vector<float> &a, const std::vector<float> &b, int64_t from,
                int64_t to) {
  double sum = 0;
  int64_t n = 0;
  for (int64_t i = from * kChannels; i < to * kChannels; ++i, ++n) {
    const double d = a[static_cast<std::size_t>(i)] - b[static_cast<std::size_t>(i)];
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

// Integrated loudness and true peak as ffmpeg's ebur128 filter prints
// them; -1000 when they cannot be read.
using Loudness = bvseg::Ebur128;
Loudness loudness(const std::string &path) { return bvseg::ebur128_of(path); }

int threads_alive() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class SegmentedEncode : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    av_log_set_level(AV_LOG_ERROR);
    pcm_ = new std::vector<float>(programme(150.0));
  }
  static void TearDownTestSuite() {
    delete pcm_;
    pcm_ = nullptr;
  }
  void SetUp() override {
    tmp_ = std::make_unique<bvtest::TempDir>();
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }

  static bv::SegmentSettings cut(int threads) {
    bv::SegmentSettings s;
    s.threads = threads;
    s.min_frames = 60 * kRate;         // lowered from ten minutes for the test
    s.max_segment_frames = 31 * kRate; // eight segments, seven joins
    return s;
  }

  static std::vector<float> *pcm_;
  std::unique_ptr<bvtest::TempDir> tmp_;
  std::string dir_;
};
std::vector<float> *SegmentedEncode::pcm_ = nullptr;

TEST(SegmentPlan, CutsLongRecordingsOnTheFrameGrid) {
  struct Case {
    int64_t frames;
    int threads;
    int64_t min_frames, longest;
    std::size_t count;
  } cases[] = {
      {kRate * 599, 4, 0, 0, 1},                  // under ten minutes: one
      {kRate * 3600, 1, 0, 0, 1},                 // one thread: one
      {kRate * 700 + 17, 4, 0, 0, 8},             // at most 167 s each, two per thread
      {kRate * 200 + 5, 3, kRate * 10, 0, 3},     // one per thread
      {kRate * 200 + 5, 3, kRate, kRate * 30, 9}, // three per thread: at most 30 s each
      {3000, 8, 1, 0, 3},                         // never shorter than one frame
  };
  for (const Case &c : cases) {
    bv::SegmentSettings s;
    s.threads = c.threads;
    s.min_frames = c.min_frames;
    s.max_segment_frames = c.longest;
    const std::vector<bv::Segment> segs = bv::plan_segments(c.frames, kRate, 2, 192000, s);
    ASSERT_EQ(segs.size(), c.count) << c.frames << " at " << c.threads;
    EXPECT_EQ(segs.front().begin, 0);
    EXPECT_EQ(segs.back().end, c.frames);
    for (std::size_t k = 0; k < segs.size(); ++k) {
      EXPECT_LT(segs[k].begin, segs[k].end);
      EXPECT_EQ(segs[k].begin % bv::kAacFrame, 0);
      if (k > 0) {
        EXPECT_EQ(segs[k].begin, segs[k - 1].end);
      }
    }
  }
}

TEST_F(SegmentedEncode, JoinsDecodeAsTheOneThreadEncode) {
  const std::vector<float> &pcm = *pcm_;
  const int64_t frames = static_cast<int64_t>(pcm.size() / kChannels);
  const std::string seq_path = dir_ + "/seq.m4a", seg_path = dir_ + "/seg.m4a";
  ASSERT_TRUE(
      bv::segmented_encode(seq_path.c_str(), kRate, kChannels, frames, reader_of(pcm), cut(1))
          .ok());
  std::atomic<int64_t> last_told{0};
  bv::SegmentSettings s = cut(4);
  std::vector<bv::JoinMade> made;
  s.joins_made = &made;
  s.progress = [&](int64_t done) -> bv::Status {
    EXPECT_GE(done, last_told.load());
    last_told = done;
    return {};
  };
  ASSERT_TRUE(
      bv::segmented_encode(seg_path.c_str(), kRate, kChannels, frames, reader_of(pcm), s).ok());
  EXPECT_EQ(last_told.load(), frames);

  // Packet for packet: the same timestamps and durations, so the same
  // samples in every packet and the same end trim.
  const std::vector<PacketTime> seq_packets = packet_times(seq_path);
  EXPECT_GT(seq_packets.size(), 7000u);
  EXPECT_TRUE(packet_times(seg_path) == seq_packets);

  const std::vector<float> seq = decode(seq_path), seg = decode(seg_path);
  const std::vector<bv::Segment> segs = bv::plan_segments(frames, kRate, kChannels, 192000, s);
  ASSERT_EQ(segs.size(), 8u);
  // The end's padding is decoded too (a player trims it by the edit list).
  ASSERT_GE(seq.size(), pcm.size());
  ASSERT_LT(seq.size(), pcm.size() + bv::kAacFrame * kChannels);
  ASSERT_EQ(seg.size(), seq.size());

  // The integrated loudness is the one-thread encode's. The true peak is
  // the codec's overshoot at this fixture's noise bursts, which differs
  // between encodes of differing state: 1.0 dB here (an encode is exact up
  // to the first join: its first segment is the one-thread encode's).
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(rms_diff(seg, seq, 0, made[0].at), 0.0);
  const Loudness a = loudness(seq_path), b = loudness(seg_path);
  ASSERT_GT(a.integrated, -70);
  EXPECT_NEAR(b.integrated, a.integrated, 0.1);
  EXPECT_NEAR(b.true_peak, a.true_peak, 1.5);

  // Each join is made within the search around its planned frame, where
  // the one frame decoded from both encoders' packets is no further from
  // the input than the two encoders' own decodes of it (without the
  // search, up to +1.7 dB at the planned frame on a 12-minute programme,
  // +2.3 dB with a pre-roll of 4).
  ASSERT_EQ(made.size(), segs.size() - 1);
  for (std::size_t k = 1; k < segs.size(); ++k) {
    const bv::JoinMade &m = made[k - 1];
    EXPECT_LE(std::abs(m.at - (segs[k].begin - bv::kAacFrame)),
              int64_t{bv::kJoinSearch} * bv::kAacFrame);
    EXPECT_EQ(m.at % bv::kAacFrame, 0);
    EXPECT_LE(20 * std::log10(m.added), 0.5) << "join at " << m.at;
  }

  // At each join, the difference from the one-thread encode in the 2048
  // frames from the one decoded from both encoders on, against the codec's
  // own difference from its input in the same frames.
  for (std::size_t k = 1; k < segs.size(); ++k) {
    const int64_t j = made[k - 1].at + bv::kAacFrame;
    const double own = rms_diff(seq, pcm, j - 1024, j + 1024);
    const double join = rms_diff(seg, seq, j - 1024, j + 1024);
    EXPECT_LE(join, own * std::pow(10.0, kJoinBoundDb / 20))
        << "join at " << j << ": " << join << " against " << own;
  }
}

// With a pre-roll too short for the encoders to settle, the join frames
// the search finds are still no further from the input than each encoder's
// own decode of them (at the planned frames, up to +0.8 dB here).
TEST_F(SegmentedEncode, JoinsWhereTheEncodersMeetAfterAShortPreroll) {
  const std::vector<float> &pcm = *pcm_;
  const int64_t frames = static_cast<int64_t>(pcm.size() / kChannels);
  bv::SegmentSettings s = cut(4);
  s.preroll = 4;
  std::vector<bv::JoinMade> made;
  s.joins_made = &made;
  const std::string path = dir_ + "/seg.m4a";
  ASSERT_TRUE(bv::segmented_encode(path.c_str(), kRate, kChannels, frames, reader_of(pcm), s).ok());
  ASSERT_EQ(made.size(), 7u);
  for (const bv::JoinMade &m : made)
    EXPECT_LE(20 * std::log10(m.added), 0.0) << "join at " << m.at;
}

TEST_F(SegmentedEncode, StopsEverySegmentAndLeavesNothing) {
  const std::vector<float> &pcm = *pcm_;
  const int64_t frames = static_cast<int64_t>(pcm.size() / kChannels);
  const std::string out = dir_ + "/out.m4a";
  struct Case {
    const char *what;
    const char *message;
    bv::ErrorKind kind;
  } cases[] = {
      {"cancel", "cancelled", bv::ErrorKind::Cancelled},
      {"read", "no sample at 70 s", bv::ErrorKind::Io},
      {"mux", "write_frame failed", bv::ErrorKind::Internal},
  };
  for (const Case &c : cases) {
    { std::ofstream(out) << "before"; }
    const int before = threads_alive();
    bv::SegmentSettings s = cut(4);
    bv::FloatReader read = reader_of(pcm);
    std::atomic<int> calls{0};
    const std::string which = c.what;
    if (which == "cancel")
      s.progress = [&](int64_t) -> bv::Status {
        return ++calls >= 2 ? bv::Status(bv::cancelled_error()) : bv::Status();
      };
    if (which == "read")
      // Only the fifth segment (56 to 75 s) reads there.
      read = [&, inner = reader_of(pcm)](int64_t at, float *dst, int64_t n) -> bv::Result<int64_t> {
        if (at >= 70 * kRate && at < 71 * kRate)
          return bv::fail(bv::ErrorKind::Io, "no sample at 70 s");
        return inner(at, dst, n);
      };
    bv::Status st;
    {
      bv::HookScope scope(bv::MediaHooks{
          .writer_fault =
              which == "mux"
                  ? +[](bv::WriterStep step,
                        int64_t i) { return step == bv::WriterStep::WritePacket && i == 3000; }
                  : nullptr});
      st = bv::segmented_encode(out.c_str(), kRate, kChannels, frames, read, s);
    }
    EXPECT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.message(), c.message) << c.what;
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind, c.kind) << c.what;
    }
    EXPECT_EQ(threads_alive(), before) << c.what;
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"out.m4a"}) << c.what;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "before") << c.what;
  }
}

TEST_F(SegmentedEncode, RefusesOutputsItDoesNotWrite) {
  struct Case {
    const char *name;
    const char *codec;
    int sample_rate;
  } cases[] = {
      {"a.mp3", "", 0},
      {"a.m4a", "alac", 0},
      {"a.m4a", "", 44100}, // resampled on the way
      {"a.wav", "", 0},
  };
  for (const Case &c : cases) {
    const std::string path = dir_ + "/" + c.name;
    bv::WriteExtras extras;
    extras.choices.codec = c.codec;
    extras.choices.sample_rate = c.sample_rate;
    EXPECT_FALSE(bv::segmented_encode_fits(path.c_str(), kRate, 2, 0, extras.choices)) << c.name;
    bv::SegmentedEncoder enc;
    const bv::Status st = enc.open(path.c_str(), kRate, 2, extras);
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().kind, bv::ErrorKind::Unsupported) << c.name;
  }
  EXPECT_TRUE(files_in(dir_).empty());
  EXPECT_TRUE(bv::segmented_encode_fits((dir_ + "/a.mp4").c_str(), kRate, 6, 0, {}));
}

} // namespace
