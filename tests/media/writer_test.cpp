// The output writer: every format written decodes again with its container,
// codec, layout and content; a block written in pieces gives the same file
// as written whole; the frames sent to the encoders; the errors; an existing
// file survives a failed or abandoned write.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "media/decoder.h"
#include "media/pcm.h"
#include "media/writer.h"
#include "support/testutil.h"

using namespace bv;

#define ASSERT_OK(expr)                                                                            \
  do {                                                                                             \
    const ::bv::Status st_ = (expr);                                                               \
    ASSERT_TRUE(st_.ok()) << st_.message();                                                        \
  } while (0)

namespace {

// A directory whose path holds no ".", so that only the names made in it
// decide an extension.
class PlainDir {
public:
  PlainDir() {
    char tmpl[] = "/tmp/bvwriterXXXXXX";
    if (mkdtemp(tmpl))
      path_ = tmpl;
  }
  ~PlainDir() {
    if (!path_.empty())
      bvtest::run("rm -rf '" + path_ + "'");
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (DIR *d = opendir(path_.c_str())) {
      while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// Channel k carries a tone of tone_hz(k) at half scale, with a little
// deterministic noise so that the exact samples matter; the values lie on
// the 16-bit grid, so that a 16-bit file gives them back exactly. The
// fourth channel is the LFE of a 5.1 layout, which aac keeps only at low
// frequencies.
double tone_hz(int k) { return k == 3 ? 80.0 : 440.0 + 220.0 * k; }

std::vector<float> make_tones(int64_t frames, int rate, int channels) {
  std::vector<float> s(static_cast<size_t>(frames * channels));
  uint32_t seed = 12345;
  for (int64_t i = 0; i < frames; ++i)
    for (int k = 0; k < channels; ++k) {
      seed = seed * 1664525u + 1013904223u;
      const double v = 16000.0 * std::sin(2.0 * M_PI * tone_hz(k) * i / rate) +
                       static_cast<double>(seed >> 29) - 4.0;
      s[static_cast<size_t>(i * channels + k)] = static_cast<float>(std::lround(v) / 32768.0);
    }
  return s;
}

// Share of channel k's energy at frequency hz (Goertzel over the middle
// of the signal, away from encoder start-up and padding).
double tone_share(const float *s, int64_t frames, int channels, int k, int rate, double hz) {
  const int64_t a = frames / 4, b = frames * 3 / 4;
  const double w = 2.0 * M_PI * hz / rate;
  double s1 = 0, s2 = 0, total = 0;
  for (int64_t i = a; i < b; ++i) {
    const double x = s[i * channels + k];
    total += x * x;
    const double s0 = x + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
  return total > 0 ? 2.0 * power / (static_cast<double>(b - a) * total) : 0.0;
}

std::string probe(const std::string &path) {
  std::string out;
  bvtest::run("ffprobe -v error -show_entries format=format_name:stream=codec_name,channels,"
              "sample_rate -of default=nw=1 '" +
                  path + "'",
              &out);
  return out;
}

struct Decoded {
  bool ok = false;
  std::string err;
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;
  int64_t frames = 0;
};

Decoded decode(const std::string &path) {
  Decoded out;
  Decoder d;
  if (Status open = d.open(path.c_str()); !open.ok()) {
    out.err = open.message();
    return out;
  }
  Result<PcmBlock> all = d.read_all();
  out.rate = d.sample_rate();
  out.channels = d.channels();
  d.close();
  out.ok = all.ok();
  if (!out.ok) {
    out.err = all.message();
    return out;
  }
  out.frames = all->frames();
  out.samples.assign(all->data(), all->data() + out.frames * out.channels);
  return out;
}

void write_file(const std::string &path, const std::string &content) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(content.c_str(), f);
  std::fclose(f);
}

// An Ogg file with every page's serial number and checksum zeroed: the
// muxer picks a random serial for each file, the rest must match.
std::string without_ogg_serials(std::string b) {
  std::size_t i = 0;
  while (i + 27 <= b.size() && b.compare(i, 4, "OggS") == 0) {
    const std::size_t segments = static_cast<unsigned char>(b[i + 26]);
    std::size_t size = 27 + segments;
    for (std::size_t k = 0; k < segments && i + 27 + k < b.size(); ++k)
      size += static_cast<unsigned char>(b[i + 27 + k]);
    b.replace(i + 14, 4, 4, '\0');
    b.replace(i + 22, 4, 4, '\0');
    i += size;
  }
  EXPECT_EQ(i, b.size()) << "not a sequence of Ogg pages";
  return b;
}

} // namespace

TEST(Writer, EveryFormatDecodesAgainWithItsContainerCodecAndContent) {
  struct Case {
    const char *ext;
    int rate, channels;
    const char *format_name, *codec;
    int decoded_rate; // the rate the file decodes at (opus always 48 kHz)
    int64_t slack;    // sample frames of padding allowed (0: the samples exactly)
  };
  const Case cases[] = {
      {"wav", 44100, 2, "wav", "pcm_s16le", 44100, 0},
      {"m4a", 44100, 2, "mov,mp4,m4a,3gp,3g2,mj2", "aac", 44100, 1024},
      {"mp4", 44100, 2, "mov,mp4,m4a,3gp,3g2,mj2", "aac", 44100, 1024},
      {"mp3", 44100, 2, "mp3", "mp3", 44100, 1152},
      {"ogg", 44100, 2, "ogg", "vorbis", 44100, 1024},
      {"opus", 44100, 2, "ogg", "opus", 48000, 960},
      {"flac", 44100, 2, "flac", "flac", 44100, 0},
      // Beyond stereo and mono: the resampler takes the encoder's layout,
      // and each channel must keep its own tone.
      {"m4a", 48000, 6, "mov,mp4,m4a,3gp,3g2,mj2", "aac", 48000, 1024},
      {"ogg", 48000, 1, "ogg", "vorbis", 48000, 1024},
      {"opus", 16000, 1, "ogg", "opus", 48000, 960},
      {"flac", 8000, 6, "flac", "flac", 8000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.rate) + " Hz " +
                 std::to_string(c.channels) + " ch");
    PlainDir dir;
    const std::string path = dir.file("mix.final." + std::string(c.ext));
    const int64_t frames = c.rate + 777; // not a multiple of any frame size
    const std::vector<float> in = make_tones(frames, c.rate, c.channels);
    ASSERT_OK(write_output(in.data(), frames, c.rate, c.channels, path.c_str()));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"mix.final." + std::string(c.ext)});

