// The probe: its report, its failures, long recordings, and agreement with
// the ffmpeg tool's own measurement.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

extern "C" {
#include <libavformat/version.h>
}

#include "analysis/probe.h"
#include "support/debug_child.h"
#include "support/testutil.h"

using namespace bv;

namespace {

struct Report {
  bool ok = false;
  std::string err;
  double duration = 0, lufs = 0, tp = 0, nf = 0;
  int64_t rate = 0, channels = 0;
  std::string codec, format;
};

Report probe(const std::string &path) {
  Report r;
  Result<ProbeReport> f = probe_file(path.c_str());
  r.ok = f.ok();
  if (!f.ok()) {
    r.err = f.message();
    return r;
  }
  r.duration = f->duration_s;
  r.rate = f->sample_rate;
  r.channels = f->channels;
  r.lufs = f->loudness_lufs;
  r.tp = f->true_peak_db;
  r.nf = f->noisefloor_db;
  r.codec = f->codec;
  r.format = f->format;
  return r;
}

// The exported probe of the shared library, for the report text a host
// receives.
using ProbeFn = int (*)(const char *, const char **);

ProbeFn exported_probe() {
  static const ProbeFn fn = [] {
    void *lib = dlopen(BV_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    return lib ? reinterpret_cast<ProbeFn>(dlsym(lib, "brevane_probe")) : nullptr;
  }();
  return fn;
}

void ff(const std::string &args) {
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -hide_banner -loglevel error -y " + args), 0) << args;
}

} // namespace

TEST(Probe, ReportHasEightMembersInOrder) {
  const ProbeFn lib_probe = exported_probe();
  ASSERT_NE(lib_probe, nullptr);
  const char *out = nullptr;
  ASSERT_EQ(lib_probe(bvtest::fixture("s16.wav").c_str(), &out), 0);
  const std::string json = out;
  yyjson_doc *doc = yyjson_read(json.c_str(), json.size(), 0);
  ASSERT_NE(doc, nullptr) << json;
  yyjson_val *root = yyjson_doc_get_root(doc);
  std::vector<std::string> keys;
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  while (yyjson_val *key = yyjson_obj_iter_next(&it))
    keys.push_back(yyjson_get_str(key));
  const std::vector<std::string> want = {"duration_s",    "sample_rate",  "channels",
                                         "loudness_lufs", "true_peak_db", "noisefloor_db",
                                         "codec",         "format"};
  EXPECT_EQ(keys, want);
  // sample_rate and channels are integers, the figures reals.
  EXPECT_TRUE(yyjson_is_int(yyjson_obj_get(root, "sample_rate"))) << json;
  EXPECT_TRUE(yyjson_is_int(yyjson_obj_get(root, "channels"))) << json;
  EXPECT_TRUE(yyjson_is_real(yyjson_obj_get(root, "duration_s"))) << json;
  yyjson_doc_free(doc);

  Report r = probe(bvtest::fixture("s16.wav"));
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.rate, 44100);
  EXPECT_EQ(r.channels, 2);
  EXPECT_NEAR(r.duration, 1.0, 0.001);
  EXPECT_EQ(r.codec, "pcm_s16le");
  EXPECT_EQ(r.format, "wav");
  // The fixture is FFmpeg's default sine (amplitude 1/8) made stereo at -3 dB.
  EXPECT_NEAR(r.tp, 20 * std::log10(0.125 * M_SQRT1_2), 0.2);
  EXPECT_LT(r.lufs, -10);
  EXPECT_GT(r.lufs, -25);
  EXPECT_GT(r.nf, -900);
  EXPECT_LT(r.nf, r.tp + 0.5);
}

TEST(Probe, Failures) {
  bvtest::TempDir dir;
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir.path(), "not a regular file: " + dir.path()},
      {bvtest::fixture("video_only.mkv"),
       "no audio stream in " + bvtest::fixture("video_only.mkv")},
      {bvtest::fixture("not_media.wav"), "cannot open input " + bvtest::fixture("not_media.wav") +
                                             ": Invalid data found when processing input"},
      {bvtest::fixture("empty.wav"), "no audio data decoded from " + bvtest::fixture("empty.wav")},
  };
  for (const Case &c : cases) {
    bvtest::StderrCapture err;
    Report r = probe(c.path);
    const std::string text = err.text();
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
    // A measurement given up on is torn down inside its own capture: none
    // of its summary reaches standard error.
    EXPECT_EQ(text.find("Summary:"), std::string::npos) << c.path << ": " << text;
  }
}

