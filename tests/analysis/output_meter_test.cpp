// The output meter: the figures of the encoded stream, measured while it is
// written, are bit for bit those of decoding and measuring the written file
// (for every format it declares exact, at several rates and layouts,
// lengths that are not whole codec frames, under one frame and too short
// to gate); a format it does not measure and a write that fails give "not
// available", and every way out joins its thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/measure.h"
#include "analysis/output_meter.h"
#include "media/decoder.h"
#include "media/writer.h"
#include "support/testutil.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

using namespace bv;

namespace {

// The blocks the call's passes use (half a second, within 1024..16384).
int64_t blocks_of(int rate) { return std::clamp<int64_t>(rate / 2, 1024, 16384); }

// Decodes and measures a file as the enhance call measures its output:
// the input decoder, a meter started with the file's rate, channels and
// layout, blocks of blocks_of(rate) frames.
OutputFigures measure_written(const std::string &path, int threads) {
  OutputFigures out;
  out.available = true;
  Decoder dec;
  if (!dec.open(path.c_str()).ok())
    return out;
  const int64_t block = blocks_of(dec.sample_rate());
  std::vector<float> buf(static_cast<std::size_t>(block * dec.channels()));
  Meter meter;
  if (!meter.start(dec.sample_rate(), dec.channels(), threads, dec.channel_mask()).ok())
    return out;
  for (;;) {
    Result<int64_t> got = dec.read(buf.data(), block);
    if (!got.ok())
      return out;
    if (*got == 0)
      break;
    if (!meter.push(buf.data(), *got).ok())
      return out;
    out.frames += *got;
  }
  dec.close();
  Result<Measurement> m = meter.finish();
  if (m.ok() && m->found && !(m->stats.integrated < -900)) {
    out.stats = m->stats;
    out.measured = true;
  }
  return out;
}

// Tones per channel whose level swells and falls (so the loudness range is
// not zero), with a little deterministic noise, on the 16-bit grid.
std::vector<float> make_signal(int64_t frames, int rate, int channels) {
  std::vector<float> s(static_cast<std::size_t>(frames * channels));
  uint32_t seed = 2024;
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double level = 0.15 + 0.6 * (0.5 + 0.5 * std::sin(2.0 * M_PI * t / 2.5));
    for (int k = 0; k < channels; ++k) {
      seed = seed * 1664525u + 1013904223u;
      const double hz = k == 3 ? 70.0 : 330.0 + 170.0 * k;
      const double v =
          20000.0 * level * std::sin(2.0 * M_PI * hz * t) + static_cast<double>(seed >> 26) - 32.0;
      s[static_cast<std::size_t>(i * channels + k)] = static_cast<float>(std::lround(v) / 32768.0);
    }
  }
  return s;
}

uint64_t layout_of(int channels) {
  return channels == 6 ? AV_CH_LAYOUT_5POINT1_BACK : channels == 2 ? AV_CH_LAYOUT_STEREO : 0;
}

struct Case {
  const char *ext;
  int rate;
  int channels;
  int64_t frames; // 0: 0.3 s
  int threads;
};

std::string name_of(const Case &c) {
  return std::string(c.ext) + " " + std::to_string(c.rate) + " Hz " + std::to_string(c.channels) +
         " ch " + std::to_string(c.frames) + " frames, " + std::to_string(c.threads) + " threads";
}

// Writes the case's signal through a writer tapped by an output meter;
// returns the meter's figures and leaves the file at *written.
OutputFigures write_tapped(const Case &c, const std::string &path, std::string *written,
                           int64_t frames) {
  const std::vector<float> s = make_signal(frames, c.rate, c.channels);
  OutputMeter om;
  Writer w;
  EXPECT_TRUE(
      w.open(path.c_str(), c.rate, c.channels, WriteExtras{nullptr, layout_of(c.channels)}).ok());
  om.start(w, c.threads, blocks_of);
  w.set_packet_tap(&om);
  // In uneven pieces, as the chain hands them over.
  for (int64_t at = 0; at < frames;) {
    const int64_t n = std::min<int64_t>(frames - at, 3001 + at % 777);
    EXPECT_TRUE(w.write(s.data() + at * c.channels, n).ok());
    at += n;
  }
  EXPECT_TRUE(w.close().ok());
  const OutputFigures got = om.finish();
  const OutputFigures again = om.finish();
  EXPECT_EQ(again.available, got.available);
  EXPECT_EQ(again.frames, got.frames);
  EXPECT_TRUE(w.commit().ok());
  *written = w.written_path();
  return got;
}

} // namespace