    const std::string p = probe(path);
    EXPECT_NE(p.find("format_name=" + std::string(c.format_name) + "\n"), std::string::npos) << p;
    EXPECT_NE(p.find("codec_name=" + std::string(c.codec) + "\n"), std::string::npos) << p;
    EXPECT_NE(p.find("channels=" + std::to_string(c.channels) + "\n"), std::string::npos) << p;
    EXPECT_NE(p.find("sample_rate=" + std::to_string(c.decoded_rate) + "\n"), std::string::npos)
        << p;

    const Decoded d = decode(path);
    ASSERT_TRUE(d.ok) << d.err;
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.rate, c.decoded_rate);
    const int64_t expected = frames * c.decoded_rate / c.rate;
    if (c.slack == 0) {
      EXPECT_EQ(d.frames, frames);
      EXPECT_TRUE(d.samples == in) << "samples differ";
    } else {
      EXPECT_GE(d.frames, expected - 2); // rounding of the opus resampling
      EXPECT_LE(d.frames, expected + c.slack);
    }
    for (int k = 0; k < c.channels; ++k)
      EXPECT_GT(tone_share(d.samples.data(), d.frames, d.channels, k, d.rate, tone_hz(k)), 0.9)
          << "channel " << k;
  }
}

// No frame is sent, the encoder is drained and the file completed. (FFmpeg
// itself cannot read back an mp3, ogg or mp4 without audio packets, the
// ffmpeg tool's own outputs included, so only wav and flac are probed.)
TEST(Writer, EmptyBufferCompletesTheFile) {
  for (const char *ext : {"wav", "m4a", "mp4", "mp3", "ogg", "opus", "flac"}) {
    SCOPED_TRACE(ext);
    PlainDir dir;
    const std::string name = std::string("empty.") + ext;
    const float none[2] = {0, 0};
    ASSERT_OK(write_output(none, 0, 44100, 2, dir.file(name).c_str()));
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    if (name == "empty.wav" || name == "empty.flac") {
      const std::string p = probe(dir.file(name));
      EXPECT_NE(p.find("channels=2\n"), std::string::npos) << p;
      EXPECT_NE(p.find("sample_rate=44100\n"), std::string::npos) << p;
    }
  }
}

namespace {

struct SeenFrame {
  int nb_samples;
  int64_t pts;
  int format;
  int sample_rate;
  int channels;
  std::vector<float> head; // planar float only: the first samples of planes 0 and 1
};
std::vector<SeenFrame> g_seen;

void observe(const AVFrame *f) {
  SeenFrame s{f->nb_samples, f->pts, f->format, f->sample_rate, f->ch_layout.nb_channels, {}};
  if (f->format == AV_SAMPLE_FMT_FLTP)
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < f->nb_samples; ++i)
        s.head.push_back(reinterpret_cast<const float *>(f->extended_data[c])[i]);
  g_seen.push_back(std::move(s));
}

struct ObserveFrames {
  HookScope scope{MediaHooks{.writer_frame_observer = observe}};
  ObserveFrames() { g_seen.clear(); }
};

} // namespace

