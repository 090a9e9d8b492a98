// The input decoder: stream choice and properties, sample conversion, reads
// in pieces of any size, block growth, and every failure leaving nothing
// behind.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "media/decoder.h"
#include "media/hooks.h"
#include "media/pcm.h"
#include "media/sample_convert.h"
#include "support/testutil.h"

using namespace bv;

namespace {

// The outcome of decoding one file from start to end, the decoder released.
struct Decoded {
  bool opened = false;
  bool decoded = false;
  std::string err;
  int stream_index = 0;
  int sample_rate = 0;
  int channels = 0;
  double duration = 0;
  std::string codec, format;
  std::vector<float> samples;
  int64_t frames = 0;
};

Decoded decode_file(const std::string &path) {
  Decoded r;
  Decoder d;
  const Status open = d.open(path.c_str());
  r.opened = open.ok();
  if (!r.opened) {
    r.err = open.message();
    EXPECT_FALSE(d.is_open());
    return r;
  }
  r.stream_index = d.stream_index();
  r.sample_rate = d.sample_rate();
  r.channels = d.channels();
  r.duration = d.duration();
  r.codec = d.codec_name();
  r.format = d.format_name();
  Result<PcmBlock> all = d.read_all();
  r.decoded = all.ok();
  if (r.decoded) {
    r.frames = all->frames();
    EXPECT_EQ(all->channels(), d.channels());
    r.samples.assign(all->data(), all->data() + r.frames * d.channels());
  } else {
    r.err = all.message();
  }
  // The decoder stays open after read_all, whatever it returned.
  EXPECT_TRUE(d.is_open());
  d.close();
  return r;
}

// Decodes a file with read() in pieces whose sizes cycle through
// `pieces`; every read but the last must fill its piece.
Decoded read_in_pieces(const std::string &path, const std::vector<int64_t> &pieces) {
  Decoded r;
  Decoder d;
  const Status open = d.open(path.c_str());
  r.opened = open.ok();
  if (!r.opened) {
    r.err = open.message();
    return r;
  }
  r.channels = d.channels();
  for (std::size_t i = 0;; ++i) {
    const int64_t want = pieces[i % pieces.size()];
    std::vector<float> buf(static_cast<std::size_t>(want * d.channels()));
    Result<int64_t> got = d.read(buf.data(), want);
    if (!got.ok()) {
      r.err = got.message();
      d.close();
      return r;
    }
    r.samples.insert(r.samples.end(), buf.begin(), buf.begin() + *got * d.channels());
    r.frames += *got;
    if (*got < want)
      break;
  }
  // Once used up, the stream reads as empty.
  float spare[8];
  Result<int64_t> after = d.read(spare, 1);
  EXPECT_TRUE(after.ok() && *after == 0);
  r.decoded = true;
  d.close();
  return r;
}

float peak_of(const std::vector<float> &s) {
  float peak = 0;
  for (float v : s)
    peak = std::max(peak, std::abs(v));
  return peak;
}

// 16-bit values as the decoder gives them (x / 32768).
std::vector<float> floats_of(const std::vector<int16_t> &s) {
  std::vector<float> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i)
    out[i] = s[i] / 32768.0f;
  return out;
}

std::vector<uint8_t> bytes_of(const void *p, std::size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  return std::vector<uint8_t>(b, b + n);
}

// A media frame of `src_channels` channels and n sample frames in the given
// format, for driving the converter directly.
struct HandFrame {
  FramePtr frame;
  HandFrame(AVSampleFormat format, int src_channels, int n) : frame(av_frame_alloc()) {
    AVFrame *f = frame.get();
    f->format = format;
    f->nb_samples = n;
    av_channel_layout_default(&f->ch_layout, src_channels);
    if (av_frame_get_buffer(f, 0) < 0)
      throw std::runtime_error("av_frame_get_buffer failed");
  }
  template <class T> T *plane(int k) { return reinterpret_cast<T *>(frame->extended_data[k]); }
  // The frame converted into `channels` interleaved channels.
  std::vector<float> convert(int channels) const {
    std::vector<float> out(static_cast<std::size_t>(frame->nb_samples) * channels);
    EXPECT_TRUE(convert_frame(frame.get(), frame->ch_layout.nb_channels, out.data(), channels));
    return out;
  }
};

