// Hostile and unusual inputs: headers that lie, absurd rates and channel
// counts, empty files, pipes and devices, awkward names, inputs of a few
// samples, silence and full-scale squares through every option, and every
// output format at the common rates.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/brevane_core.h"
#include "core/report_json.h"
#include "media/decoder.h"
#include "reliability/rel_util.h"

using namespace bv;
using reltest::names_in;

namespace {

void put_le(std::string *s, std::size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A canonical 16-bit wav whose header fields are then overwritten: byte
// offsets 4 (RIFF size), 22 (channels), 24 (rate), 40 (data size).
std::string wav_with(const std::string &path, int64_t frames, int channels,
                     const std::map<int, std::pair<uint64_t, int>> &fields) {
  bvtest::write_wav_s16(path, 44100, channels, reltest::tone(frames, 44100, channels));
  std::string bytes = bvtest::read_file(path);
  for (const auto &[at, value] : fields)
    put_le(&bytes, static_cast<std::size_t>(at), value.first, value.second);
  FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

// Probe, then enhance with every option: either both succeed with finite
// figures, or each fails with a message.
struct Outcome {
  bool probed = false, enhanced = false;
  std::string probe_error, enhance_error;
  core::ProbeReport probe;
  core::EnhanceReport enhance;
};
Outcome run_both(const std::string &in, const std::string &out,
                 const EnhanceOptions &o = reltest::every_option()) {
  Outcome r;
  Result<core::ProbeReport> p = core::probe(in);
  r.probed = p.ok();
  if (p.ok()) {
    r.probe = *p;
    EXPECT_TRUE(core::to_json(*p)) << "probe figures that are not finite";
  } else {
    r.probe_error = p.message();
  }
  Result<core::EnhanceReport> e = core::enhance(in, out, o);
  r.enhanced = e.ok();
  if (e.ok()) {
    r.enhance = *e;
    EXPECT_TRUE(core::to_json(*e)) << "enhance figures that are not finite";
  } else {
    r.enhance_error = e.message();
    EXPECT_FALSE(bvtest::file_exists(out)) << out;
  }
  return r;
}

} // namespace

// Sizes in the header that disagree with the file: the audio that is there
// is used (up to a data size that is smaller than the file), and nothing is
// made up past its end.
TEST(Hostile, HeadersThatLieAboutTheLength) {
  bvtest::TempDir dir;
  const int64_t frames = 22050;
  const struct {
    const char *name;
    std::map<int, std::pair<uint64_t, int>> fields;
    int64_t want_frames;
  } cases[] = {
      {"huge_data.wav", {{40, {0xFFFFFFF0u, 4}}}, frames},
      {"huge_riff.wav", {{4, {0xFFFFFFF0u, 4}}}, frames},
      {"zero_sizes.wav", {{4, {0, 4}}, {40, {0, 4}}}, frames},
      {"short_data.wav", {{40, {400, 4}}}, 100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = wav_with(dir.file(c.name), frames, 2, c.fields);
    const Outcome r = run_both(in, dir.file(std::string("out_") + c.name));
    std::printf("%s: probe %s %.4f s, enhance %s %.4f s\n", c.name,
                r.probed ? "ok" : r.probe_error.c_str(), r.probe.duration_s,
                r.enhanced ? "ok" : r.enhance_error.c_str(), r.enhance.duration_s);
    ASSERT_TRUE(r.enhanced) << r.enhance_error;
    EXPECT_NEAR(r.enhance.duration_s, c.want_frames / 44100.0, 0.001);
  }
}

// Rates and channel counts no recording has: refused with a message, or,
// for counts the decoder maps, taken; never a crash.
TEST(Hostile, AbsurdRatesAndChannelCounts) {
  bvtest::TempDir dir;
  const struct {
    const char *name;
    std::map<int, std::pair<uint64_t, int>> fields;
    const char *want_error; // nullptr: accepted; "a|b": either start
  } cases[] = {
      {"rate_0.wav", {{24, {0, 4}}}, "cannot"},
      {"rate_1.wav", {{24, {1, 4}}}, "unsupported sample rate 1 Hz"},
      {"rate_max.wav", {{24, {0xFFFFFFFFu, 4}}}, "cannot"},
      {"rate_2g.wav", {{24, {0x7FFFFFFFu, 4}}}, "unsupported sample rate 2147483647 Hz"},
      {"channels_0.wav", {{22, {0, 2}}}, "no audio stream in "},
      // FFmpeg 5.1 refuses to open the decoder, FFmpeg 8 finds no stream.
      {"channels_65535.wav", {{22, {65535, 2}}}, "cannot|no audio stream in "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = wav_with(dir.file(c.name), 4410, 2, c.fields);
    const Outcome r = run_both(in, dir.file(std::string("out_") + c.name));
    std::printf("%s: probe %s, enhance %s\n", c.name, r.probed ? "ok" : r.probe_error.c_str(),
                r.enhanced ? "ok" : r.enhance_error.c_str());
    if (!c.want_error) {
      EXPECT_TRUE(r.probed && r.enhanced) << r.probe_error << r.enhance_error;
    } else {
      EXPECT_FALSE(r.probed);
      EXPECT_FALSE(r.enhanced);
      auto starts_right = [&c](const std::string &err) {
        const std::string wants = c.want_error;
        for (std::size_t at = 0; at <= wants.size();) {
          const std::size_t bar = std::min(wants.find('|', at), wants.size());
          if (err.rfind(wants.substr(at, bar - at), 0) == 0)
            return true;
          at = bar + 1;
        }
        return false;
      };
      EXPECT_TRUE(starts_right(r.probe_error)) << r.probe_error;
      EXPECT_TRUE(starts_right(r.enhance_error)) << r.enhance_error;
    }
  }
}

// An empty file, a pipe and devices as input: refused at once (a pipe is
// never opened, so nothing waits for a writer).
TEST(Hostile, InputsThatAreNotRecordings) {
  bvtest::TempDir dir;
  const std::string empty = dir.file("empty.wav"), fifo = dir.file("fifo.wav");
  ASSERT_EQ(bvtest::run(": > '" + empty + "'"), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    std::string path, want;
  } cases[] = {
      {empty, "cannot open input " + empty + ": Invalid data found when processing input"},
      {fifo, "not a regular file: " + fifo},
      {"/dev/zero", "not a regular file: /dev/zero"},
      {"/dev/urandom", "not a regular file: /dev/urandom"},
      {dir.path(), "not a regular file: " + dir.path()},
      {dir.file("missing.wav"), "file not found: " + dir.file("missing.wav")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);
      const Outcome r = run_both(c.path, dir.file("out.wav"));
      _exit(!r.probed && !r.enhanced && r.probe_error == c.want && r.enhance_error == c.want ? 0
                                                                                             : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"empty.wav", "fifo.wav"}));
}

// Names with spaces, quotes, a leading dash, UTF-8, bytes that are not
// UTF-8, and relative names that look like FFmpeg protocols: each is read
// and written under exactly its name, alone and in a batch.
TEST(Hostile, AwkwardNames) {
  bvtest::TempDir dir, out;
  const std::vector<std::string> names = {"two  spaces .wav",
                                          "quote's \"and\" back\\slash.wav",
                                          "-dash.wav",
                                          "caf\xc3\xa9 \xf0\x9f\x8e\xb5.wav",
                                          "latin1 \xe9\xff.wav",
                                          "pipe:0.wav",
                                          "data:x.wav",
                                          "concat:a.wav",
                                          "file:b.wav",
                                          "%d %s %n.wav",
                                          "?#.wav",
                                          std::string(240, 'n') + ".wav"};
  for (const std::string &n : names)
    reltest::tone_wav(dir.file(n), 8820, 44100, 1);
  // In the input directory, back where it was on every way out.
  struct InDir {
    char cwd[4096] = {};
    explicit InDir(const std::string &d) {
      if (!getcwd(cwd, sizeof cwd) || chdir(d.c_str()) != 0)
        ADD_FAILURE() << "cannot change into " << d;
    }
    ~InDir() {
      if (chdir(cwd) != 0)
        ADD_FAILURE() << "cannot change back";
    }
  };
  auto here = std::make_unique<InDir>(dir.path());
  EnhanceOptions quick;
  quick.loudnorm = 0;
  for (const std::string &n : names) {
    SCOPED_TRACE(n);
    // Relative names too: "pipe:0.wav" must not read standard input.
    Result<core::ProbeReport> p = core::probe(n);
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_EQ(p->sample_rate, 44100);
    EXPECT_NEAR(p->duration_s, 0.2, 0.001);
    Result<core::EnhanceReport> e = core::enhance(n, "out " + n, quick);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_TRUE(core::to_json(*e));
    EXPECT_TRUE(bvtest::file_exists(dir.file("out " + n)));
    std::remove(dir.file("out " + n).c_str());
  }
  here.reset();
  Result<core::BatchReport> b = core::batch(dir.path(), out.path(), "{\"loudnorm\":false}");
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(b->processed, static_cast<int>(names.size()));
  EXPECT_TRUE(core::to_json(*b));
  EXPECT_EQ(names_in(out.path()), std::set<std::string>(names.begin(), names.end()));
}

// A directory of 600 recordings: the first 512 names in sorted order are
// taken, each one enhanced once; the others are reported as skipped.
TEST(Hostile, DirectoryOfSixHundredFiles) {
  bvtest::TempDir in, out;
  const std::string one = reltest::tone_wav(in.file("n0.wav"), 480, 8000, 1);
  ASSERT_EQ(
      bvtest::run("cd '" + in.path() + "' && for i in $(seq 1 599); do cp n0.wav n$i.wav; done"),
      0);
  Result<core::BatchReport> b =
      core::batch(in.path(), out.path(), "{\"loudnorm\":false}", nullptr, 2);
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(b->processed, 512);
  EXPECT_EQ(b->skipped, 88);
  EXPECT_EQ(b->failed, 0);
  EXPECT_EQ(names_in(out.path()).size(), static_cast<std::size_t>(b->processed));
  EXPECT_TRUE(core::to_json(*b));
}

// Inputs of one sample frame up to just over the denoiser's 480-frame
// window: probe and enhance with every option give a file of the same
// length (or a clear failure).
TEST(Hostile, VeryShortInputs) {
  bvtest::TempDir dir;
  for (int channels : {1, 2})
    for (int64_t frames : {1, 2, 100, 479, 480, 481, 4799}) {
      SCOPED_TRACE(std::to_string(frames) + " frames, " + std::to_string(channels) + " channels");
      const std::string name = "s" + std::to_string(frames) + "_" + std::to_string(channels);
      const std::string in = reltest::tone_wav(dir.file(name + ".wav"), frames, 48000, channels);
      for (const char *ext : {"wav", "m4a", "opus"}) {
        const Outcome r = run_both(in, dir.file(name + "_out." + ext));
        EXPECT_TRUE(r.probed) << r.probe_error;
        if (!r.enhanced) {
          // Known: an input of one or two frames gives the chain's
          // graph nothing to put out.
          std::printf("%s to %s: %s\n", name.c_str(), ext, r.enhance_error.c_str());
          EXPECT_LE(frames, 2) << ext << ": " << r.enhance_error;
          EXPECT_EQ(r.enhance_error, "filtergraph produced no output");
        }
        if (r.enhanced && std::strcmp(ext, "wav") == 0) {
          EXPECT_NEAR(r.enhance.duration_s, frames / 48000.0, 1e-6);
        }
      }
    }
}

namespace {

std::vector<EnhanceOptions> each_option_and_all() {
  std::vector<EnhanceOptions> v;
  EnhanceOptions o;
  v.push_back(o); // loudnorm alone
  o.loudnorm = 0;
  v.push_back(o); // nothing
  EnhanceOptions d = o;
  d.denoise = 10;
  v.push_back(d);
  EnhanceOptions c = o;
  c.repair_clicks = 1;
  v.push_back(c);
  for (const char *eq : {"podcast", "music", "voice"}) {
    EnhanceOptions e = o;
    std::snprintf(e.eq, sizeof e.eq, "%s", eq);
    v.push_back(e);
  }
  EnhanceOptions p = o;
  p.normalize_peak = 1;
  v.push_back(p);
  EnhanceOptions all = reltest::every_option();
  all.denoise = 10;
  v.push_back(all);
  return v;
}

} // namespace

// Digital silence stays silent and a full-scale square wave stays within
// full scale through every option (and all at once).
TEST(Hostile, SilenceAndFullScaleSquares) {
  bvtest::TempDir dir;
  const int64_t frames = 2 * 48000;
  std::vector<int16_t> silence(static_cast<std::size_t>(frames * 2), 0);
  std::vector<int16_t> square(static_cast<std::size_t>(frames * 2));
  for (int64_t i = 0; i < frames * 2; ++i)
    square[static_cast<std::size_t>(i)] = (i / 2 / 48) % 2 ? 32767 : -32768; // 500 Hz
  bvtest::write_wav_s16(dir.file("silence.wav"), 48000, 2, silence);
  bvtest::write_wav_s16(dir.file("square.wav"), 48000, 2, square);
  int k = 0;
  for (const EnhanceOptions &o : each_option_and_all()) {
    SCOPED_TRACE("options " + std::to_string(k));
    for (const char *name : {"silence", "square"}) {
      SCOPED_TRACE(name);
      const std::string out = dir.file(std::string(name) + std::to_string(k) + ".wav");
      Result<core::EnhanceReport> r = core::enhance(dir.file(std::string(name) + ".wav"), out, o);
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_TRUE(core::to_json(*r));
      Result<core::ProbeReport> after = core::probe(out);
      ASSERT_TRUE(after.ok()) << after.message();
      if (std::strcmp(name, "silence") == 0) {
        EXPECT_LE(after->loudness_lufs, -69.9);
        EXPECT_LE(after->true_peak_db, -69.9);
      } else {
        EXPECT_GT(after->loudness_lufs, -40.0);
        EXPECT_LE(after->true_peak_db, 3.1) << "far over full scale";
      }
    }
    ++k;
  }
}

// Every output format at the common rates, mono and stereo: each either
// writes a file that probes at the rate expected (opus always runs at 48
// kHz), or fails with the encoder's message and leaves nothing. The
// failures are exactly the rates those encoders do not take.
// The rate each format is written at: the input's where its encoder takes
// it, else the nearest it takes (the lowest above, else the highest below).
// Opus files always decode at 48 kHz.
namespace {
int written_rate(const char *ext, int rate, int channels) {
  if (std::strcmp(ext, "opus") == 0)
    return 48000;
  if (std::strcmp(ext, "ogg") == 0) {
    if (rate > 48000)
      return 48000;
    const int lowest = channels == 1 ? 32000 : 16000;
    return rate < lowest ? lowest : rate;
  }
  if (std::strcmp(ext, "mp3") == 0 && rate > 48000)
    return 48000;
  if ((std::strcmp(ext, "m4a") == 0 || std::strcmp(ext, "mp4") == 0) && rate > 96000)
    return 96000;
  return rate;
}
} // namespace

TEST(Hostile, EveryFormatAtEveryRate) {
  bvtest::TempDir dir;
  EnhanceOptions quick;
  quick.loudnorm = 0;
  for (int rate : {8000, 22050, 44100, 48000, 88200, 96000, 192000})
    for (int channels : {1, 2}) {
      const std::string in = reltest::tone_wav(
          dir.file("in" + std::to_string(rate) + "_" + std::to_string(channels) + ".wav"), rate / 4,
          rate, channels);
      for (const char *ext : reltest::kOutputExtensions) {
        const std::string tag =
            std::string(ext) + "@" + std::to_string(rate) + "/" + std::to_string(channels);
        SCOPED_TRACE(tag);
        const std::string out = dir.file("out." + std::string(ext));
        Result<core::EnhanceReport> r = core::enhance(in, out, quick);
        ASSERT_TRUE(r.ok()) << r.message();
        Result<core::ProbeReport> p = core::probe(out);
        ASSERT_TRUE(p.ok()) << p.message();
        EXPECT_EQ(p->sample_rate, written_rate(ext, rate, channels));
        // The report names the rate written wherever the encoder could not
        // take the input's.
        const bool resampled =
            std::strcmp(ext, "opus") != 0 && written_rate(ext, rate, channels) != rate;
        if (resampled) {
          EXPECT_EQ(r->output_sample_rate, std::optional<int>(written_rate(ext, rate, channels)));
        } else if (std::strcmp(ext, "opus") != 0) {
          EXPECT_EQ(r->output_sample_rate, std::nullopt);
        }
        EXPECT_EQ(p->channels, channels);
        EXPECT_NEAR(p->duration_s, 0.25, 0.08);
        std::remove(out.c_str());
      }
    }
}