TEST(Writer, FramesSentToTheEncoders) {
  PlainDir dir;
  ObserveFrames watch;

  // pcm_s16le has no frame size of its own: frames of 1024.
  std::vector<float> in = make_tones(2500, 44100, 2);
  ASSERT_OK(write_output(in.data(), 2500, 44100, 2, dir.file("a.wav").c_str()));
  ASSERT_EQ(g_seen.size(), 3u);
  const int sizes[] = {1024, 1024, 452};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g_seen[i].nb_samples, sizes[i]);
    EXPECT_EQ(g_seen[i].pts, 1024 * i);
    EXPECT_EQ(g_seen[i].format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(g_seen[i].sample_rate, 44100);
    EXPECT_EQ(g_seen[i].channels, 2);
  }

  // flac: the encoder's own frame size, only the last frame shorter.
  g_seen.clear();
  in = make_tones(10000, 44100, 2);
  ASSERT_OK(write_output(in.data(), 10000, 44100, 2, dir.file("a.flac").c_str()));
  ASSERT_EQ(g_seen.size(), 3u);
  const int f = g_seen[0].nb_samples;
  EXPECT_GT(f, 1024);
  EXPECT_EQ(g_seen[1].nb_samples, f);
  EXPECT_EQ(g_seen[2].nb_samples, 10000 - 2 * f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g_seen[i].pts, static_cast<int64_t>(f) * i);
    EXPECT_EQ(g_seen[i].format, AV_SAMPLE_FMT_S16);
  }

  // aac takes planar float: every frame is converted before it is sent.
  g_seen.clear();
  in = make_tones(3000, 44100, 2);
  ASSERT_OK(write_output(in.data(), 3000, 44100, 2, dir.file("a.m4a").c_str()));
  ASSERT_EQ(g_seen.size(), 3u);
  int64_t start = 0;
  for (const SeenFrame &s : g_seen) {
    EXPECT_EQ(s.format, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(s.pts, start);
    EXPECT_EQ(s.nb_samples, start < 2048 ? 1024 : 3000 - 2048);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < s.nb_samples; ++i)
        ASSERT_FLOAT_EQ(s.head[static_cast<size_t>(c * s.nb_samples + i)],
                        in[static_cast<size_t>((start + i) * 2 + c)])
            << "channel " << c << " sample " << start + i;
    start += s.nb_samples;
  }

  // opus from 44.1 kHz: resampled to 48 kHz in frames of 20 ms, with the
  // timestamps counting the resampled sample frames.
  g_seen.clear();
  in = make_tones(44100, 44100, 2);
  ASSERT_OK(write_output(in.data(), 44100, 44100, 2, dir.file("a.opus").c_str()));
  ASSERT_GE(g_seen.size(), 50u);
  int64_t total = 0;
  for (size_t i = 0; i < g_seen.size(); ++i) {
    EXPECT_EQ(g_seen[i].sample_rate, 48000);
    EXPECT_EQ(g_seen[i].pts, total);
    if (i + 1 < g_seen.size()) {
      EXPECT_EQ(g_seen[i].nb_samples, 960);
    }
    total += g_seen[i].nb_samples;
  }
  EXPECT_NEAR(static_cast<double>(total), 48000.0, 64.0);
}

TEST(Writer, RefusedPathsAndSettingsLeaveNoFile) {
  PlainDir dir;
  ASSERT_EQ(mkdir(dir.file("v1.2").c_str(), 0755), 0);
  const std::vector<float> stereo = make_tones(4410, 44100, 2);
  const std::vector<float> six = make_tones(4410, 44100, 6);
  struct Case {
    std::string path;
    int channels;
    std::string message;
  };
  const std::string unsupported = " (use wav/m4a/mp3/ogg/opus/flac)";
  const Case cases[] = {
      {dir.file("take.WAV"), 2, "unsupported output extension .WAV" + unsupported},
      {dir.file("take"), 2, "unsupported output extension ." + unsupported},
      {dir.file("v1.2/take"), 2, "unsupported output extension .2/take" + unsupported},
      {dir.file("missing/take.wav"), 2,
       "cannot open output file " + dir.file("missing/take.wav") + ": No such file or directory"},
      {dir.file("six.mp3"), 6, "mp3 output holds at most 2 channels, not 6"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const float *s = c.channels == 6 ? six.data() : stereo.data();
    const Status written = write_output(s, 4410, 44100, c.channels, c.path.c_str());
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(written.message(), c.message);
    struct stat st;
    EXPECT_NE(lstat(c.path.c_str(), &st), 0);
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"v1.2"});
}