// Replaces the block's reallocation for one test: records every size asked
// for and refuses those at or above a limit.
struct ReallocSpy {
  static inline std::vector<std::size_t> sizes;
  static inline std::size_t limit = SIZE_MAX;
  HookScope scope{MediaHooks{.block_realloc = [](void *p, std::size_t n) -> void * {
    sizes.push_back(n);
    return n >= limit ? nullptr : std::realloc(p, n);
  }}};
  explicit ReallocSpy(std::size_t refuse_from = SIZE_MAX) {
    sizes.clear();
    limit = refuse_from;
  }
};

} // namespace

// Every fixture decodes with the properties of its chosen stream; the
// lossless ones carry the reference tone's samples (s16.wav) to within
// their format's precision, the lossy ones its level.
TEST(Decoder, FixturesDecodeWithTheirStreamProperties) {
  const Decoded ref = decode_file(bvtest::fixture("s16.wav"));
  ASSERT_TRUE(ref.decoded) << ref.err;
  ASSERT_EQ(ref.samples.size(), 88200u);
  const float ref_peak = peak_of(ref.samples);
  ASSERT_GT(ref_peak, 2000 / 32768.0f);

  struct Case {
    const char *file;
    int stream_index, rate, channels;
    double duration, duration_tol;
    const char *codec, *format;
    int64_t frames; // exact count, or 0 when only about 1 s is known
    int max_diff;   // from the reference sample by sample, in 16-bit steps; -1:
                    // lossy, the level is checked; -2: a different signal
  } cases[] = {
      {"s16.wav", 0, 44100, 2, 1.0, 0.001, "pcm_s16le", "wav", 44100, 0},
      {"u8.wav", 0, 44100, 2, 1.0, 0.001, "pcm_u8", "wav", 44100, 256},
      {"s32.wav", 0, 44100, 2, 1.0, 0.001, "pcm_s32le", "wav", 44100, 1},
      {"float.wav", 0, 44100, 2, 1.0, 0.001, "pcm_f32le", "wav", 44100, 1},
      {"flac.flac", 0, 44100, 2, 1.0, 0.001, "flac", "flac", 44100, 0},
      // FFmpeg 5.1 states the mp3 duration from time 0 (1.045 s), 8.x from
      // the stream start (1.0 s).
      {"mp3.mp3", 0, 44100, 2, 1.02, 0.05, "mp3", "mp3", 0, -1},
      {"vorbis.ogg", 0, 44100, 2, 1.0, 0.001, "vorbis", "ogg", 0, -1},
      {"m4a.m4a", 0, 44100, 2, 1.0, 0.001, "aac", "mov,mp4,m4a,3gp,3g2,mj2", 0, -1},
      {"six.wav", 0, 8000, 6, 0.5, 0.001, "pcm_s16le", "wav", 4000, -2},
      {"ten.wav", 0, 8000, 1, 0.5, 0.001, "pcm_s16le", "wav", 4000, -2},
      // Only the audio stream behind the video stream is decoded.
      {"video_audio.mkv", 1, 22050, 1, 1.0, 0.001, "pcm_s16le", "matroska,webm", 22050, -2},
      // The default-marked 0.5 s stream is chosen; the duration is the
      // file's overall one (2 s).
      {"two_audio.mkv", 1, 16000, 1, 2.0, 0.001, "pcm_s16le", "matroska,webm", 8000, -2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const Decoded r = decode_file(bvtest::fixture(c.file));
    ASSERT_TRUE(r.opened) << r.err;
    ASSERT_TRUE(r.decoded) << r.err;
    EXPECT_EQ(r.stream_index, c.stream_index);
    EXPECT_EQ(r.sample_rate, c.rate);
    EXPECT_EQ(r.channels, c.channels);
    EXPECT_NEAR(r.duration, c.duration, c.duration_tol);
    EXPECT_EQ(r.codec, c.codec);
    EXPECT_EQ(r.format, c.format);
    ASSERT_EQ(r.samples.size(), static_cast<std::size_t>(r.frames * r.channels));
    if (c.frames)
      EXPECT_EQ(r.frames, c.frames);
    else
      EXPECT_NEAR(static_cast<double>(r.frames), 44100.0, 44100 * 0.03);

    if (c.max_diff >= 0) {
      ASSERT_EQ(r.samples.size(), ref.samples.size());
      double worst = 0;
      for (std::size_t j = 0; j < r.samples.size(); ++j)
        worst = std::max(worst, std::abs(static_cast<double>(r.samples[j]) - ref.samples[j]));
      EXPECT_LE(worst * 32768, c.max_diff);
    } else if (c.max_diff == -1) {
      // A lossy codec keeps the tone's level.
      EXPECT_NEAR(peak_of(r.samples), ref_peak, ref_peak * 0.1);
    }
  }
}

// Each of the ten channels of ten.wav is a constant k * 1024 (16-bit); the
// one decoded channel is their mean at every sample frame.
TEST(Decoder, MoreThanEightChannelsBecomeTheirMean) {
  const Decoded r = decode_file(bvtest::fixture("ten.wav"));
  ASSERT_TRUE(r.decoded) << r.err;
  ASSERT_EQ(r.samples.size(), 4000u);
  for (float s : r.samples)
    ASSERT_FLOAT_EQ(s, 4608 / 32768.0f);
}

// Exact conversions of the wav sample formats, written sample by sample.
TEST(Decoder, WavSampleFormatsConvertByTheTable) {
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const float f32[] = {1.0f, -1.0f, 1.5f, -1.5f, fnan, 0.5f, -0.5f, 0.0f};
  const double f64[] = {1.0, -1.0, 1.5, -1.5, std::nan(""), 0.5, -0.5, 0.0};
  // Floats keep their value, overs included; NaN becomes 0.
  const float from_float[] = {1.0f, -1.0f, 1.5f, -1.5f, 0.0f, 0.5f, -0.5f, 0.0f};
  // Doubles that no float holds become 0 like NaN, not an infinity; the
  // largest float passes.
  const double f64_far[] = {1e300, -1e300, 3.5e38, -HUGE_VAL, 3e38, -1e-300};
  const float from_far[] = {0.0f, 0.0f, 0.0f, 0.0f, 3e38f, -0.0f};
  const uint8_t u8[] = {0, 128, 255, 1, 127};
  const int16_t s16[] = {-32768, -1, 0, 1, 32767};
  const int32_t s32[] = {2147483647, INT32_MIN, 0, 65536, -65536};
  // 24-bit samples decode as signed 32-bit (shifted up by 8 bits).
  const uint8_t s24[] = {0xff, 0xff, 0x7f, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};

  const float u = 1 / 128.0f, q = 1 / 32768.0f; // steps of u8 and s16
  struct Case {
    const char *name;
    int bits, format;
    std::vector<uint8_t> data;
    std::vector<float> want;
  } cases[] = {
      // Integers scale to full scale 1.0 (s16 x to x / 32768); (2^31 - 1) /
      // 2^31 rounds to 1 in a float.
      {"u8", 8, 1, bytes_of(u8, sizeof u8), {-1, 0, 127 * u, -127 * u, -u}},
      {"s16", 16, 1, bytes_of(s16, sizeof s16), {-1, -q, 0, q, 32767 * q}},
      {"s24", 24, 1, bytes_of(s24, sizeof s24), {8388607 / 8388608.0f, -1.0f, 0.0f}},
      {"s32", 32, 1, bytes_of(s32, sizeof s32), {1, -1, 0, q, -q}},
      {"f32", 32, 3, bytes_of(f32, sizeof f32), {std::begin(from_float), std::end(from_float)}},
      {"f64", 64, 3, bytes_of(f64, sizeof f64), {std::begin(from_float), std::end(from_float)}},
      {"f64_far",
       64,
       3,
       bytes_of(f64_far, sizeof f64_far),
       {std::begin(from_far), std::end(from_far)}},
  };
  bvtest::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".wav");
    bvtest::write_wav(path, 8000, 1, c.bits, c.format, c.data);
    const Decoded r = decode_file(path);
    ASSERT_TRUE(r.decoded) << r.err;
    EXPECT_EQ(r.samples, c.want);
  }
}

