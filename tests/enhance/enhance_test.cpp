// The enhance operation end to end: stages applied, report, outputs, the
// test hook, failures that leave nothing behind, and the loudness it lands.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "analysis/file_meter.h"
#include "analysis/measure.h"
#include "enhance/driver.h"
#include "enhance/stages.h"
#include "media/decoder.h"
#include "media/writer.h"
#include "options/options.h"
#include "support/testutil.h"

using bvtest::TempDir;

namespace {

// An enhance call as the library's entry makes it: the options document
// parsed, then the operation.
bv::Result<bv::EnhanceReport> enhance(const std::string &in, const std::string &out,
                                      const char *options) {
  bv::EnhanceOptions opts;
  if (bv::Status parsed = bv::parse_options(options, &opts); !parsed.ok())
    return parsed.error();
  return bv::enhance_file(in.c_str(), out.c_str(), opts);
}

// The exported enhance function and error text of the shared library, for
// the report text a host receives.
struct Exports {
  int (*enhance)(const char *, const char *, const char *, const char **) = nullptr;
  const char *(*last_error)() = nullptr;
};

const Exports &exports() {
  static const Exports e = [] {
    Exports x;
    void *lib = dlopen(BV_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    if (lib) {
      x.enhance = reinterpret_cast<decltype(x.enhance)>(dlsym(lib, "brevane_enhance"));
      x.last_error = reinterpret_cast<decltype(x.last_error)>(dlsym(lib, "brevane_last_error"));
    }
    return x;
  }();
  return e;
}

struct Report {
  yyjson_doc *doc = nullptr;
  explicit Report(const char *text) { doc = yyjson_read(text, std::strlen(text), 0); }
  ~Report() { yyjson_doc_free(doc); }
  yyjson_val *root() const { return yyjson_doc_get_root(doc); }
  yyjson_val *get(const char *k) const { return yyjson_obj_get(root(), k); }
  double num(const char *k) const { return yyjson_get_real(get(k)); }
};

std::string applied_of(const Report &r) {
  std::string s;
  yyjson_val *arr = r.get("applied");
  yyjson_arr_iter it = yyjson_arr_iter_with(arr);
  while (yyjson_val *v = yyjson_arr_iter_next(&it))
    s += std::string(yyjson_get_str(v)) + ";";
  return s;
}

// Speech: the eight alsa prompts joined with short pauses (about 14 s).
std::string make_speech(const TempDir &dir) {
  std::string out = dir.file("speech.wav");
  std::string cmd = "ffmpeg -nostdin -loglevel error -y";
  const char *names[] = {"Front_Center", "Front_Left", "Front_Right", "Rear_Center",
                         "Rear_Left",    "Rear_Right", "Side_Left",   "Side_Right"};
  for (const char *n : names)
    cmd += std::string(" -i /usr/share/sounds/alsa/") + n + ".wav";
  cmd += " -filter_complex \"";
  char piece[64];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(piece, sizeof piece, "[%d:a]apad=pad_dur=0.3[p%d];", i, i);
    cmd += piece;
  }
  for (int i = 0; i < 8; ++i) {
    std::snprintf(piece, sizeof piece, "[p%d]", i);
    cmd += piece;
  }
  cmd += "concat=n=8:v=0:a=1\" -c:a pcm_s16le " + out;
  EXPECT_EQ(bvtest::run(cmd), 0);
  return out;
}

// Music-like material: a stereo chord with a slow pulse and a little noise,
// 12 s at 44.1 kHz.
std::string make_music(const TempDir &dir) {
  std::string out = dir.file("music.wav");
  std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"aevalsrc="
      "'(0.2*sin(2*PI*220*t)+0.15*sin(2*PI*277.2*t)+0.12*sin(2*PI*329.6*t))*(0.6+0.4*sin(2*PI*2*t))"
      "'"
      "|'(0.2*sin(2*PI*220.5*t)+0.15*sin(2*PI*330*t)+0.1*sin(2*PI*440*t))*(0.6+0.4*cos(2*PI*2*t))'"
      ":s=44100:d=12\" -f lavfi -i \"anoisesrc=c=pink:a=0.01:r=44100:seed=3:d=12\" "
      "-filter_complex \"[1:a]pan=stereo|c0=c0|c1=c0[n];[0:a][n]amix=inputs=2:normalize=0\" "
      "-c:a pcm_s16le " +
      out;
  EXPECT_EQ(bvtest::run(cmd), 0);
  return out;
}

// The figures of an outcome, for failure messages.
std::string figures(const bv::EnhanceReport &r) {
  char text[160];
  std::snprintf(text, sizeof text, "before %.2f LUFS %.2f dBTP, after %.2f LUFS %.2f dBTP",
                r.before_lufs, r.before_peak, r.after_lufs, r.after_peak);
  return text;
}

double probe_duration(const std::string &path) {
  std::string out;
  bvtest::run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'", &out);
  return std::atof(out.c_str());
}

} // namespace