// A target that is a character device is written directly; a pipe, a
// socket or a directory is refused before anything is opened (opening a
// pipe would wait for a reader forever), and is left as it was.
TEST(Writer, TargetsThatAreNotRegularFiles) {
  PlainDir dir;
  const std::vector<float> in = make_tones(4410, 44100, 2);
  ASSERT_EQ(symlink("/dev/null", dir.file("null.wav").c_str()), 0);
  ASSERT_OK(write_output(in.data(), 4410, 44100, 2, dir.file("null.wav").c_str()));
  ASSERT_EQ(mkfifo(dir.file("pipe.wav").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.file("dir.flac").c_str(), 0755), 0);
  ASSERT_EQ(bvtest::run("python3 -c \"import socket; socket.socket(socket.AF_UNIX)"
                        ".bind('" +
                        dir.file("sock.mp3") + "')\""),
            0);
  const struct {
    const char *name;
    const char *why;
    mode_t type;
  } cases[] = {{"pipe.wav", "it is a pipe", S_IFIFO},
               {"dir.flac", "it is a directory", S_IFDIR},
               {"sock.mp3", "it is a socket", S_IFSOCK}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    // In a child with an alarm, so that a write that waits fails the test
    // instead of hanging it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);
      const Status st = write_output(in.data(), 4410, 44100, 2, path.c_str());
      _exit(!st.ok() && st.message() == "cannot write output file " + path + ": " + c.why ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
  }
  EXPECT_EQ(dir.names().size(), 4u);
}

// A name longer than the file system takes: the audio is written under the
// temporary name and the rename into place fails, with its cause, leaving
// nothing behind.
TEST(Writer, NameTooLongSaysWhy) {
  PlainDir dir;
  const std::vector<float> in = make_tones(4410, 44100, 2);
  const std::string path = dir.file(std::string(300, 'n') + ".wav");
  const Status st = write_output(in.data(), 4410, 44100, 2, path.c_str());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "cannot write output file " + path + ": " + std::strerror(ENAMETOOLONG));
  EXPECT_TRUE(dir.names().empty());
}

namespace {

int64_t g_fail_at = -1;
WriterStep g_fail_step = WriterStep::WritePacket;
int64_t g_packets = 0;

bool fail_at(WriterStep step, int64_t index) {
  if (step == WriterStep::WritePacket)
    g_packets = index + 1;
  return step == g_fail_step && index == g_fail_at;
}

struct InjectFaults {
  HookScope scope{MediaHooks{.writer_fault = fail_at}};
};

} // namespace

TEST(Writer, FailurePartWayLeavesTheExistingFileAndNoTemporary) {
  InjectFaults faults;
  const std::vector<float> in = make_tones(5000, 44100, 2);

  // The packet count of a complete aac write, so the last packet (which
  // only the drain delivers) can be refused.
  int64_t aac_packets = 0;
  {
    PlainDir dir;
    g_fail_at = -1;
    g_packets = 0;
    ASSERT_OK(write_output(in.data(), 5000, 44100, 2, dir.file("count.m4a").c_str()));
    aac_packets = g_packets;
    ASSERT_GT(aac_packets, 5);
  }

  struct Case {
    const char *name;
    WriterStep step;
    int64_t index;
    const char *message;
  };
  const Case cases[] = {
      {"take.wav", WriterStep::WritePacket, 2, "write_frame failed"},
      {"take.flac", WriterStep::FrameBuffer, 1, "oom"},
      {"take.m4a", WriterStep::WritePacket, aac_packets - 1, "write_frame (flush) failed"},
      {"take.opus", WriterStep::FrameBuffer, 3, "oom"},
      // The encoder refuses the end-of-stream marker: the file is not
      // complete, so the call fails.
      {"take.mp3", WriterStep::Drain, 0,
       "send_frame (flush) failed: Generic error in an external library"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PlainDir dir;
    const std::string path = dir.file(c.name);
    const std::string original = "the recording that must survive\n";
    write_file(path, original);
    g_fail_step = c.step;
    g_fail_at = c.index;
    const Status st = write_output(in.data(), 5000, 44100, 2, path.c_str());
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.message);
    EXPECT_EQ(bvtest::read_file(path), original);
    EXPECT_EQ(dir.names(), std::vector<std::string>{c.name});

    // Without an existing file, a failure leaves nothing.
    unlink(path.c_str());
    EXPECT_FALSE(write_output(in.data(), 5000, 44100, 2, path.c_str()).ok());
    EXPECT_TRUE(dir.names().empty());
  }
}

