// The delivered audio keeps what the source had: overs above full scale
// survive until the output's own conversion, which counts what it clips;
// wav and flac outputs keep the source's resolution (or the one asked for),
// and a reduction to 16 bits is dithered.
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/file_meter.h"
#include "analysis/probe.h"
#include "enhance/driver.h"
#include "media/decoder.h"
#include "support/testutil.h"

using namespace bv;

namespace {

const char *kFf = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

Result<EnhanceReport> enhance(const std::string &in, const std::string &out, const char *doc) {
  EnhanceOptions opts;
  EXPECT_TRUE(parse_options(doc, &opts).ok());
  return enhance_file(in.c_str(), out.c_str(), opts);
}

struct ReadBack {
  std::string codec;
  int bits = 0;
  bool is_float = false;
  std::vector<float> samples;
};

ReadBack read_back(const std::string &path) {
  ReadBack r;
  Decoder d;
  EXPECT_TRUE(d.open(path.c_str()).ok()) << path;
  r.codec = d.codec_name();
  r.bits = d.bits();
  r.is_float = d.float_samples();
  Result<PcmBlock> all = d.read_all();
  EXPECT_TRUE(all.ok());
  if (all.ok())
    r.samples.assign(all->data(), all->data() + all->frames() * all->channels());
  d.close();
  return r;
}

// The level of a mono sine of frequency hz in the samples, in dBFS (its
// amplitude, from its projection on the frequency).
double sine_level_db(const std::vector<float> &x, int rate, double hz) {
  std::complex<double> acc = 0;
  for (std::size_t n = 0; n < x.size(); ++n)
    acc += static_cast<double>(x[n]) *
           std::polar(1.0, -2.0 * M_PI * hz * static_cast<double>(n) / rate);
  return 20.0 * std::log10(2.0 * std::abs(acc) / static_cast<double>(x.size()));
}

} // namespace

// A float wav with one-sample spikes at +3.5 dBFS (1.5) on a swelling tone:
// probe sees them, a gain of -12 dB keeps them 12 dB lower, not cut at full
// scale first; written as 16-bit without a gain, the clipped ones are
// counted, and as float they come through whole.
TEST(Fidelity, OversSurviveUntilTheOutputsOwnConversion) {
  bvtest::TempDir dir;
  const std::string hot = dir.file("hot.wav");
  ASSERT_EQ(bvtest::run(
                std::string(kFf) +
                "-f lavfi -i \"aevalsrc='if(eq(mod(n\\,48000)\\,24000)\\,1.5\\,"
                "0.25*(0.6+0.4*sin(2*PI*0.3*t))*sin(2*PI*440*t))':s=48000:d=10\" -c:a pcm_f32le " +
                hot),
            0);
  Result<ProbeReport> p = probe_file(hot.c_str());
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_GT(p->true_peak_db, 3.4);

  const std::string doc = "{\"target_lufs\":" + std::to_string(p->loudness_lufs - 12.0) + "}";
  Result<EnhanceReport> r = enhance(hot, dir.file("down.wav"), doc.c_str());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->loudnorm_mode, "linear");
  EXPECT_NEAR(r->after_peak, p->true_peak_db - 12.0, 0.2);
  EXPECT_EQ(r->clipped_samples, 0);

  struct Case {
    const char *doc;
    int64_t clipped; // spikes over full scale: one sample every second
    bool overs_read_back;
  };
  const Case cases[] = {
      {"{\"loudnorm\":false,\"bit_depth\":16}", 10, false},
      {"{\"loudnorm\":false,\"bit_depth\":24}", 10, false},
      {"{\"loudnorm\":false}", 0, true}, // float wav, as the source
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string out = dir.file("flat.wav");
    Result<EnhanceReport> f = enhance(hot, out, c.doc);
    ASSERT_TRUE(f.ok()) << f.message();
    EXPECT_EQ(f->clipped_samples, c.clipped);
    const ReadBack back = read_back(out);
    float top = 0;
    for (float v : back.samples)
      top = std::max(top, v);
    if (c.overs_read_back)
      EXPECT_NEAR(top, 1.5f, 1e-5);
    else
      EXPECT_LE(top, 1.0f);
  }
}