// The report a host receives through the exported function: the stages
// applied, in order, and the members in order with every number real.
TEST(Enhance, AppliedListAndReportMembers) {
  const Exports &lib = exports();
  ASSERT_TRUE(lib.enhance && lib.last_error);
  TempDir dir;
  const std::string in = bvtest::fixture("s16.wav");
  // The one-second tone is too short for loudnorm's dynamic mode, which its
  // loudness range of 0 would send it to: it gets one gain.
  struct {
    const char *options;
    const char *applied;
    const char *mode;
  } cases[] = {
      {nullptr, "loudnorm;", "gain"},
      {"{\"loudnorm\":false}", "", "skipped"},
      {"{\"denoise\":9,\"repair_clicks\":true,\"eq\":\"podcast\",\"normalize_peak\":true}",
       "denoise;loudnorm;repair_clicks;eq_podcast;normalize_peak;", "gain"},
      {"{\"loudnorm\":false,\"eq\":\"music\",\"denoise\":3}", "denoise;eq_music;", "skipped"},
  };
  for (const auto &c : cases) {
    const std::string out = dir.file("out.wav");
    const char *json = nullptr;
    ASSERT_EQ(lib.enhance(in.c_str(), out.c_str(), c.options, &json), 0) << lib.last_error();
    Report r(json);
    ASSERT_TRUE(r.doc) << json;
    EXPECT_EQ(applied_of(r), c.applied) << (c.options ? c.options : "defaults");
    // Members in order, all numbers real; the loudness members last, the
    // note only when the pass was not linear (none of these is).
    const char *keys[] = {"output",        "before_lufs",   "after_lufs", "before_peak",
                          "after_peak",    "size_mb",       "duration_s", "applied",
                          "loudnorm_mode", "loudnorm_note", "lra_before", "lra_after"};
    yyjson_obj_iter it = yyjson_obj_iter_with(r.root());
    for (const char *k : keys) {
      yyjson_val *key = yyjson_obj_iter_next(&it);
      ASSERT_TRUE(key);
      EXPECT_STREQ(yyjson_get_str(key), k);
      yyjson_val *v = yyjson_obj_iter_get_val(key);
      if (std::strcmp(k, "output") == 0) {
        EXPECT_EQ(std::string(yyjson_get_str(v)), out);
      } else if (std::strcmp(k, "applied") == 0) {
        EXPECT_TRUE(yyjson_is_arr(v));
      } else if (std::strcmp(k, "loudnorm_mode") == 0) {
        EXPECT_STREQ(yyjson_get_str(v), c.mode);
      } else if (std::strcmp(k, "loudnorm_note") == 0) {
        EXPECT_TRUE(yyjson_is_str(v) && yyjson_get_len(v) > 0);
      } else {
        EXPECT_TRUE(yyjson_is_real(v)) << k;
      }
    }
    EXPECT_EQ(yyjson_obj_iter_next(&it), nullptr);
    const double size = static_cast<double>(bvtest::read_file(out).size());
    EXPECT_DOUBLE_EQ(r.num("size_mb"), size / 1048576.0);
    EXPECT_NEAR(r.num("duration_s"), 1.0, 1e-6);
  }
}

TEST(Enhance, UnchangedAudioWhenNothingApplies) {
  TempDir dir;
  const std::string in = bvtest::fixture("s16.wav"), out = dir.file("copy.wav");
  bv::Result<bv::EnhanceReport> r = enhance(in, out, "{\"loudnorm\":false}");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_DOUBLE_EQ(r->before_lufs, r->after_lufs);
  EXPECT_DOUBLE_EQ(r->before_peak, r->after_peak);
  EXPECT_TRUE(r->applied.empty());
  EXPECT_DOUBLE_EQ(r->size_mb, static_cast<double>(bvtest::read_file(out).size()) / 1048576.0);
  // Same samples: the data chunks of input and output are identical.
  const std::string a = bvtest::read_file(in), b = bvtest::read_file(out);
  EXPECT_EQ(a.substr(a.size() - 176400), b.substr(b.size() - 176400));
}