TEST(Writer, ReplacingKeepsTheFilesModeAndWritesThroughLinks) {
  PlainDir dir;
  const std::string real = dir.file("real.wav");
  const std::string link = dir.file("link.wav");
  bvtest::write_wav_s16(real, 8000, 1, std::vector<int16_t>(100, 7));
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.wav", link.c_str()), 0);

  const std::vector<float> in = make_tones(3000, 44100, 2);
  ASSERT_OK(write_output(in.data(), 3000, 44100, 2, link.c_str()));

  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const Decoded d = decode(real);
  ASSERT_TRUE(d.ok) << d.err;
  EXPECT_EQ(d.rate, 44100);
  EXPECT_TRUE(d.samples == in);
  std::vector<std::string> names = dir.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.wav", "real.wav"}));

  // A link to a device is written through, never replaced: renaming over
  // it would replace the device node itself.
  const std::string sink = dir.file("sink.wav");
  ASSERT_EQ(symlink("/dev/null", sink.c_str()), 0);
  ASSERT_OK(write_output(in.data(), 3000, 44100, 2, sink.c_str()));
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ASSERT_EQ(lstat(sink.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dir.names().size(), 3u);
}

// A block written in uneven pieces (smaller than a frame, straddling frames,
// larger than many) gives the file the whole block gives, byte for byte:
// the same frames reach the encoder, the opus resampler included.
TEST(Writer, PiecesGiveTheSameFileAsTheWholeBlock) {
  struct Case {
    const char *ext;
    int rate, channels;
  };
  const Case cases[] = {
      {"wav", 44100, 2},
      {"m4a", 44100, 2},
      {"mp4", 44100, 2},
      {"mp3", 44100, 2},
      {"ogg", 44100, 2},
      {"opus", 44100, 2},
      {"flac", 44100, 2},
      // opus resampled from a rate it does not take, and six channels.
      {"opus", 22050, 1},
      {"m4a", 48000, 6},
      {"flac", 8000, 6},
  };
  const int64_t pieces[] = {1, 1000, 4096, 77777};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.rate) + " Hz " +
                 std::to_string(c.channels) + " ch");
    PlainDir dir;
    const int64_t frames = 2 * c.rate + 333;
    const std::vector<float> in = make_tones(frames, c.rate, c.channels);
    const std::string whole = dir.file(std::string("whole.") + c.ext);
    const std::string cut = dir.file(std::string("cut.") + c.ext);
    ASSERT_OK(write_output(in.data(), frames, c.rate, c.channels, whole.c_str()));

    Writer w;
    ASSERT_OK(w.open(cut.c_str(), c.rate, c.channels));
    int64_t pos = 0;
    for (int i = 0; pos < frames; ++i) {
      const int64_t n = std::min(pieces[i % 4], frames - pos);
      ASSERT_OK(w.write(in.data() + pos * c.channels, n));
      ASSERT_OK(w.write(in.data(), 0)); // an empty piece changes nothing
      pos += n;
    }
    ASSERT_OK(w.finish());

    std::string a = bvtest::read_file(whole), b = bvtest::read_file(cut);
    ASSERT_GT(a.size(), 1000u);
    if (c.ext == std::string("ogg") || c.ext == std::string("opus")) {
      a = without_ogg_serials(a);
      b = without_ogg_serials(b);
    }
    EXPECT_TRUE(a == b) << "files differ (" << a.size() << " and " << b.size() << " bytes)";
  }
}

// close() completes the file under its temporary name beside the target,
// which stays as it was until commit(); a writer abandoned at any step
// before commit() leaves the target as it was and no temporary.
TEST(Writer, TargetChangesOnlyOnCommit) {
  PlainDir dir;
  const std::string target = dir.file("take.flac");
  const std::string original = "the recording that must survive\n";
  const std::vector<float> in = make_tones(5000, 44100, 2);

  {
    Writer w;
    EXPECT_EQ(w.encoder_rate(), 0);
    ASSERT_OK(w.open(target.c_str(), 44100, 2));
    EXPECT_EQ(w.encoder_rate(), 44100);
    ASSERT_OK(w.write(in.data(), 5000));
    ASSERT_OK(w.close());
    const std::string temp = w.written_path();
    EXPECT_NE(temp, target);
    EXPECT_EQ(temp.substr(0, dir.path().size() + 1), dir.path() + "/");
    // The closed temporary is the complete file already.
    const Decoded d = decode(temp);
    ASSERT_TRUE(d.ok) << d.err;
    EXPECT_TRUE(d.samples == in);
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0);
    ASSERT_OK(w.commit());
    EXPECT_EQ(dir.names(), std::vector<std::string>{"take.flac"});
    EXPECT_TRUE(decode(target).samples == in);
  }

  // Abandoned after open, after writing, and after close.
  for (int stop = 0; stop < 3; ++stop) {
    SCOPED_TRACE(stop);
    write_file(target, original);
    {
      Writer w;
      ASSERT_OK(w.open(target.c_str(), 44100, 2));
      if (stop >= 1)
        ASSERT_OK(w.write(in.data(), 5000));
      if (stop >= 2)
        ASSERT_OK(w.close());
      EXPECT_EQ(dir.names().size(), 2u); // the target and the temporary
    }
    EXPECT_EQ(bvtest::read_file(target), original);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"take.flac"});
  }
}