// Planar media frames interleave into L, R, L, R ...; every planar format
// of the table, through hand-made stereo frames.
TEST(Decoder, PlanarFramesInterleave) {
  {
    HandFrame h(AV_SAMPLE_FMT_FLTP, 2, 3);
    const float l[] = {1.0f, -1.5f, 0.25f}, r[] = {-1.0f, 1.5f, std::nanf("")};
    std::memcpy(h.plane<float>(0), l, sizeof l);
    std::memcpy(h.plane<float>(1), r, sizeof r);
    EXPECT_EQ(h.convert(2), (std::vector<float>{1.0f, -1.0f, -1.5f, 1.5f, 0.25f, 0.0f}));
  }
  {
    HandFrame h(AV_SAMPLE_FMT_DBLP, 2, 2);
    const double l[] = {0.5, -1.0}, r[] = {-0.5, 2.0};
    std::memcpy(h.plane<double>(0), l, sizeof l);
    std::memcpy(h.plane<double>(1), r, sizeof r);
    EXPECT_EQ(h.convert(2), (std::vector<float>{0.5f, -0.5f, -1.0f, 2.0f}));
  }
  {
    HandFrame h(AV_SAMPLE_FMT_S16P, 2, 2);
    const int16_t l[] = {-32768, 5}, r[] = {32767, -5};
    std::memcpy(h.plane<int16_t>(0), l, sizeof l);
    std::memcpy(h.plane<int16_t>(1), r, sizeof r);
    EXPECT_EQ(h.convert(2),
              (std::vector<float>{-1.0f, 32767 / 32768.0f, 5 / 32768.0f, -5 / 32768.0f}));
  }
  {
    HandFrame h(AV_SAMPLE_FMT_S32P, 2, 2);
    const int32_t l[] = {INT32_MAX, 1 << 20}, r[] = {INT32_MIN, -(1 << 20)};
    std::memcpy(h.plane<int32_t>(0), l, sizeof l);
    std::memcpy(h.plane<int32_t>(1), r, sizeof r);
    EXPECT_EQ(h.convert(2), (std::vector<float>{1.0f, -1.0f, 1 / 2048.0f, -1 / 2048.0f}));
  }
}