// Without normalization after it (loudnorm off, or an input under 0.4 s
// that it cannot measure), the peak gain puts the true peak of the written
// file at its ceiling (-0.1 dBTP, or true_peak), also where the pieces
// ahead of it in the chain raise the peak (an EQ preset on speech, click
// repair or noise reduction on a square wave): nothing clips.
TEST(Enhance, PeakGainLandsOnTheCeilingAfterThePiecesAheadOfIt) {
  TempDir dir;
  const std::string speech = dir.file("speech.wav"), square = dir.file("square.wav");
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -i "
                        "/usr/share/sounds/alsa/Front_Center.wav -c:a pcm_s16le " +
                        speech),
            0);
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                        "\"aevalsrc='if(lt(mod(t*100\\,1)\\,0.5)\\,0.9\\,-0.9)':d=2:s=44100\" "
                        "-c:a pcm_s16le " +
                        square),
            0);
  const std::string blip = dir.file("blip.wav");
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                        "sine=frequency=1000:sample_rate=48000:duration=0.3 -c:a pcm_s16le " +
                        blip),
            0);
  const struct {
    const std::string &in;
    const char *members;
    double ceiling;
  } cases[] = {
      {speech, "\"eq\":\"voice\",\"loudnorm\":false", -0.1},
      {blip, "\"eq\":\"voice\"", -0.1},
      {speech, "\"eq\":\"music\",\"true_peak\":-3,\"loudnorm\":false", -3},
      {square, "\"eq\":\"podcast\",\"loudnorm\":false", -0.1},
      {square, "\"repair_clicks\":true,\"denoise\":9,\"true_peak\":-1,\"loudnorm\":false", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in + " " + c.members);
    const std::string out = dir.file("out.wav");
    bv::Result<bv::EnhanceReport> r =
        enhance(c.in, out, ("{\"normalize_peak\":true," + std::string(c.members) + "}").c_str());
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->clipped_samples, 0);
    bv::LoudnessStats got;
    bool measured = false;
    ASSERT_TRUE(bv::measure_file(out.c_str(), nullptr, 1, &got, &measured).ok());
    ASSERT_TRUE(measured);
    EXPECT_NEAR(got.true_peak, c.ceiling, 0.1);
  }
}

TEST(Enhance, ExtensionIsCheckedAfterProcessingAndNothingIsLeft) {
  TempDir dir;
  const std::string in = bvtest::fixture("s16.wav");
  // The temporary directory's own name has a ".": work inside it with
  // relative names.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct {
    std::string out;
    const char *msg;
  } cases[] = {
      {"noext", "unsupported output extension . (use wav/m4a/mp3/ogg/opus/flac)"},
      {"OUT.WAV", "unsupported output extension .WAV (use wav/m4a/mp3/ogg/opus/flac)"},
      {"set.one/take", "unsupported output extension .one/take (use wav/m4a/mp3/ogg/opus/flac)"},
  };
  for (const auto &c : cases) {
    bv::Result<bv::EnhanceReport> r = enhance(in, c.out, "{\"denoise\":4}");
    EXPECT_EQ(r.status().message(), c.msg);
    EXPECT_FALSE(bvtest::file_exists(c.out));
  }
  ASSERT_EQ(chdir(cwd), 0);
  std::string listing;
  bvtest::run("ls -A '" + dir.path() + "'", &listing);
  EXPECT_EQ(listing, "");
}

TEST(Enhance, InputFailuresKeepTheirMessages) {
  TempDir dir;
  const std::string out = dir.file("o.wav");
  struct {
    std::string in;
    const char *options;
    std::string msg;
  } cases[] = {
      {bvtest::fixture("not_media.wav"), nullptr,
       "cannot open input " + bvtest::fixture("not_media.wav") +
           ": Invalid data found when processing input"},
      {bvtest::fixture("s16.wav"), "[1]", "options JSON must be an object"},
  };
  for (const auto &c : cases) {
    bv::Result<bv::EnhanceReport> r = enhance(c.in, out, c.options);
    EXPECT_EQ(r.status().message(), c.msg);
  }
  EXPECT_FALSE(bvtest::file_exists(out));
}

TEST(Enhance, SurroundKeepsItsChannels) {
  TempDir dir;
  const std::string out = dir.file("six.flac");
  bv::Result<bv::EnhanceReport> r = enhance(bvtest::fixture("six.wav"), out, nullptr);
  ASSERT_TRUE(r.ok()) << r.message();
  bv::Decoder d;
  ASSERT_TRUE(d.open(out.c_str()).ok());
  EXPECT_EQ(d.channels(), 6);
  EXPECT_GT(r->after_lufs, r->before_lufs);
}

TEST(Enhance, AfterFiguresFallBackToMidWhenTheOutputCannotBeRead) {
  bv::LoudnessStats mid;
  mid.integrated = -20.5;
  mid.true_peak = -3.25;
  const bv::AfterFigures after = bv::measure_output(bvtest::fixture("not_media.wav").c_str(), mid);
  EXPECT_DOUBLE_EQ(after.integrated, -20.5);
  EXPECT_DOUBLE_EQ(after.true_peak, -3.25);
  // The reading form does not fail the call either.
  bv::AfterFigures told{0, 0};
  EXPECT_TRUE(
      bv::measure_output(bvtest::fixture("not_media.wav").c_str(), mid, nullptr, &told).ok());
  EXPECT_DOUBLE_EQ(told.integrated, -20.5);
  EXPECT_DOUBLE_EQ(told.true_peak, -3.25);

  const bv::AfterFigures real = bv::measure_output(bvtest::fixture("s16.wav").c_str(), mid);
  // The fixture's tone, as the ffmpeg tool's ebur128 measures it.
  EXPECT_NEAR(real.true_peak, -21.1, 0.05);
  EXPECT_NEAR(real.integrated, -21.8, 0.05);
}