// Calls out of order fail without touching anything, and a failed writer
// keeps failing with its first message.
TEST(Writer, CallsOutOfOrderFail) {
  PlainDir dir;
  const std::vector<float> in = make_tones(100, 44100, 2);
  {
    Writer w;
    EXPECT_FALSE(w.write(in.data(), 100).ok());
    EXPECT_FALSE(w.finish().ok());
    ASSERT_OK(w.open(dir.file("a.wav").c_str(), 44100, 2));
    EXPECT_FALSE(w.open(dir.file("b.wav").c_str(), 44100, 2).ok());
    EXPECT_FALSE(w.commit().ok()); // not closed yet
    ASSERT_OK(w.write(in.data(), 100));
    ASSERT_OK(w.finish());
    EXPECT_FALSE(w.write(in.data(), 100).ok());
  }
  {
    Writer w;
    const Status st = w.open(dir.file("a.aiff").c_str(), 44100, 2);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(w.write(in.data(), 100).message(), st.message());
    EXPECT_EQ(w.finish().message(), st.message());
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"a.wav"});
  EXPECT_EQ(decode(dir.file("a.wav")).samples, in);
}

// A codec, bit rate or rate chosen: the file holds what was asked for; a
// codec the container cannot hold is refused before anything is written;
// lossless codecs have no bit rate to set.
TEST(Writer, ChosenCodecBitRateAndRate) {
  PlainDir dir;
  const std::vector<float> tones = make_tones(44100, 44100, 1);
  struct Case {
    const char *name;
    OutputChoices choices;
    const char *want; // in ffprobe's stream lines
  };
  const Case cases[] = {
      {"a.m4a", {"alac", 0, 0}, "codec_name=alac\nsample_rate=44100"},
      {"b.ogg", {"libopus", 0, 0}, "codec_name=opus"},
      {"c.mp3", {"", 64, 22050}, "codec_name=mp3\nsample_rate=22050"},
      {"d.flac", {"flac", 96, 16000}, "codec_name=flac\nsample_rate=16000"},
      {"e.wav", {"", 0, 8000}, "codec_name=pcm_s16le\nsample_rate=8000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    Result<OutputPlan> plan = plan_output(path.c_str(), 44100, 1, 0, c.choices);
    ASSERT_TRUE(plan.ok()) << plan.message();
    Writer w;
    WriteExtras extras;
    extras.choices = c.choices;
    ASSERT_TRUE(w.open(path.c_str(), 44100, 1, extras).ok());
    EXPECT_EQ(w.encoder_rate(), plan->encoder_rate);
    ASSERT_TRUE(w.write(tones.data(), 44100).ok());
    ASSERT_TRUE(w.finish().ok());
    EXPECT_NE(probe(path).find(c.want), std::string::npos) << probe(path);
    // The tone is still there at the rate written.
    const Decoded d = decode(path);
    ASSERT_TRUE(d.ok) << d.err;
    EXPECT_EQ(d.rate, plan->encoder_rate);
    EXPECT_GT(tone_share(d.samples.data(), d.frames, 1, 0, d.rate, tone_hz(0)), 0.9);
  }
  // The bit rate asked for is the one the mp3 stream declares.
  std::string rate;
  bvtest::run("ffprobe -v error -show_entries stream=bit_rate -of csv=p=0 '" + dir.file("c.mp3") +
                  "'",
              &rate);
  EXPECT_EQ(rate, "64000\n");
  const Result<OutputPlan> refused =
      plan_output(dir.file("f.wav").c_str(), 44100, 1, 0, OutputChoices{"libopus", 0, 0});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "codec libopus cannot be written in wav (it goes in opus ogg)");
  EXPECT_FALSE(
      plan_output(dir.file("g.mp3").c_str(), 44100, 1, 0, OutputChoices{"mp3", 0, 0}).ok());
  // A bit rate the encoder refuses is named in the message.
  {
    Writer w;
    WriteExtras extras;
    extras.choices = OutputChoices{"", 512, 0};
    const Status st = w.open(dir.file("i.ogg").c_str(), 44100, 1, extras);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "cannot open encoder libvorbis at 44100 Hz with 1 channel at 512 kb/s");
  }
  // A name with a NUL byte inside is shown whole, not cut to a known one.
  const Result<OutputPlan> nul = plan_output(dir.file("h.wav").c_str(), 44100, 1, 0,
                                             OutputChoices{std::string("pcm\0x", 5), 0, 0});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.message(),
            "unknown codec pcm\\0x (aac, alac, libmp3lame, flac, pcm, libopus, libvorbis)");
}