// Frames whose channel count differs from the decoder's are converted into
// the decoder's count from their own data only.
TEST(Decoder, FramesOfAnotherChannelCountAreMappedInside) {
  // Mono into stereo: both channels carry the one source channel.
  HandFrame mono(AV_SAMPLE_FMT_S16, 1, 3);
  const int16_t m[] = {100, -200, 300};
  std::memcpy(mono.plane<int16_t>(0), m, sizeof m);
  EXPECT_EQ(mono.convert(2), floats_of({100, 100, -200, -200, 300, 300}));

  // Four planar channels into stereo: the first two.
  HandFrame quad(AV_SAMPLE_FMT_FLTP, 4, 1);
  for (int k = 0; k < 4; ++k)
    quad.plane<float>(k)[0] = 0.125f * (k + 1);
  EXPECT_EQ(quad.convert(2), (std::vector<float>{0.125f, 0.25f}));
}

// Reading in pieces of any size hands out exactly the samples read_all
// gives, in order: pieces smaller than a media frame, straddling frames and
// larger than the stream, over codecs with small and large frames.
TEST(Decoder, ReadsInPiecesGiveTheWholeStream) {
  const std::vector<std::vector<int64_t>> patterns = {
      {1}, {7, 1000, 4096, 77777}, {1152, 1}, {1 << 20}};
  for (const char *file :
       {"s16.wav", "mp3.mp3", "vorbis.ogg", "m4a.m4a", "flac.flac", "ten.wav", "two_audio.mkv"}) {
    SCOPED_TRACE(file);
    const Decoded whole = decode_file(bvtest::fixture(file));
    ASSERT_TRUE(whole.decoded) << whole.err;
    for (const std::vector<int64_t> &p : patterns) {
      SCOPED_TRACE(p.front());
      const Decoded r = read_in_pieces(bvtest::fixture(file), p);
      ASSERT_TRUE(r.decoded) << r.err;
      EXPECT_EQ(r.frames, whole.frames);
      EXPECT_TRUE(r.samples == whole.samples) << "samples differ";
    }
  }
  // A stream without samples fails on the read that finds its end.
  const Decoded empty = read_in_pieces(bvtest::fixture("empty.wav"), {5});
  EXPECT_FALSE(empty.decoded);
  EXPECT_EQ(empty.err, "no audio data decoded from " + bvtest::fixture("empty.wav"));
}

