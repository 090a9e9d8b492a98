// Byte copies of an input that needs no processing, put in place as the
// writer puts its files: under a temporary name beside the target, renamed
// over it when complete.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "enhance/stages.h"

namespace bv {
namespace {

// The extension of a path's last component, without its dot ("" when none).
std::string extension_of(const char *path) {
  const char *slash = std::strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  const char *dot = std::strrchr(base, '.');
  return dot && dot != base ? std::string(dot + 1) : std::string();
}

// Writes all of n bytes; false on a failure.
bool write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The temporary beside the target, removed unless it was put in place.
class TempFile {
public:
  ~TempFile() {
    if (fd_ >= 0)
      close(fd_);
    if (!name_.empty())
      unlink(name_.c_str());
  }
  bool make(const std::string &target, mode_t mode) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = target.substr(dir.size(), 200);
    for (int attempt = 0; attempt < 100; ++attempt) {
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      std::string name = dir + "." + base + ".bv-copy-" + std::to_string(getpid()) + "-" +
                         std::to_string(ts.tv_nsec + attempt);
      fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        name_ = std::move(name);
        return true;
      }
      if (errno != EEXIST)
        return false;
    }
    return false;
  }
  int fd() const { return fd_; }
  bool close_file() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }
  bool put_in_place(const std::string &target) {
    if (rename(name_.c_str(), target.c_str()) != 0)
      return false;
    name_.clear();
    return true;
  }

private:
  int fd_ = -1;
  std::string name_;
};

} // namespace

bool same_container(const char *in_path, const char *out_path) {
  const std::string a = extension_of(in_path), b = extension_of(out_path);
  return !a.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

Result<bool> copy_input_over(const char *in_path, const char *out_path) {
  std::string target = out_path;
  struct stat ls;
  if (lstat(out_path, &ls) == 0 && S_ISLNK(ls.st_mode)) {
    // Write through a link to the file it names, keeping the link.
    if (char *real = realpath(out_path, nullptr)) {
      target = real;
      std::free(real);
    }
  }
  struct stat in_st, out_st;
  if (stat(in_path, &in_st) != 0)
    return fail("cannot read input file %s", in_path);
  const bool exists = stat(target.c_str(), &out_st) == 0;
  if (exists && !S_ISREG(out_st.st_mode))
    return false; // a device or other node: the writer knows what to do
  if (exists && out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino)
    return true; // the output is the input: it holds the result already
  const int in = open(in_path, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return fail("cannot read input file %s", in_path);
  TempFile temp;
  if (!temp.make(target, exists ? out_st.st_mode & 07777 : 0666)) {
    close(in);
    return fail("cannot open output file %s", out_path);
  }
  if (exists)
    (void)fchmod(temp.fd(), out_st.st_mode & 07777);
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = read(in, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      close(in);
      return fail("cannot read input file %s", in_path);
    }
    if (got == 0)
      break;
    if (!write_all(temp.fd(), buf, static_cast<std::size_t>(got))) {
      close(in);
      return fail("cannot write output file %s: %s", out_path, std::strerror(errno));
    }
  }
  close(in);
  if (!temp.close_file())
    return fail("cannot write output file %s: %s", out_path, std::strerror(errno));
  if (!temp.put_in_place(target))
    return fail("cannot write output file %s: %s", out_path, std::strerror(errno));
  return true;
}

} // namespace bv
