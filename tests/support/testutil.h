// Helpers shared by the tests: fixture paths, temporary directories,
// captured standard error, small WAV writer, running commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bvtest {

// Path of a fixture made by make_fixtures.sh.
std::string fixture(const std::string &name);

// A fresh directory under /tmp, removed with its content on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// A small tmpfs of the given size ("2m") mounted over a fresh folder while
// it lives; path is empty when mounting is not allowed here (the test is
// then skipped).
struct SmallDisk {
  TempDir base;
  std::string path;
  explicit SmallDisk(const char *size);
  ~SmallDisk();
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;
};

// Sets an environment variable for the lifetime of the object, restoring
// the previous state afterwards. A null value unsets it.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();

private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Captures what is written to file descriptor 2 between construction and
// text().
class StderrCapture {
public:
  StderrCapture();
  ~StderrCapture();
  std::string text(); // stops the capture on first call

private:
  int saved_ = -1;
  std::string path_;
  bool done_ = false;
  std::string text_;
};

// Writes a canonical WAV file. format: 1 = integer PCM, 3 = IEEE float.
// bits: 8, 16, 24 or 32. `data` is the raw interleaved sample bytes.
void write_wav(const std::string &path, int rate, int channels, int bits, int format,
               const std::vector<uint8_t> &data);
void write_wav_s16(const std::string &path, int rate, int channels,
                   const std::vector<int16_t> &samples);

// Runs a shell command; returns its exit status and fills *out with its
// standard output when given.
int run(const std::string &cmd, std::string *out = nullptr);

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// ---- Float samples and 16-bit values.

// Each 16-bit value x as the float sample x / 32768.
std::vector<float> from_s16(const std::vector<int16_t> &samples);
// Each float sample to the nearest 16-bit value (x * 32768, rounded),
// clamped to the 16-bit range.
std::vector<int16_t> to_s16(const std::vector<float> &samples);

} // namespace bvtest