// The block's growth, seen through the sizes asked of realloc while real
// files are decoded: one allocation for exactly 1,048,576 sample frames (of
// 4-byte floats), a doubling for one more.
TEST(Decoder, BlockGrowsFromOneMebiframeByDoubling) {
  bvtest::TempDir dir;
  std::vector<int16_t> mono(1048577);
  for (std::size_t i = 0; i < mono.size(); ++i)
    mono[i] = static_cast<int16_t>(i * 7);
  const std::string exact = dir.file("exact.wav"), more = dir.file("more.wav");
  bvtest::write_wav_s16(exact, 48000, 1, {mono.begin(), mono.end() - 1});
  bvtest::write_wav_s16(more, 48000, 1, mono);
  {
    ReallocSpy spy;
    const Decoded r = decode_file(exact);
    ASSERT_TRUE(r.decoded) << r.err;
    EXPECT_EQ(r.frames, 1048576);
    EXPECT_EQ(ReallocSpy::sizes, (std::vector<std::size_t>{1048576 * 4}));
  }
  {
    ReallocSpy spy;
    const Decoded r = decode_file(more);
    ASSERT_TRUE(r.decoded) << r.err;
    EXPECT_EQ(r.frames, 1048577);
    EXPECT_EQ(ReallocSpy::sizes, (std::vector<std::size_t>{1048576 * 4, 2097152 * 4}));
    EXPECT_TRUE(r.samples == floats_of(mono));
  }
  // A need larger than twice the capacity gets exactly itself.
  PcmBlock b(1);
  ASSERT_TRUE(b.reserve_more(3000000));
  EXPECT_EQ(b.capacity(), 3000000);
  b.commit(3000000);
  ASSERT_TRUE(b.reserve_more(100));
  EXPECT_EQ(b.capacity(), 6000000);
}

// A stereo block that cannot grow to 2,097,152 sample frames (16 MiB): the
// decoding fails with the size asked for and frees its block.
TEST(Decoder, BlockThatCannotGrowReportsTheSizeNeeded) {
  bvtest::TempDir dir;
  const std::string path = dir.file("long.wav");
  bvtest::write_wav_s16(path, 44100, 2, std::vector<int16_t>(1048577 * 2, 3));
  ReallocSpy spy(16u << 20);
  const Decoded r = decode_file(path);
  EXPECT_FALSE(r.decoded);
  EXPECT_EQ(r.err, "oom (16 MB needed)");

  // A block that cannot grow stays as it was.
  PcmBlock b(2);
  ASSERT_TRUE(b.reserve_more(1048576));
  b.commit(1048576);
  const float *before = b.data();
  double bytes = 0;
  EXPECT_FALSE(b.reserve_more(1, &bytes));
  EXPECT_EQ(bytes, 16.0 * 1048576);
  EXPECT_EQ(b.data(), before);
  EXPECT_EQ(b.capacity(), 1048576);
  EXPECT_EQ(b.frames(), 1048576);
}

// Formats outside the conversion table are refused and nothing is written.
TEST(Decoder, FormatsOutsideTheTableAreRefused) {
  for (const int format :
       {int(AV_SAMPLE_FMT_S64), int(AV_SAMPLE_FMT_S64P), int(AV_SAMPLE_FMT_U8P), 99}) {
    SCOPED_TRACE(format);
    EXPECT_FALSE(convertible_format(format));
    HandFrame h(AV_SAMPLE_FMT_S16, 1, 4);
    h.frame->format = format;
    std::vector<float> out(4, 77.0f);
    EXPECT_FALSE(convert_frame(h.frame.get(), 1, out.data(), 1));
    EXPECT_EQ(out, std::vector<float>(4, 77.0f));
  }
  for (const int format :
       {int(AV_SAMPLE_FMT_U8), int(AV_SAMPLE_FMT_S16), int(AV_SAMPLE_FMT_S32),
        int(AV_SAMPLE_FMT_FLT), int(AV_SAMPLE_FMT_DBL), int(AV_SAMPLE_FMT_S16P),
        int(AV_SAMPLE_FMT_S32P), int(AV_SAMPLE_FMT_FLTP), int(AV_SAMPLE_FMT_DBLP)})
    EXPECT_TRUE(convertible_format(format)) << format;
}