TEST(Enhance, TestChainHookWritesNothing) {
  TempDir dir;
  const std::string in = bvtest::fixture("s16.wav"), out = dir.file("o.wav");
  struct {
    const char *chain;
    int rc;
    const char *line;
  } cases[] = {
      {"volume=-6dB", 0, "[BV] test-chain I="},
      {"no_such_filter_x", 1, "[BV] test chain failed: filtergraph parse failed: no_such_filter_x"},
  };
  for (const auto &c : cases) {
    bvtest::StderrCapture cap;
    bv::EnhanceOptions opts;
    ASSERT_TRUE(bv::parse_options("{\"denoise\":2}", &opts).ok());
    bv::CallHooks hooks;
    hooks.test_chain = c.chain;
    bv::Result<bv::EnhanceReport> r =
        bv::enhance_file(in.c_str(), out.c_str(), opts, nullptr, hooks);
    const std::string text = cap.text();
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_TRUE(r->test_chain_status.has_value());
    EXPECT_EQ(*r->test_chain_status, c.rc);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_FALSE(bvtest::file_exists(out));
  }
}

TEST(Enhance, EnhancingInPlaceReplacesTheInputSafely) {
  TempDir dir;
  const std::string path = dir.file("take.wav");
  ASSERT_EQ(bvtest::run("cp " + bvtest::fixture("s16.wav") + " " + path), 0);
  bv::Result<bv::EnhanceReport> r = enhance(path, path, nullptr);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_GT(r->size_mb, 0.1);
  std::string listing;
  bvtest::run("ls -A '" + dir.path() + "'", &listing);
  EXPECT_EQ(listing, "take.wav\n");
}

// What the ffmpeg tool's own two loudnorm passes give for the file: the
// reference for material that loudnorm can only normalize dynamically.
double tool_two_pass(const std::string &in, double target) {
  const std::string t = std::to_string(target);
  std::string log;
  bvtest::run("ffmpeg -nostdin -hide_banner -nostats -i '" + in + "' -af loudnorm=I=" + t +
                  ":TP=-1.5:LRA=11:print_format=json -f null - 2>&1",
              &log);
  auto field = [&](const char *key) {
    std::size_t p = log.find(std::string("\"") + key + "\"");
    p = log.find(':', p);
    p = log.find('"', p);
    return log.substr(p + 1, log.find('"', p + 1) - p - 1);
  };
  const std::string second = "loudnorm=I=" + t + ":TP=-1.5:LRA=11:measured_I=" + field("input_i") +
                             ":measured_TP=" + field("input_tp") +
                             ":measured_LRA=" + field("input_lra") +
                             ":measured_thresh=" + field("input_thresh") +
                             ":offset=" + field("target_offset") + ":linear=true";
  bvtest::run("ffmpeg -nostdin -hide_banner -nostats -i '" + in + "' -af " + second +
                  ",ebur128 -f null - 2>&1 | grep -A1 'Integrated loudness' | tail -n 1",
              &log);
  return std::atof(log.substr(log.find("I:") + 2).c_str());
}

// Default options bring music-like material to -14 LUFS and speech to what
// the ffmpeg tool's two passes give (speech this peaky needs loudnorm's
// dynamic mode, which lands about 1 LU under the target), with the peak at
// or under -1 dBTP in every output format, keeping the duration. At a -23
// target both normalize linearly and land there.
TEST(Enhance, LoudnessLandsInEveryFormat) {
  TempDir dir;
  const std::string speech = make_speech(dir), music = make_music(dir);
  const char *exts[] = {"wav", "flac", "m4a", "mp4", "mp3", "ogg", "opus"};
  for (const std::string &in : {speech, music}) {
    const double in_dur = probe_duration(in);
    const double reference = in == music ? -14.0 : tool_two_pass(in, -14.0);
    for (const char *ext : exts) {
      const std::string out = dir.file(std::string("out.") + ext);
      bv::Result<bv::EnhanceReport> r = enhance(in, out, nullptr);
      ASSERT_TRUE(r.ok()) << r.message();
      SCOPED_TRACE(in + " -> " + ext + ": " + figures(*r));
      // libopus, given float samples, overshoots the true peak of this
      // speech by about 0.3 dB more than given it in 16-bit samples; the
      // output held under the ceiling lands that much lower (0.8 LU under
      // the tool's two passes).
      const bool opus = std::string(ext) == "opus";
      EXPECT_NEAR(r->after_lufs, reference, in == music || opus ? 1.0 : 0.5);
      EXPECT_LE(r->after_peak, -1.0);
      // Lossy codecs add priming and padding of at most a few frames.
      EXPECT_NEAR(probe_duration(out), in_dur, 0.1);
      EXPECT_NEAR(r->duration_s, in_dur, 0.01);
    }
    const std::string out = dir.file("quiet.flac");
    bv::Result<bv::EnhanceReport> r = enhance(in, out, "{\"target_lufs\":-23}");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_NEAR(r->after_lufs, -23.0, 1.0) << figures(*r);
    // The EQ preset and the peak gain run before the second pass; its
    // figures must account for them.
    bv::Result<bv::EnhanceReport> shaped =
        enhance(in, out, "{\"target_lufs\":-23,\"eq\":\"podcast\",\"normalize_peak\":true}");
    ASSERT_TRUE(shaped.ok()) << shaped.message();
    EXPECT_NEAR(shaped->after_lufs, -23.0, 1.0) << figures(*shaped);
    EXPECT_LE(shaped->after_peak, -1.0) << figures(*shaped);
  }
}