// Output choices the format ignores or the encoder changes are named in the
// plan's warnings, one line each, and the choices it writes as asked give
// none. Each row: the output, the options document, the input's rate and
// channels, the warning ("" for none).
TEST(Writer, ChoicesChangedOrIgnoredAreNamed) {
  struct Case {
    const char *out;
    const char *doc;
    int rate, channels;
    const char *want;
  };
  const Case cases[] = {
      {"a.mp3", R"({"bitrate_kbps":512})", 44100, 2,
       R"("bitrate_kbps" 512 is above libmp3lame's 320 kb/s at 44100 Hz: 320 kb/s used)"},
      {"a.mp3", R"({"bitrate_kbps":200})", 48000, 2,
       R"("bitrate_kbps" 200 is not one of libmp3lame's bit rates at 48000 Hz: 192 kb/s used)"},
      {"a.mp3", R"({"bitrate_kbps":8})", 44100, 1,
       R"("bitrate_kbps" 8 is below libmp3lame's 32 kb/s at 44100 Hz: 32 kb/s used)"},
      {"a.mp3", R"({"bitrate_kbps":320})", 22050, 2,
       R"("bitrate_kbps" 320 is above libmp3lame's 160 kb/s at 22050 Hz: 160 kb/s used)"},
      {"a.mp3", R"({"bitrate_kbps":128})", 8000, 1,
       R"("bitrate_kbps" 128 is above libmp3lame's 64 kb/s at 8000 Hz: 64 kb/s used)"},
      {"a.m4a", R"({"bitrate_kbps":320})", 44100, 1,
       R"("bitrate_kbps" 320 is above aac's 264.6 kb/s at 44100 Hz with 1 channel: 264.6 kb/s used)"},
      {"a.ogg", R"({"bitrate_kbps":16})", 44100, 2,
       R"("bitrate_kbps" 16 is not a bit rate libvorbis codes at 44100 Hz with 2 channels: 12000 Hz used)"},
      {"a.flac", R"({"bitrate_kbps":96})", 44100, 2,
       R"("bitrate_kbps" 96 sets the bit rate of a lossy format, and flac is lossless: ignored)"},
      {"a.wav", R"({"bitrate_kbps":96})", 44100, 2,
       R"("bitrate_kbps" 96 sets the bit rate of a lossy format, and wav is lossless: ignored)"},
      {"a.m4a", R"({"codec":"alac","bitrate_kbps":96})", 44100, 2,
       R"("bitrate_kbps" 96 sets the bit rate of a lossy format, and m4a with alac is lossless: ignored)"},
      {"a.mp3", R"({"bit_depth":24})", 44100, 2,
       R"("bit_depth" 24 sets the samples of a lossless format, and mp3 is lossy: ignored)"},
      {"a.m4a", R"({"bit_depth":16})", 44100, 2,
       R"("bit_depth" 16 sets the samples of a lossless format, and m4a is lossy: ignored)"},
      {"a.ogg", R"({"bit_depth":24})", 44100, 2,
       R"("bit_depth" 24 sets the samples of a lossless format, and ogg is lossy: ignored)"},
      {"a.opus", R"({"bit_depth":32})", 48000, 2,
       R"("bit_depth" 32 sets the samples of a lossless format, and opus is lossy: ignored)"},
      {"a.ogg", R"({"codec":"libopus","bit_depth":16})", 48000, 2,
       R"("bit_depth" 16 sets the samples of a lossless format, and ogg with libopus is lossy: ignored)"},
      {"a.mp3", R"({"sample_rate":96000})", 44100, 2,
       R"("sample_rate" 96000 is not a rate libmp3lame takes: 48000 Hz used)"},
      {"a.m4a", R"({"sample_rate":192000})", 44100, 2,
       R"("sample_rate" 192000 is not a rate aac takes: 96000 Hz used)"},
      {"a.opus", R"({"sample_rate":44100})", 48000, 2,
       R"("sample_rate" 44100 is not a rate libopus takes: 48000 Hz used)"},
      {"a.ogg", R"({"sample_rate":8000})", 44100, 2,
       R"("sample_rate" 8000 is not a rate libvorbis takes with 2 channels at 160 kb/s: 16000 Hz used)"},
      // Written as asked.
      {"a.mp3", R"({"bitrate_kbps":320,"sample_rate":48000})", 44100, 2, ""},
      {"a.mp3", R"({"bitrate_kbps":64,"sample_rate":22050})", 44100, 1, ""},
      {"a.m4a", R"({"bitrate_kbps":320})", 44100, 2, ""},
      {"a.m4a", R"({"codec":"alac","bit_depth":24})", 44100, 2, ""},
      {"a.opus", R"({"bitrate_kbps":512,"sample_rate":24000})", 44100, 2, ""},
      {"a.ogg", R"({"bitrate_kbps":256})", 44100, 2, ""},
      {"a.flac", R"({"bit_depth":24,"sample_rate":96000})", 44100, 2, ""},
      {"a.wav", R"({"bit_depth":32,"sample_rate":8000})", 44100, 2, ""},
      // Input rates the encoder does not take are no choice of the caller's.
      {"a.mp3", "{}", 96000, 2, ""},
      {"a.ogg", "{}", 8000, 1, ""},
  };
  PlainDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.out) + " " + c.doc + " " + std::to_string(c.rate));
    EnhanceOptions opts;
    ASSERT_OK(parse_options(c.doc, &opts));
    ASSERT_TRUE(opts.warnings.empty());
    const Result<OutputPlan> plan = plan_output(dir.file(c.out).c_str(), c.rate, c.channels, 0,
                                                output_choices(opts, 16, false));
    ASSERT_TRUE(plan.ok()) << plan.message();
    const std::vector<std::string> want =
        *c.want ? std::vector<std::string>{c.want} : std::vector<std::string>{};
    EXPECT_EQ(plan->warnings, want);
  }
  // A bit rate the encoder refuses outright is refused by the plan, with
  // the message of the open, before any audio is made.
  for (const char *name : {"c.opus", "c.ogg"}) {
    SCOPED_TRACE(name);
    WriteExtras extras;
    extras.choices.codec = "libopus";
    extras.choices.bitrate_kbps = 300;
    const std::string out = dir.file(name);
    const Result<OutputPlan> refused = plan_output(out.c_str(), 48000, 1, 0, extras.choices);
    ASSERT_FALSE(refused.ok());
    Writer w;
    const Status st = w.open(out.c_str(), 48000, 1, extras);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(refused.message(), st.message());
    EXPECT_EQ(
        st.message(),
        "cannot open encoder libopus at 48000 Hz with 1 channel at 300 kb/s: Invalid argument");
  }
  // The bit rate named as used is the one the mp3 stream declares.
  const std::string path = dir.file("b.mp3");
  const std::vector<float> tones = make_tones(4410, 44100, 2);
  Writer w;
  WriteExtras extras;
  extras.choices.bitrate_kbps = 512;
  ASSERT_OK(w.open(path.c_str(), 44100, 2, extras));
  ASSERT_OK(w.write(tones.data(), 4410));
  ASSERT_OK(w.finish());
  std::string rate;
  bvtest::run("ffprobe -v error -show_entries stream=bit_rate -of csv=p=0 '" + path + "'", &rate);
  EXPECT_EQ(rate, "320000\n");
}