// A wav cut off at a sample-frame boundary gives the part before the cut
// (its header claims more, so it is damaged: damaged_test.cpp); so does the
// flac fixture cut at 70%, whose decoder refuses the frame the cut damaged.
TEST(Decoder, TruncatedInputsGiveThePartBeforeTheCut) {
  bvtest::TempDir dir;
  std::vector<int16_t> s(2000);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(i);
  const std::string whole = dir.file("whole.wav");
  bvtest::write_wav_s16(whole, 8000, 2, s);
  const std::string data = bvtest::read_file(whole);
  const std::size_t header = data.size() - s.size() * 2;
  const std::string cut = dir.file("cut.wav");
  ASSERT_EQ(bvtest::run("head -c " + std::to_string(header + 1200) + " " + whole + " >" + cut), 0);
  const Decoded r = decode_file(cut);
  ASSERT_TRUE(r.decoded) << r.err;
  EXPECT_EQ(r.frames, 300);
  const std::vector<float> want = floats_of(s);
  EXPECT_TRUE(std::equal(r.samples.begin(), r.samples.end(), want.begin()));

  const Decoded whole_flac = decode_file(bvtest::fixture("flac.flac"));
  const Decoded flac = decode_file(bvtest::fixture("truncated.flac"));
  ASSERT_TRUE(flac.decoded) << flac.err;
  EXPECT_GT(flac.frames, 4096);
  EXPECT_LT(flac.frames, whole_flac.frames);
  EXPECT_TRUE(std::equal(flac.samples.begin(), flac.samples.end(), whole_flac.samples.begin()));
}