// Five to eight channels are measured with FFmpeg's default layout for the
// count (5.1 here).
TEST(Probe, SurroundIsMeasured) {
  Report r = probe(bvtest::fixture("six.wav"));
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.channels, 6);
  EXPECT_GT(r.lufs, -70);
  EXPECT_LT(r.lufs, 0);
}

TEST(Probe, TenChannelsAreMeasuredAsOne) {
  Report r = probe(bvtest::fixture("ten.wav"));
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.channels, 1);
  EXPECT_GT(r.lufs, -900);
  EXPECT_EQ(r.rate, 8000);
}

TEST(Probe, DigitalSilenceReportsTheFloorOfMinus70) {
  bvtest::TempDir dir;
  const std::string path = dir.file("silence.wav");
  bvtest::write_wav_s16(path, 48000, 2, std::vector<int16_t>(2 * 48000 * 3, 0));
  Report r = probe(path);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.tp, -70);
  EXPECT_EQ(r.nf, -70);
  EXPECT_EQ(r.lufs, -70);
}

TEST(Probe, ThirtyMinuteRecordingIsMeasured) {
  BVTEST_RUN_IN_DEBUG_CHILD(true, false);
  // Half an hour of a 1 kHz sine at -20 dBFS, mono at 8 kHz: the frame log
  // of ebur128 alone would be well over a mebibyte.
  bvtest::TempDir dir;
  const std::string path = dir.file("long.wav");
  const int rate = 8000;
  std::vector<int16_t> v(static_cast<std::size_t>(rate) * 1800);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(std::lround(3276.7 * std::sin(2 * M_PI * 1000.0 * i / rate)));
  bvtest::write_wav_s16(path, rate, 1, v);
  v.clear();
  v.shrink_to_fit();
  // With the debug switch on, the measurement tells how much filter text it
  // captured ("logpos=N") and leaves the text in bv_debug_log.txt in the
  // current directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  bvtest::StderrCapture err;
  Report r = probe(path);
  const std::string text = err.text();
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_NEAR(r.duration, 1800, 0.01);
  EXPECT_NEAR(r.lufs, -23.0, 0.1);
  EXPECT_NEAR(r.tp, -20.0, 0.3);
  const std::size_t at = text.find("[BV] logpos=");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_LT(std::strtoull(text.c_str() + at + 12, nullptr, 10), 65536u) << text;
}

namespace {

// The ffmpeg tool's figures for a file: the last summary's I: and Peak:,
// the last "Noise floor dB".
struct ToolFigures {
  double lufs = NAN, tp = NAN, nf = NAN;
};

// The number after the first label in text, past blanks; NaN when absent.
double number_after(const std::string &text, const std::string &label) {
  const std::size_t p = text.find(label);
  if (p == std::string::npos)
    return NAN;
  std::size_t q = p + label.size();
  while (q < text.size() && (text[q] == ' ' || text[q] == '\t'))
    ++q;
  return std::strtod(text.c_str() + q, nullptr);
}

ToolFigures tool_figures(const std::string &path) {
  std::string out;
  bvtest::run("ffmpeg -nostdin -nostats -hide_banner -i '" + path +
                  "' -af ebur128=peak=true,astats=metadata=0 -f null - 2>&1",
              &out);
  ToolFigures f;
  const std::size_t s = out.rfind("Summary:");
  if (s == std::string::npos)
    return f;
  const std::string sum = out.substr(s);
  f.lufs = number_after(sum, "I:");
  f.tp = number_after(sum, "Peak:");
  const std::size_t n = out.rfind("Noise floor dB:");
  if (n != std::string::npos)
    f.nf = number_after(out.substr(n), "Noise floor dB:");
  return f;
}

int tool_libavformat_major() {
  std::string out;
  bvtest::run("ffmpeg -hide_banner -version", &out);
  const double major = number_after(out, "libavformat");
  return std::isnan(major) ? -1 : static_cast<int>(major);
}

} // namespace