// Samples far above full scale, and values that are not numbers, as a
// stage may hand them on from a damaged float source: each lossy encoder
// is given them bounded at +48 dBFS and codes loud audio (libopus coded
// silence, libmp3lame ended the process), and a float wav keeps its overs
// and holds 0 where a sample was not a number.
TEST(Writer, SamplesFarAboveFullScale) {
  PlainDir dir;
  const int rate = 48000;
  const int64_t frames = rate / 2;
  const struct {
    const char *name;
    float amplitude;
    float low, high; // the decoded peak
  } cases[] = {
      {"a.mp3", 1e8f, 100, 600}, {"b.opus", 1e4f, 100, 600},     {"c.ogg", 1e8f, 100, 600},
      {"d.m4a", 1e4f, 100, 600}, {"e.wav", 1e30f, 1e29f, 1e31f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> in(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i)
      in[static_cast<size_t>(i)] =
          c.amplitude * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / rate));
    in[1000] = NAN;
    in[2000] = INFINITY;
    in[3000] = -INFINITY;
    const std::string path = dir.file(c.name);
    const bool wav = std::strcmp(c.name, "e.wav") == 0;
    Writer w;
    WriteExtras extras;
    extras.choices.bit_depth = wav ? 32 : 0;
    ASSERT_OK(w.open(path.c_str(), rate, 1, extras));
    ASSERT_OK(w.write(in.data(), frames));
    ASSERT_OK(w.finish());
    const Decoded d = decode(path);
    ASSERT_TRUE(d.ok) << d.err;
    double peak = 0, energy = 0;
    for (float s : d.samples) {
      ASSERT_TRUE(std::isfinite(s));
      peak = std::max(peak, static_cast<double>(std::fabs(s)));
      energy += static_cast<double>(s) * s;
    }
    EXPECT_GE(peak, c.low);
    EXPECT_LE(peak, c.high);
    // Loud throughout, not silence with a burst (+20 dBFS RMS at least).
    EXPECT_GT(std::sqrt(energy / static_cast<double>(d.samples.size())), 10.0);
    if (wav) {
      ASSERT_EQ(d.frames, frames);
      EXPECT_EQ(d.samples[1000], 0.0f);
      EXPECT_EQ(d.samples[2000], 0.0f);
      EXPECT_EQ(d.samples[3000], 0.0f);
    }
  }
}