// Every bad input fails with its message, leaving nothing open or
// allocated (the sanitizer build checks the latter).
TEST(Decoder, BadInputsFailWithTheirMessage) {
  bvtest::TempDir dir;
  const std::string missing = dir.file("missing.wav");
  struct Case {
    std::string path;
    bool at_open;
    std::string want;
  } cases[] = {
      // FFmpeg's reason follows the name.
      {missing, true, "cannot open input " + missing + ": No such file or directory"},
      {dir.path(), true, "cannot open input " + dir.path() + ": Is a directory"},
      {"/dev/null", true, "cannot open input /dev/null: Invalid data found when processing input"},
      {bvtest::fixture("not_media.wav"), true,
       "cannot open input " + bvtest::fixture("not_media.wav") +
           ": Invalid data found when processing input"},
      {bvtest::fixture("video_only.mkv"), true,
       "no audio stream in " + bvtest::fixture("video_only.mkv")},
      {bvtest::fixture("empty.wav"), false,
       "no audio data decoded from " + bvtest::fixture("empty.wav")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const Decoded r = decode_file(c.path);
    if (c.at_open) {
      EXPECT_FALSE(r.opened);
    } else {
      ASSERT_TRUE(r.opened) << r.err;
      EXPECT_FALSE(r.decoded);
    }
    EXPECT_EQ(r.err, c.want);
  }
}

// Opening into a record that is still open releases what it held first.
TEST(Decoder, OpeningAgainReleasesThePreviousInput) {
  Decoder d;
  ASSERT_TRUE(d.open(bvtest::fixture("s16.wav").c_str()).ok());
  float some[2 * 100];
  ASSERT_EQ(*d.read(some, 100), 100);
  ASSERT_TRUE(d.open(bvtest::fixture("video_audio.mkv").c_str()).ok());
  EXPECT_EQ(d.sample_rate(), 22050);
  // The new input is read from its start.
  Result<PcmBlock> all = d.read_all();
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_EQ(all->frames(), 22050);
  const Status again = d.open(bvtest::fixture("video_only.mkv").c_str());
  EXPECT_FALSE(again.ok());
  EXPECT_FALSE(d.is_open());
  EXPECT_EQ(d.sample_rate(), 0);
  d.close();
  d.close();
}

// Rates the meter and the encoders cannot take are refused when the file is
// opened (FFmpeg's loudness meter crashes at 1 or 2 Hz and cannot be set up
// far above the top rate); the bounds themselves open and decode.
TEST(Decoder, SampleRatesOutsideTheRangeAreRefusedAtOpen) {
  bvtest::TempDir dir;
  const struct {
    int rate;
    bool accepted;
  } cases[] = {{1, false},    {2, false},   {3, false},     {100, false},    {4000, false},
               {7999, false}, {8000, true}, {768000, true}, {768001, false}, {100000000, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string path = dir.file("r" + std::to_string(c.rate) + ".wav");
    bvtest::write_wav_s16(path, c.rate, 1, std::vector<int16_t>(2000, 1000));
    const Decoded r = decode_file(path);
    if (c.accepted) {
      ASSERT_TRUE(r.decoded) << r.err;
      EXPECT_EQ(r.sample_rate, c.rate);
      EXPECT_EQ(r.frames, 2000);
    } else {
      EXPECT_FALSE(r.opened);
      EXPECT_EQ(r.err, "unsupported sample rate " + std::to_string(c.rate) + " Hz in " + path +
                           " (accepted: 8000 to 768000 Hz)");
    }
  }
}

// Streams whose rate changes part-way, as joining two mp3 or ADTS files
// end to end makes them: the part at the other rate is resampled to the
// rate the stream opened at, so both parts keep their length and pitch
// (it used to be read at the wrong rate, a second of 44.1 kHz audio lasting
// two at 22.05 kHz, an octave low).
TEST(Decoder, RateChangingPartWayKeepsLengthAndPitch) {
  bvtest::TempDir dir;
  struct Case {
    const char *name, *first, *second;
  } cases[] = {
      {"joined.mp3", "-f lavfi -i sine=f=440:r=44100:d=1 -c:a libmp3lame -f mp3",
       "-f lavfi -i sine=f=440:r=22050:d=1 -ac 2 -c:a libmp3lame -f mp3"},
      {"joined.aac", "-f lavfi -i sine=f=440:r=48000:d=1 -c:a aac -f adts",
       "-f lavfi -i sine=f=440:r=24000:d=1 -c:a aac -f adts"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = dir.file("a"), b = dir.file("b"), path = dir.file(c.name);
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    ASSERT_EQ(bvtest::run(ff + c.first + " " + a + " && " + ff + c.second + " " + b + " && cat " +
                          a + " " + b + " > " + path),
              0);
    const Decoded r = decode_file(path);
    ASSERT_TRUE(r.decoded) << r.err;
    const double seconds = static_cast<double>(r.frames) / r.sample_rate;
    EXPECT_NEAR(seconds, 2.0, 0.15);
    // The tone's pitch, by its rising zero crossings, in each half.
    for (const double from : {0.2, 1.3}) {
      const int64_t i0 = static_cast<int64_t>(from * r.sample_rate);
      const int64_t i1 = i0 + r.sample_rate / 2;
      ASSERT_LE(i1 * r.channels, static_cast<int64_t>(r.samples.size()));
      int rising = 0;
      for (int64_t i = i0 + 1; i < i1; ++i)
        rising += r.samples[(i - 1) * r.channels] < 0 && r.samples[i * r.channels] >= 0;
      EXPECT_NEAR(rising * 2.0, 440.0, 6.0) << "from " << from << " s";
    }
  }
}

// Matroska states no length per stream, only the file's, which is that of
// its longest stream. An audio stream beside a longer one (a video, another
// audio stream) keeps that figure as its stated duration but marks it as
// not the audio's own, so that the decoded length is the one reported; an
// audio-only file, or one whose only other stream is an attached cover,
// keeps its stated length as the audio's.
TEST(Decoder, MatroskaAudioBesideALongerStreamIsNotGivenItsLength) {
  bvtest::TempDir dir;
  const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=1 ";
  const std::string video = dir.file("video.mkv"), alone = dir.file("alone.mka"),
                    cover = dir.file("cover.mka"), png = dir.file("c.png");
  ASSERT_EQ(bvtest::run(ff + "-f lavfi -i color=c=red:s=16x16:d=1 -frames:v 1 " + png), 0);
  ASSERT_EQ(bvtest::run(ff + tone + "-f lavfi -i color=c=black:s=32x32:r=5:d=3 -map 0:a -map 1:v " +
                        "-c:a pcm_s16le -c:v mpeg4 " + video),
            0);
  ASSERT_EQ(bvtest::run(ff + tone + "-c:a pcm_s16le " + alone), 0);
  ASSERT_EQ(bvtest::run(ff + tone + "-attach " + png +
                        " -metadata:s:t mimetype=image/png -c:a pcm_s16le " + cover),
            0);
  const struct {
    std::string path;
    double stated, decoded;
    bool estimated;
  } cases[] = {
      {video, 3.0, 1.0, true},
      {bvtest::fixture("two_audio.mkv"), 2.0, 0.5, true},
      {alone, 1.0, 1.0, false},
      {cover, 1.0, 1.0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Decoder d;
    ASSERT_TRUE(d.open(c.path.c_str()).ok());
    EXPECT_NEAR(d.duration(), c.stated, 0.01);
    EXPECT_EQ(d.duration_estimated(), c.estimated);
    ASSERT_TRUE(d.read_all().ok());
    EXPECT_FALSE(d.damaged());
    EXPECT_DOUBLE_EQ(d.decoded_duration(), c.decoded);
  }
}