TEST(Probe, AgreesWithTheFfmpegTool) {
  if (tool_libavformat_major() != LIBAVFORMAT_VERSION_MAJOR)
    GTEST_SKIP() << "the ffmpeg tool is another FFmpeg than the library's";
  bvtest::TempDir dir;
  const std::string pcm = " -c:a pcm_s16le ";
  const std::string alsa = "/usr/share/sounds/alsa/";
  struct Case {
    std::string name;
    std::string make; // ffmpeg arguments before the output file; empty: use name
  } cases[] = {
      {"sine_stereo_44k.wav", "-f lavfi -i sine=f=1000:r=44100:d=5 -af volume=0.8 -ac 2" + pcm},
      {"pink_mono_48k.wav", "-f lavfi -i anoisesrc=c=pink:r=48000:a=0.3:d=5:seed=7" + pcm},
      {"pink_quiet_mono_8k.wav", "-f lavfi -i anoisesrc=c=pink:r=8000:a=0.01:d=5:seed=3" + pcm},
      {"bursts_stereo_96k.wav",
       "-f lavfi -i \"aevalsrc=if(lt(mod(t\\,1)\\,0.3)\\,0.5*sin(2*PI*440*t)\\,0)|"
       "if(lt(mod(t\\,1)\\,0.3)\\,0.25*sin(2*PI*660*t)\\,0):s=96000:d=6\"" +
           pcm},
      {"silence_stereo_48k.wav", "-f lavfi -i anullsrc=r=48000:cl=stereo -t 3" + pcm},
      {"speech_joined_48k.wav", "-i " + alsa + "Front_Left.wav -i " + alsa + "Front_Right.wav -i " +
                                    alsa + "Rear_Left.wav -i " + alsa +
                                    "Rear_Right.wav -filter_complex concat=n=4:v=0:a=1" + pcm},
      {alsa + "Front_Center.wav", ""},
  };
  for (const Case &c : cases) {
    std::string path = c.name;
    if (!c.make.empty()) {
      path = dir.file(c.name);
      ff(c.make + " '" + path + "'");
    }
    const ToolFigures want = tool_figures(path);
    ASSERT_FALSE(std::isnan(want.lufs)) << path;
    Report r = probe(path);
    ASSERT_TRUE(r.ok) << path << ": " << r.err;
    EXPECT_NEAR(r.lufs, want.lufs, 0.05) << c.name;
    EXPECT_NEAR(r.tp, want.tp > -900 ? want.tp : -70, 0.05) << c.name;
    EXPECT_NEAR(r.nf, want.nf > -900 ? want.nf : -70, 0.05) << c.name;
  }
}

// Float audio louder than 0 LUFS is measured as loud as it is: as the same
// audio 40 dB down measures, 40 dB up. (The loudness meter's own summary
// stops at +10 LUFS, and counts a louder block at +10, which understates
// audio under +10 whose loud parts are over it.)
TEST(Probe, LoudFloatIsMeasuredAsLoudAsItIs) {
  bvtest::TempDir dir;
  const std::string src = dir.file("src.wav"), quiet = dir.file("quiet.wav"),
                    loud = dir.file("loud.wav");
  ff("-f lavfi -i anoisesrc=r=48000:d=6:c=pink:a=0.1:seed=3,tremolo=f=0.5:d=0.6 -c:a pcm_f32le " +
     src);
  for (double gain : {46.0, 57.0, 68.0}) { // about +8.5, +19.5, +30.5 LUFS
    char args[128];
    std::snprintf(args, sizeof args, " -af volume=%.0fdB -c:a pcm_f32le ", gain);
    ff("-i " + src + args + loud);
    std::snprintf(args, sizeof args, " -af volume=%.0fdB -c:a pcm_f32le ", gain - 40);
    ff("-i " + src + args + quiet);
    const Report down = probe(quiet), r = probe(loud);
    ASSERT_TRUE(down.ok && r.ok) << r.err;
    SCOPED_TRACE(gain);
    EXPECT_GT(r.lufs, 5);
    EXPECT_NEAR(r.lufs, down.lufs + 40, 0.05);
    EXPECT_NEAR(r.tp, down.tp + 40, 0.05);
  }
}