TEST(OutputMeter, FiguresEqualMeasuringTheWrittenFile) {
  // Every format, at rates the encoder takes and ones it resamples (mp3
  // and AAC at 96 kHz and 37.8 kHz, Opus at 44.1 and 22.05 kHz), mono,
  // stereo and 5.1 where the format holds it; lengths of several seconds
  // (a loudness range), not whole codec frames, whole AAC frames, under
  // one frame, and 0.3 s (too short to gate).
  const Case cases[] = {
      {"wav", 8000, 1, 0, 2},       {"wav", 44100, 2, 123457, 4}, {"wav", 96000, 2, 20001, 2},
      {"wav", 48000, 6, 0, 4},      {"flac", 22050, 1, 77777, 2}, {"flac", 44100, 2, 300001, 4},
      {"flac", 96000, 6, 0, 2},     {"flac", 44100, 2, 500, 1},   {"m4a", 44100, 2, 264601, 4},
      {"m4a", 48000, 1, 0, 2},      {"m4a", 22050, 2, 500, 4},    {"m4a", 96000, 6, 30001, 2},
      {"m4a", 8000, 1, 40960, 4},   {"m4a", 37800, 2, 50003, 1},  {"mp4", 44100, 2, 90001, 2},
      {"mp3", 44100, 2, 264605, 4}, {"mp3", 8000, 1, 0, 2},       {"mp3", 22050, 2, 500, 4},
      {"mp3", 48000, 1, 30001, 2},  {"mp3", 96000, 2, 100003, 4}, {"opus", 48000, 2, 288001, 4},
      {"opus", 44100, 1, 0, 2},     {"opus", 16000, 1, 500, 4},   {"opus", 48000, 6, 30001, 2},
      {"opus", 22050, 2, 77777, 1}, {"opus", 8000, 2, 7777, 4},   {"ogg", 44100, 2, 90001, 2},
      {"ogg", 22050, 1, 500, 4},    {"ogg", 48000, 6, 0, 2},
  };
  bvtest::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(name_of(c));
    const int64_t frames = c.frames > 0 ? c.frames : c.rate * 3 / 10;
    std::string written;
    const OutputFigures got =
        write_tapped(c, dir.file(std::string("out.") + c.ext), &written, frames);
    if (!output_meter_exact(c.ext)) {
      EXPECT_FALSE(got.available);
      continue;
    }
    ASSERT_TRUE(got.available);
    const OutputFigures want = measure_written(written, c.threads);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(got.measured, want.measured);
    EXPECT_EQ(got.stats.integrated, want.stats.integrated);
    EXPECT_EQ(got.stats.true_peak, want.stats.true_peak);
    EXPECT_EQ(got.stats.lra, want.stats.lra);
    // Long enough to gate, the figures are there.
    if (frames >= c.rate) {
      EXPECT_TRUE(got.measured);
    }
  }
}

TEST(OutputMeter, ExactFormats) {
  for (const char *f : {"wav", "flac", "m4a", "mp4", "mp3", "opus"})
    EXPECT_TRUE(output_meter_exact(f)) << f;
  for (const char *f : {"ogg", "aac", "", "WAV"})
    EXPECT_FALSE(output_meter_exact(f)) << f;
  EXPECT_FALSE(output_meter_exact(nullptr));
}

namespace {

int64_t g_fail_index = -1;
WriterStep g_fail_step = WriterStep::WritePacket;
bool fail_at(WriterStep step, int64_t index) {
  return step == g_fail_step && index == g_fail_index;
}

struct InjectFaults {
  HookScope scope{MediaHooks{.writer_fault = fail_at}};
  InjectFaults(WriterStep step, int64_t index) {
    g_fail_step = step;
    g_fail_index = index;
  }
};

} // namespace

TEST(OutputMeter, WriteFailingPartWayIsNotAvailable) {
  // A packet refused early and late, and a refused drain: the stream never
  // ends, so the meter's thread stops without figures, at finish() or, when
  // finish() is not called, in the destructor.
  struct Fault {
    WriterStep step;
    int64_t index;
    bool call_finish;
  };
  const Fault faults[] = {{WriterStep::WritePacket, 2, true},
                          {WriterStep::WritePacket, 40, true},
                          {WriterStep::Drain, 0, true},
                          {WriterStep::WritePacket, 5, false}};
  bvtest::TempDir dir;
  const std::vector<float> s = make_signal(96000, 48000, 2);
  for (const Fault &f : faults) {
    SCOPED_TRACE(static_cast<int>(f.step) * 1000 + f.index);
    InjectFaults inject(f.step, f.index);
    OutputMeter om;
    Writer w;
    ASSERT_TRUE(w.open(dir.file("out.m4a").c_str(), 48000, 2).ok());
    om.start(w, 2, blocks_of);
    w.set_packet_tap(&om);
    Status st = w.write(s.data(), 96000);
    if (st.ok())
      st = w.close();
    EXPECT_FALSE(st.ok());
    if (f.call_finish) {
      EXPECT_FALSE(om.finish().available);
    }
  }
}

TEST(OutputMeter, IdleMeterIsNotAvailable) {
  // Started on a writer that is not open, or never started: the tap
  // ignores packets and reports not available.
  bvtest::TempDir dir;
  {
    OutputMeter om;
    Writer closed;
    om.start(closed, 2, blocks_of);
    EXPECT_FALSE(om.finish().available);
  }
  OutputMeter om;
  Writer w;
  ASSERT_TRUE(w.open(dir.file("out.wav").c_str(), 8000, 1).ok());
  w.set_packet_tap(&om);
  const std::vector<float> s = make_signal(8000, 8000, 1);
  ASSERT_TRUE(w.write(s.data(), 8000).ok());
  ASSERT_TRUE(w.finish().ok());
  EXPECT_FALSE(om.finish().available);
}