namespace {

// Everything an outcome reports, exactly, for comparing two runs.
std::string outcome_text(const bv::EnhanceReport &r) {
  char text[256];
  std::snprintf(text, sizeof text, "%a %a %a %a %a %a", r.before_lufs, r.after_lufs, r.before_peak,
                r.after_peak, r.size_mb, r.duration_s);
  std::string s = text;
  for (const std::string &label : r.applied)
    s += " " + label;
  std::snprintf(text, sizeof text, " lra %a %a", r.lra_before, r.lra_after);
  s += text;
  if (r.loudness_passes)
    s += " passes=" + std::to_string(*r.loudness_passes);
  return s;
}

// The decoded samples of a file, empty when it cannot be decoded.
std::vector<float> decoded(const std::string &path) {
  bv::Decoder d;
  if (!d.open(path.c_str()).ok())
    return {};
  bv::Result<bv::PcmBlock> all = d.read_all();
  if (!all.ok())
    return {};
  return std::vector<float>(all->data(), all->data() + all->frames() * all->channels());
}

// Two outputs are the same file: byte for byte, but for Ogg, whose
// stream serial number is drawn at random for every file: there the
// decoded samples.
bool same_output(const std::string &a, const std::string &b, const std::string &ext) {
  if (ext == "ogg" || ext == "opus") {
    const std::vector<float> x = decoded(a);
    return !x.empty() && x == decoded(b);
  }
  return bvtest::read_file(a) == bvtest::read_file(b);
}

// The options document with the threads member added.
std::string with_threads(const std::string &options, int threads) {
  const std::string member = "\"threads\":" + std::to_string(threads);
  return options == "{}" ? "{" + member + "}" : "{" + member + "," + options.substr(1);
}

} // namespace

// The call on several threads writes the file and the report of the call
// on one thread, byte for byte: inputs of one, two and six channels, lossy
// and lossless, into lossy and lossless outputs, with the figure pass
// riding along with the decode's and the denoised measurement, with the
// peak gain (which keeps the passes in turn), and with one loudness pass.
TEST(Enhance, ThreadsGiveTheOutputAndReportOfOneThread) {
  TempDir dir;
  const std::string speech = make_speech(dir);
  struct Case {
    std::string in;
    const char *ext;
    const char *options;
  } cases[] = {
      {bvtest::fixture("s16.wav"), "m4a", "{}"},
      {bvtest::fixture("mp3.mp3"), "wav", "{}"},
      {bvtest::fixture("six.wav"), "flac", "{}"},
      {bvtest::fixture("u8.wav"), "mp3",
       "{\"denoise\":6,\"repair_clicks\":true,\"eq\":\"podcast\"}"},
      {speech, "m4a", "{\"denoise\":6,\"repair_clicks\":true,\"eq\":\"podcast\"}"},
      {speech, "ogg", "{\"denoise\":9,\"eq\":\"voice\",\"normalize_peak\":true}"},
      {bvtest::fixture("flac.flac"), "wav", "{\"eq\":\"music\",\"target_lufs\":-20}"},
      {speech, "wav", "{\"loudness_passes\":1,\"eq\":\"podcast\"}"},
      {speech, "opus", "{\"loudness_passes\":1,\"denoise\":4}"},
      {bvtest::fixture("vorbis.ogg"), "wav", "{\"loudnorm\":false,\"denoise\":3}"},
      // Long enough for loudnorm's dynamic mode: the meter's figures serve
      // where the second pass is linear, the measuring pass's where not.
      {speech, "m4a", "{\"target_lufs\":-23}"},
      {speech, "flac", "{\"target_lufs\":-23,\"normalize_peak\":true}"},
      {speech, "wav", "{\"denoise\":2,\"target_lufs\":-23}"},
      {speech, "m4a", "{}"},
      {speech, "wav", "{\"normalize_peak\":true}"},
  };
  std::set<std::string> modes;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in + " -> " + c.ext + " " + c.options);
    const std::string one = dir.file(std::string("one.") + c.ext);
    const std::string many = dir.file(std::string("many.") + c.ext);
    bv::Result<bv::EnhanceReport> a = enhance(c.in, one, with_threads(c.options, 1).c_str());
    bv::Result<bv::EnhanceReport> b = enhance(c.in, many, with_threads(c.options, 4).c_str());
    ASSERT_TRUE(a.ok()) << a.message();
    ASSERT_TRUE(b.ok()) << b.message();
    EXPECT_EQ(outcome_text(*b), outcome_text(*a));
    EXPECT_EQ(b->loudnorm_mode, a->loudnorm_mode);
    EXPECT_TRUE(same_output(many, one, c.ext));
    modes.insert(a->loudnorm_mode);
  }
  EXPECT_TRUE(modes.count("linear") && modes.count("dynamic") && modes.count("gain"));
}