namespace {

// The report text the exported probe gives for a file, "" on failure.
std::string report_of(const std::string &path) {
  const ProbeFn lib_probe = exported_probe();
  const char *out = nullptr;
  if (!lib_probe || lib_probe(path.c_str(), &out) != 0 || !out)
    return "";
  return out;
}

// The member names of a report, in order.
std::vector<std::string> keys_of(const std::string &json) {
  std::vector<std::string> keys;
  yyjson_doc *doc = yyjson_read(json.c_str(), json.size(), 0);
  yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_doc_get_root(doc));
  while (yyjson_val *key = yyjson_obj_iter_next(&it))
    keys.push_back(yyjson_get_str(key));
  yyjson_doc_free(doc);
  return keys;
}

} // namespace

// Inputs whose tail is damaged probe the part that decodes: their report
// ends with "input_damaged": true and duration_s is the decoded length,
// not the length the container declared (an mp3's Info header states the
// whole 6 s). A clean file's report has no such member.
TEST(Probe, DamagedInputsReportTheirDecodedPart) {
  bvtest::TempDir dir;
  const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=6 -ac 2 ";
  // The seconds that decode from the first 55% of each file (the decoder's
  // tests hold them to within a frame of the complete packets).
  struct Case {
    const char *name, *codec;
    double lo, hi;
  } cases[] = {
      {"t.mp3", "-c:a libmp3lame -b:a 128k", 3.27, 3.33},
      {"t.wav", "-c:a pcm_s16le", 3.299, 3.301},
      {"t.m4a", "-c:a aac -b:a 96k -movflags +faststart", 3.1, 3.35},
      // 8 KiB of header padding, frames of 4608 samples.
      {"t.flac", "-c:a flac", 2.5, 3.35},
      // A vorbis header of some 4 KB and pages of 1 s.
      {"t.ogg", "-c:a libvorbis -q:a 3", 1.5, 3.35},
  };
  const std::vector<std::string> clean_keys = {"duration_s",    "sample_rate",  "channels",
                                               "loudness_lufs", "true_peak_db", "noisefloor_db",
                                               "codec",         "format"};
  std::vector<std::string> damaged_keys = clean_keys;
  damaged_keys.push_back("input_damaged");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = dir.file(c.name);
    ff(tone + c.codec + " " + whole);
    const std::string body = bvtest::read_file(whole);
    const std::string cut = dir.file(std::string("cut_") + c.name);
    ASSERT_EQ(
        bvtest::run("head -c " + std::to_string(body.size() * 55 / 100) + " " + whole + " >" + cut),
        0);
    const std::string clean = report_of(whole);
    EXPECT_EQ(keys_of(clean), clean_keys) << clean;
    const std::string json = report_of(cut);
    ASSERT_NE(json, "");
    EXPECT_EQ(keys_of(json), damaged_keys) << json;
    EXPECT_NE(json.find(",\"input_damaged\":true}"), std::string::npos) << json;
    Report r = probe(cut);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_GE(r.duration, c.lo);
    EXPECT_LE(r.duration, c.hi);
    EXPECT_EQ(r.rate, 44100);
    // The part that decoded is measured: the tone's level.
    EXPECT_NEAR(r.lufs, probe(whole).lufs, 0.5);
  }
}