// The output's samples, by source and choice; lossy outputs are coded from
// floats whatever the source.
TEST(Fidelity, LosslessOutputsKeepTheSourcesResolution) {
  bvtest::TempDir dir;
  struct Source {
    const char *name, *codec;
  };
  const Source sources[] = {{"s16.wav", "pcm_s16le"},
                            {"s24.wav", "pcm_s24le"},
                            {"s32.wav", "pcm_s32le"},
                            {"f32.wav", "pcm_f32le"},
                            {"s24.flac", "flac -sample_fmt s32"}};
  for (const Source &s : sources)
    ASSERT_EQ(bvtest::run(std::string(kFf) +
                          "-f lavfi -i sine=frequency=330:sample_rate=44100:duration=2 -c:a " +
                          s.codec +
                          (std::string(s.name) == "s24.flac" ? " -bits_per_raw_sample 24 " : " ") +
                          dir.file(s.name)),
              0)
        << s.name;
  struct Case {
    const char *in, *out, *doc;
    const char *codec; // read back; "" for a refusal
    int bits;
    bool is_float;
  };
  const Case cases[] = {
      {"s16.wav", "o.wav", "{}", "pcm_s16le", 16, false},
      {"s16.wav", "o.flac", "{}", "flac", 16, false},
      {"s24.wav", "o.wav", "{}", "pcm_s24le", 24, false},
      {"s24.wav", "o.flac", "{}", "flac", 24, false},
      {"s32.wav", "o.wav", "{}", "pcm_s24le", 24, false},
      {"f32.wav", "o.wav", "{}", "pcm_f32le", 32, true},
      {"f32.wav", "o.flac", "{}", "flac", 24, false},
      {"s24.flac", "o.wav", "{}", "pcm_s24le", 24, false},
      {"s24.flac", "o.m4a", "{}", "aac", 16, false},
      {"s24.wav", "o.wav", "{\"bit_depth\":16}", "pcm_s16le", 16, false},
      {"s16.wav", "o.flac", "{\"bit_depth\":24}", "flac", 24, false},
      {"s24.wav", "o.wav", "{\"bit_depth\":32}", "pcm_f32le", 32, true},
      {"s24.wav", "o.flac", "{\"bit_depth\":32}", "", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out + " " + c.doc);
    const std::string out = dir.file(c.out);
    Result<EnhanceReport> r = enhance(dir.file(c.in), out, c.doc);
    if (!*c.codec) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
      EXPECT_NE(r.message().find("bit_depth 32"), std::string::npos) << r.message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    const ReadBack back = read_back(out);
    EXPECT_EQ(back.codec, c.codec);
    EXPECT_EQ(back.bits, c.bits);
    EXPECT_EQ(back.is_float, c.is_float);
  }
}

// A sine at -100 dBFS keeps its level through a 24-bit flac; reduced to 16
// bits (a third of a step) it survives under dither, and without dither it
// rounds away to silence.
TEST(Fidelity, QuietDetailKeptAt24BitsAndDitheredAt16) {
  bvtest::TempDir dir;
  const std::string in = dir.file("quiet.wav");
  ASSERT_EQ(bvtest::run(std::string(kFf) +
                        "-f lavfi -i \"aevalsrc='1e-5*sin(2*PI*1000*t)':s=48000:d=2\" "
                        "-c:a pcm_s24le " +
                        in),
            0);
  struct Case {
    const char *out, *doc;
    double level_db, tolerance_db; // the sine read back; NAN: silent
  };
  const Case cases[] = {
      {"q.flac", "{\"loudnorm\":false}", -100.0, 0.1},
      {"q.wav", "{\"loudnorm\":false,\"bit_depth\":16}", -100.0, 1.0},
      {"n.wav", "{\"loudnorm\":false,\"bit_depth\":16,\"dither\":false}", NAN, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string out = dir.file(c.out);
    Result<EnhanceReport> r = enhance(in, out, c.doc);
    ASSERT_TRUE(r.ok()) << r.message();
    const ReadBack back = read_back(out);
    ASSERT_EQ(back.samples.size(), 96000u);
    int64_t nonzero = 0;
    for (float v : back.samples)
      nonzero += v != 0.0f;
    if (std::isnan(c.level_db)) {
      EXPECT_EQ(nonzero, 0);
      continue;
    }
    // Dither of two steps' width leaves a quarter of the samples off zero.
    EXPECT_GT(nonzero, 9600);
    EXPECT_NEAR(sine_level_db(back.samples, 48000, 1000.0), c.level_db, c.tolerance_db);
  }
}