namespace {

// The file descriptors the process holds.
int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d))
      ++n;
    closedir(d);
  }
  return n;
}

// Fails (in the child, which has no gtest) when the share done goes down.
struct Monotonic : bv::Progress {
  double last = 0;
  bool went_back = false;
  bool update(const bv::ProgressInfo &info) override {
    went_back = went_back || info.fraction < last;
    last = info.fraction;
    return true;
  }
};

} // namespace

// Under a process limit that refuses some of the call's threads (or all of
// them but the calling one), the call writes the file and the report it
// writes without the limit: it goes on as on one thread, its progress never
// going back, and leaves nothing open or behind. Each case runs in a child
// under a user id of its own whose limit leaves `room` threads besides the
// calling one.
TEST(Enhance, UnderAThreadLimitTheCallGivesTheOutputAndReportOfNoLimit) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run the child under a user id of its own";
  const struct {
    const char *in, *ext, *options;
    int room;
  } cases[] = {
      {"s16.wav", "m4a", "{}", 0},
      {"s16.wav", "m4a", "{}", 3},
      {"u8.wav", "flac", "{\"denoise\":6,\"repair_clicks\":true,\"eq\":\"podcast\",\"threads\":8}",
       4},
      {"mp3.mp3", "ogg", "{\"loudness_passes\":1,\"normalize_peak\":true,\"threads\":2}", 0},
      {"six.wav", "opus", "{\"loudness_passes\":1,\"target_lufs\":-6,\"threads\":16}", 2},
      {"flac.flac", "wav", "{\"eq\":\"music\",\"target_lufs\":-20,\"threads\":3}", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.ext + " " + c.options + ", room for " +
                 std::to_string(c.room));
    TempDir free_dir, dir;
    const std::string free_out = free_dir.file(std::string("out.") + c.ext);
    const std::string out = dir.file(std::string("out.") + c.ext);
    const std::string said = dir.file("said.txt");
    bv::Result<bv::EnhanceReport> want = enhance(bvtest::fixture(c.in), free_out, c.options);
    ASSERT_TRUE(want.ok()) << want.message();
    ASSERT_EQ(bvtest::run("chmod a+rwx '" + dir.path() + "'"), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // No gtest in the child: its exit status says what it found, and
      // what the call said is written beside the output.
      const uid_t id = 40000 + static_cast<uid_t>(getpid() % 20000);
      const rlimit room{static_cast<rlim_t>(c.room + 1), static_cast<rlim_t>(c.room + 1)};
      if (setgid(id) != 0 || setuid(id) != 0 || setrlimit(RLIMIT_NPROC, &room) != 0)
        _exit(10);
      bv::EnhanceOptions opts;
      if (!bv::parse_options(c.options, &opts).ok())
        _exit(11);
      const int fds = open_descriptors();
      Monotonic progress;
      bv::Result<bv::EnhanceReport> r =
          bv::enhance_file(bvtest::fixture(c.in).c_str(), out.c_str(), opts, &progress);
      FILE *f = std::fopen(said.c_str(), "w");
      if (!f)
        _exit(11);
      std::fputs(r.ok() ? outcome_text(*r).c_str() : r.message().c_str(), f);
      std::fclose(f);
      if (!r.ok())
        _exit(12);
      if (progress.went_back)
        _exit(13);
      _exit(open_descriptors() == fds ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user id of its own, 12: the call failed, 13: "
                                         "its progress went back, 14: descriptors left open; "
                                      << bvtest::read_file(said);
    EXPECT_EQ(bvtest::read_file(said), outcome_text(*want));
    EXPECT_TRUE(same_output(out, free_out, c.ext));
    std::string left;
    ASSERT_EQ(bvtest::run("ls -A '" + dir.path() + "'", &left), 0);
    EXPECT_EQ(left, std::string("out.") + c.ext + "\nsaid.txt\n");
  }
}

// Where the library's own figures say the second pass will be linear but
// loudnorm's meter finds it dynamic (a ceiling between the two meters'
// readings of the true peak after the gain), the measuring pass runs after
// the meter: on one, two and four threads the call writes the same
// dynamic output and report.
TEST(Enhance, AMeterThatFindsTheSecondPassDynamicIsFollowedByTheMeasuringPass) {
  TempDir dir;
  const std::string speech = make_speech(dir);
  bv::LoudnessStats own;
  bool measured = false;
  ASSERT_TRUE(bv::measure_file(speech.c_str(), nullptr, 1, &own, &measured, false).ok());
  ASSERT_TRUE(measured);
  bv::Decoder d;
  ASSERT_TRUE(d.open(speech.c_str()).ok());
  bv::Result<bv::PcmBlock> all = d.read_all();
  ASSERT_TRUE(all.ok());
  bv::LoudnormFirstPass theirs;
  ASSERT_TRUE(bv::loudnorm_measure(*all, d.sample_rate(), d.channels(), -16, -1.5, &theirs, nullptr,
                                   nullptr)
                  .ok());
  // The ceilings at which each meter's figures keep the second pass linear.
  const double own_linear_from = own.true_peak - 16 - own.integrated;
  const double theirs_linear_from = theirs.input_tp - 16 - theirs.input_i;
  ASSERT_LT(own_linear_from + 0.02, theirs_linear_from)
      << "no ceiling sets the two meters apart on this material";
  ASSERT_LE(own.lra, bv::kSecondPassLra);
  const double ceiling = std::round((own_linear_from + theirs_linear_from) * 50) / 100;
  char options[96];
  std::snprintf(options, sizeof options, "{\"target_lufs\":-16,\"true_peak\":%.2f}", ceiling);
  std::string first;
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    const std::string out = dir.file("out" + std::to_string(threads) + ".wav");
    bv::Result<bv::EnhanceReport> r = enhance(speech, out, with_threads(options, threads).c_str());
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->loudnorm_mode, "dynamic");
    if (first.empty())
      first = out;
    else
      EXPECT_TRUE(same_output(out, first, "wav"));
  }
}