// An mp3's duration is its decoded length: FFmpeg 5.1 states an mp3's
// length from its Info header as whole frames, the encoder's delay (1105
// samples) and padding included, which at 8 kHz (576-sample frames) made a
// 0.25 s file probe 0.43 s; FFmpeg 8 takes them off. Both now report the
// audio there is. A duration the container estimates from the bit rate (an
// ADTS AAC stream) is the decoded length as well.
TEST(Probe, Mp3AndEstimatedDurationsAreTheDecodedLength) {
  bvtest::TempDir dir;
  struct Case {
    const char *name, *make;
    double want, tol;
  } cases[] = {
      {"8k.mp3", "-f lavfi -i sine=r=8000:d=0.25 -c:a libmp3lame", 0.25, 1e-6},
      {"8k_3s.mp3", "-f lavfi -i sine=r=8000:d=3 -c:a libmp3lame", 3.0, 1e-6},
      {"44k.mp3", "-f lavfi -i sine=r=44100:d=1 -ac 2 -c:a libmp3lame", 1.0, 1e-6},
      // No Info header: the length is an estimate from the bit rate.
      {"vbr.mp3", "-f lavfi -i anoisesrc=r=48000:d=3:seed=1 -c:a libmp3lame -q:a 0 -write_xing 0",
       3.024, 0.001},
      // ADTS counts no length; the decoder gives whole 1024-sample frames.
      {"adts.aac", "-f lavfi -i sine=r=44100:d=3 -c:a aac -f adts", 3.0, 2048.0 / 44100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    ff(std::string(c.make) + " " + path);
    Report r = probe(path);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_NEAR(r.duration, c.want, c.tol);
    EXPECT_EQ(report_of(path).find("input_damaged"), std::string::npos);
  }
  Report fx = probe(bvtest::fixture("mp3.mp3"));
  ASSERT_TRUE(fx.ok) << fx.err;
  EXPECT_NEAR(fx.duration, 1.0, 1e-6);
}

// Beside other streams the container's duration is that of the longest:
// a video that runs on, the text track of an MP4's chapters (here one
// stated to end after 27 hours). The report gives the audio's own
// length.
TEST(Probe, DurationIsTheAudioStreamsBesideOtherStreams) {
  bvtest::TempDir dir;
  const std::string chapters = dir.file("chapters.txt");
  ASSERT_EQ(bvtest::run("printf ';FFMETADATA1\\n[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=0\\n"
                        "END=99999999\\ntitle=all\\n' > '" +
                        chapters + "'"),
            0);
  struct Case {
    const char *name;
    std::string make;
  } cases[] = {
      {"chapters.m4a",
       "-f lavfi -i sine=d=3 -i '" + chapters + "' -map 0 -map_chapters 1 -c:a aac"},
      {"video.mp4",
       "-f lavfi -i testsrc=d=10:s=32x32:r=5 -f lavfi -i sine=d=3 -c:v mpeg4 -c:a aac"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    ff(c.make + " " + path);
    Report r = probe(path);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_NEAR(r.duration, 3.0, 0.03);
  }
}

namespace {

// Records every progress report, and says stop at the stop_at-th one
// (counting from 1; 0 never stops).
struct Recorder : Progress {
  struct Seen {
    Stage stage;
    double fraction;
  };
  std::vector<Seen> seen;
  std::size_t stop_at = 0;
  bool update(const ProgressInfo &info) override {
    seen.push_back({info.stage, info.fraction});
    return seen.size() != stop_at;
  }
};

} // namespace

// Six seconds at 8 kHz: the decoding is reported at least once per second
// of audio with a share in proportion to the stated duration, the
// measurement last, at 1. A stop in either stage ends the call there with
// "cancelled".
TEST(Probe, ReportsProgressAndCancels) {
  bvtest::TempDir dir;
  const std::string path = dir.file("six_seconds.wav");
  const int rate = 8000, seconds = 6;
  std::vector<int16_t> v(static_cast<std::size_t>(rate) * seconds);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
  bvtest::write_wav_s16(path, rate, 1, v);

  Recorder all;
  Result<ProbeReport> r = probe_file(path.c_str(), &all);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_NEAR(r->duration_s, seconds, 0.001);
  std::vector<double> decode;
  for (const Recorder::Seen &s : all.seen)
    if (s.stage == Stage::Decode)
      decode.push_back(s.fraction);
  // The first report is the start (share 0), then one per second or more.
  ASSERT_GE(decode.size(), static_cast<std::size_t>(seconds) + 1);
  EXPECT_EQ(decode.front(), 0);
  // Equal blocks of the stated duration: equal steps of the share, but for
  // a last partial block's smaller one.
  const double step = decode[1] - decode[0];
  for (std::size_t i = 1; i < decode.size(); ++i) {
    const double d = decode[i] - decode[i - 1];
    if (i + 1 < decode.size())
      EXPECT_NEAR(d, step, 0.01 * step) << i;
    else
      EXPECT_LE(d, step * 1.01) << i;
    EXPECT_GT(d, 0) << i;
  }
  EXPECT_GT(decode.back(), 0.5);
  EXPECT_LT(decode.back(), 1);
  ASSERT_EQ(all.seen.back().stage, Stage::Measure);
  EXPECT_EQ(all.seen.back().fraction, 1);
  EXPECT_EQ(all.seen[decode.size()].stage, Stage::Measure) << "stages interleaved";

  // Stops at the start, part-way through the decoding, and in the
  // measurement: nothing is reported after the stop.
  for (std::size_t stop : {std::size_t{1}, std::size_t{4}, decode.size() + 1}) {
    Recorder stopper;
    stopper.stop_at = stop;
    Result<ProbeReport> c = probe_file(path.c_str(), &stopper);
    ASSERT_FALSE(c.ok()) << stop;
    EXPECT_EQ(c.error().kind, ErrorKind::Cancelled) << stop;
    EXPECT_EQ(c.message(), "cancelled") << stop;
    EXPECT_EQ(stopper.seen.size(), stop);
  }
}

// The probe on the calling thread alone (as a probe of many files at once
// runs each file) reports exactly what the measurement split over threads
// reports: mono, stereo with a quiet channel beside a loud one, 5.1, lossy
// and lossless, 8-bit and float, digital silence and a file shorter than
// the noise statistics' window.
TEST(Probe, OneThreadReportsWhatTheThreadedProbeReports) {
  bvtest::TempDir dir;
  std::vector<std::string> paths;
  for (const char *name : {"s16.wav", "u8.wav", "float.wav", "flac.flac", "mp3.mp3", "m4a.m4a",
                           "vorbis.ogg", "six.wav"})
    paths.push_back(bvtest::fixture(name));
  // Noise in the left channel, a tone 30 dB below it in the right: the two
  // channels' figures differ, so the loudest peak and the highest floor
  // must be taken from the right one.
  const int rate = 44100;
  std::vector<int16_t> uneven(static_cast<std::size_t>(rate) * 2 * 4);
  uint32_t seed = 12345;
  for (std::size_t i = 0; i < uneven.size() / 2; ++i) {
    seed = seed * 1664525u + 1013904223u;
    uneven[2 * i] = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768) / 4;
    uneven[2 * i + 1] =
        static_cast<int16_t>(300 * std::sin(2 * M_PI * 997.0 * static_cast<double>(i) / rate));
  }
  paths.push_back(dir.file("uneven.wav"));
  bvtest::write_wav_s16(paths.back(), rate, 2, uneven);
  std::vector<int16_t> mono(static_cast<std::size_t>(rate) * 3);
  for (std::size_t i = 0; i < mono.size(); ++i)
    mono[i] =
        static_cast<int16_t>(9000 * std::sin(2 * M_PI * 180.0 * static_cast<double>(i) / rate) *
                             (i < mono.size() / 2 ? 1.0 : 0.1));
  paths.push_back(dir.file("mono.wav"));
  bvtest::write_wav_s16(paths.back(), rate, 1, mono);
  paths.push_back(dir.file("silence.wav"));
  bvtest::write_wav_s16(paths.back(), 48000, 2, std::vector<int16_t>(2 * 48000 * 2, 0));
  paths.push_back(dir.file("short.wav"));
  bvtest::write_wav_s16(paths.back(), 48000, 2,
                        std::vector<int16_t>(uneven.begin(), uneven.begin() + 2 * 4800));

  // Bit for bit, so that minus infinity and NaN compare too.
  auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    Result<ProbeReport> alone = probe_file(path.c_str(), nullptr, 1);
    ASSERT_TRUE(alone.ok()) << alone.message();
    for (int threads : {2, kProbeThreads}) {
      SCOPED_TRACE(threads);
      Result<ProbeReport> split = probe_file(path.c_str(), nullptr, threads);
      ASSERT_TRUE(split.ok()) << split.message();
      EXPECT_TRUE(same(alone->loudness_lufs, split->loudness_lufs))
          << alone->loudness_lufs << " " << split->loudness_lufs;
      EXPECT_TRUE(same(alone->true_peak_db, split->true_peak_db))
          << alone->true_peak_db << " " << split->true_peak_db;
      EXPECT_TRUE(same(alone->noisefloor_db, split->noisefloor_db))
          << alone->noisefloor_db << " " << split->noisefloor_db;
      EXPECT_TRUE(same(alone->duration_s, split->duration_s));
      EXPECT_EQ(alone->channels, split->channels);
      EXPECT_EQ(alone->codec, split->codec);
    }
  }
}
