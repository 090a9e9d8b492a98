#include "support/testutil.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace bvtest {

std::string fixture(const std::string &name) {
  const char *dir = std::getenv("BV_FIXTURES");
  return std::string(dir ? dir : BV_FIXTURE_DIR) + "/" + name;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/bvtest.XXXXXX";
  if (!mkdtemp(tmpl))
    throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0)
    std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  if (const char *old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/bvstderr.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0)
    throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  std::fflush(stderr);
  saved_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

std::string StderrCapture::text() {
  if (!done_) {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    done_ = true;
    text_ = read_file(path_);
    unlink(path_.c_str());
  }
  return text_;
}

StderrCapture::~StderrCapture() { text(); }

namespace {
void put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
} // namespace

void write_wav(const std::string &path, int rate, int channels, int bits, int format,
               const std::vector<uint8_t> &data) {
  std::vector<uint8_t> b;
  const uint32_t block = static_cast<uint32_t>(channels * bits / 8);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  put32(b, static_cast<uint32_t>(36 + data.size()));
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(b, 16);
  put16(b, static_cast<uint16_t>(format));
  put16(b, static_cast<uint16_t>(channels));
  put32(b, static_cast<uint32_t>(rate));
  put32(b, static_cast<uint32_t>(rate) * block);
  put16(b, static_cast<uint16_t>(block));
  put16(b, static_cast<uint16_t>(bits));
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f)
    throw std::runtime_error("cannot write " + path);
}

void write_wav_s16(const std::string &path, int rate, int channels,
                   const std::vector<int16_t> &samples) {
  std::vector<uint8_t> data(samples.size() * 2);
  std::memcpy(data.data(), samples.data(), data.size());
  write_wav(path, rate, channels, 16, 1, data);
}

int run(const std::string &cmd, std::string *out) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    text.append(buf, n);
  int st = pclose(p);
  if (out)
    *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

SmallDisk::SmallDisk(const char *size) {
  const std::string at = base.file("disk");
  if (run("mkdir '" + at + "' && mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + at +
          "' 2>/dev/null") == 0)
    path = at;
}

SmallDisk::~SmallDisk() {
  if (!path.empty())
    (void)run("umount '" + path + "'");
}

// ---- Float samples and 16-bit values.

std::vector<float> from_s16(const std::vector<int16_t> &samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    out[i] = static_cast<float>(samples[i]) / 32768.0f;
  return out;
}

std::vector<int16_t> to_s16(const std::vector<float> &samples) {
  std::vector<int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const long v = std::lround(static_cast<double>(samples[i]) * 32768.0);
    out[i] = static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
  }
  return out;
}

} // namespace bvtest