// One loudness pass lands where two do: the output's loudness within 0.2
// LU and its true peak within 0.2 dB, with the same stages applied, on the
// test media, the joined speech prompts and music-like material, with and
// without level pieces before the second pass. Where the second pass works
// dynamically it is fed the call's own figures too, and lands within 0.5
// LU of the two-pass output, under the ceiling; only where the meter read
// the loudness range as 0 (the steady music-like material) does loudnorm's
// own pass run, and the output is the two-pass one.
// At -23 LUFS the speech normalizes linearly: there loudnorm's own meter
// reads it 0.2 to 0.3 LU quieter than the library's meter does, so two
// passes land that much above the target and one pass on it.
TEST(Enhance, OnePassLandsWhereTwoPassesLand) {
  TempDir dir;
  const std::string speech = make_speech(dir), music = make_music(dir);
  const std::string inputs[] = {bvtest::fixture("s16.wav"),
                                bvtest::fixture("flac.flac"),
                                bvtest::fixture("mp3.mp3"),
                                bvtest::fixture("m4a.m4a"),
                                bvtest::fixture("vorbis.ogg"),
                                bvtest::fixture("six.wav"),
                                speech,
                                music};
  struct {
    const char *members;
    double target;
    double apart; // how far the two outputs may be apart, LU and dB
  } sets[] = {{"", -14, 0.2},
              {"\"eq\":\"podcast\",", -14, 0.2},
              {"\"denoise\":6,\"repair_clicks\":true,", -14, 0.2},
              {"\"target_lufs\":-23,", -23, 0.35}};
  // The figures are reported with one decimal.
  const double slack = 1e-9;
  int linear = 0, dynamic = 0, gain = 0, measured = 0;
  for (const std::string &in : inputs) {
    for (const auto &set : sets) {
      SCOPED_TRACE(in + " " + set.members);
      const std::string two_doc = std::string("{") + set.members + "\"loudness_passes\":2}";
      const std::string one_doc = std::string("{") + set.members + "\"loudness_passes\":1}";
      bv::Result<bv::EnhanceReport> two = enhance(in, dir.file("two.m4a"), two_doc.c_str());
      bv::Result<bv::EnhanceReport> one = enhance(in, dir.file("one.m4a"), one_doc.c_str());
      ASSERT_TRUE(two.ok()) << two.message();
      ASSERT_TRUE(one.ok()) << one.message();
      SCOPED_TRACE("two passes " + figures(*two) + ", one pass " + figures(*one));
      EXPECT_EQ(one->applied, two->applied);
      EXPECT_FALSE(two->loudness_passes.has_value());
      ASSERT_TRUE(one->loudness_passes.has_value());
      EXPECT_EQ(one->loudnorm_mode, two->loudnorm_mode);
      if (one->loudnorm_mode == "gain") {
        // Too short for the dynamic mode: one gain from each pass's own
        // figures, where loudnorm's meter and the library's differ by up
        // to 0.3 LU on the 5.1 clip. Both land near the target, or on the
        // ceiling.
        ++gain;
        for (const bv::EnhanceReport *o : {&*one, &*two}) {
          if (o->after_peak < -1.6) {
            EXPECT_NEAR(o->after_lufs, set.target, 0.5 + slack);
          }
          EXPECT_LE(o->after_peak, -1.5 + 0.1);
        }
        continue;
      }
      if (*one->loudness_passes == 2) {
        EXPECT_EQ(outcome_text(*one), outcome_text(*two) + " passes=2");
        EXPECT_EQ(bvtest::read_file(dir.file("one.m4a")), bvtest::read_file(dir.file("two.m4a")));
        ++measured;
        continue;
      }
      EXPECT_EQ(*one->loudness_passes, 1);
      if (one->loudnorm_mode == "dynamic") {
        ++dynamic;
        EXPECT_NEAR(one->after_lufs, two->after_lufs, 0.5 + slack);
        EXPECT_LE(one->after_peak, -1.5 + slack);
        continue;
      }
      ++linear;
      EXPECT_NEAR(one->after_lufs, two->after_lufs, set.apart + slack);
      EXPECT_NEAR(one->after_peak, two->after_peak, set.apart + slack);
      if (two->after_lufs > -70 && std::fabs(two->after_lufs - set.target) < 1) {
        EXPECT_NEAR(one->after_lufs, set.target, 0.2 + slack);
      }
      if (two->after_peak <= -1.5) {
        EXPECT_LE(one->after_peak, -1.5);
      }
    }
  }
  // Every kind of material is among the inputs.
  EXPECT_GT(linear, 0);
  EXPECT_GT(dynamic, 0);
  EXPECT_GT(gain, 0);
  EXPECT_GT(measured, 0);
}

// The report of one pass names "loudness_passes" after "applied": the
// passes taken (1 for speech normalized linearly, 2 for a steady tone of 4
// s, whose loudness range of 0 sends the second pass into its dynamic
// mode, 1 for a tone of 1 s, too short for that mode, which gets one gain
// from the measurement). A document that asks for two, or says nothing,
// gives the report without it.
TEST(Enhance, ReportNamesThePassesOnlyWhenOneIsAsked) {
  const Exports &lib = exports();
  ASSERT_TRUE(lib.enhance && lib.last_error);
  TempDir dir;
  const std::string speech = make_speech(dir), tone = bvtest::fixture("s16.wav");
  const std::string long_tone = dir.file("tone4.wav");
  ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                        "sine=frequency=440:sample_rate=44100:duration=4 -c:a pcm_s16le " +
                        long_tone),
            0);
  const std::string out = dir.file("out.wav");
  struct {
    const std::string &in;
    const char *doc;
    const char *tail; // nullptr: no member
  } cases[] = {
      {speech, "{\"loudness_passes\":1,\"target_lufs\":-23}",
       "],\"loudness_passes\":1,\"loudnorm_mode\":\"linear\","},
      {long_tone, "{\"loudness_passes\":1}",
       "],\"loudness_passes\":2,\"loudnorm_mode\":\"dynamic\","},
      {tone, "{\"loudness_passes\":1}", "],\"loudness_passes\":1,\"loudnorm_mode\":\"gain\","},
      {speech, "{\"loudness_passes\":2,\"target_lufs\":-23}", nullptr},
      {speech, "{\"target_lufs\":-23}", nullptr},
      {speech, "{\"loudness_passes\":\"1\",\"target_lufs\":-23}", nullptr},
  };
  for (const auto &c : cases) {
    const char *json = nullptr;
    ASSERT_EQ(lib.enhance(c.in.c_str(), out.c_str(), c.doc, &json), 0) << lib.last_error();
    const std::string text = json;
    if (c.tail) {
      EXPECT_NE(text.find(c.tail), std::string::npos) << c.doc << ": " << text;
    } else {
      EXPECT_EQ(text.find("\"loudness_passes\":"), std::string::npos) << c.doc << ": " << text;
    }
  }
}

// An encoder failure in the middle of the file, on the encoder's own
// thread or on the calling one, fails the call with the writer's message
// and leaves nothing behind; so does one at the drain, after the chain has
// put out everything.
TEST(Enhance, EncoderFailuresOnItsThreadEndTheCall) {
  struct Fault {
    bv::WriterStep step;
    int64_t at;
  };
  static Fault fault;
  bv::MediaHooks hooks;
  hooks.writer_fault = [](bv::WriterStep step, int64_t index) {
    return step == fault.step && index == fault.at;
  };
  // On the calling thread; the writer takes the hooks to its encoder's.
  bv::HookScope scope(hooks);
  for (const Fault f : {Fault{bv::WriterStep::WritePacket, 20}, Fault{bv::WriterStep::Drain, 0}}) {
    fault = f;
    std::string messages[2];
    for (int threads : {1, 4}) {
      TempDir dir;
      const std::string out = dir.file("out.m4a");
      bv::Result<bv::EnhanceReport> r =
          enhance(bvtest::fixture("s16.wav"), out, with_threads("{}", threads).c_str());
      ASSERT_FALSE(r.ok()) << threads;
      messages[threads == 1 ? 0 : 1] = r.message();
      EXPECT_EQ(bvtest::run("test -z \"$(ls -A '" + dir.path() + "')\""), 0)
          << "left behind in " << dir.path();
    }
    EXPECT_EQ(messages[1], messages[0]);
    EXPECT_FALSE(messages[0].empty());
  }
}
