/*
 * Wraps POSIX and stdio calls for path checks, sizes, folder creation and complete writes. No
 * answer is cached, so a path can change between a check and its use.
 */
#include "base/fs.h"

#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <sys/stat.h>

namespace bv {

bool is_regular_file(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

Status check_input_file(const char *path) {
  struct stat st;
  if (::stat(path, &st) != 0)
    return fail(ErrorKind::NotFound, "file not found: %s", path);
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::NotFound, "not a regular file: %s", path);
  return {};
}

bool is_directory(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t file_size(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (!f)
    return -1;
  int64_t size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0)
    size = ftello(f);
  std::fclose(f);
  return size;
}

void make_dirs(const char *dir) {
  // The whole name: a folder named by a cut copy is another folder.
  std::string copy(dir);
  // Cuts the name at each separator in turn: "a/b/c" makes "a", then "a/b", and the call after the
  // loop makes the whole. Starting at 1 keeps an absolute path's leading slash from giving an
  // empty name.
  for (std::size_t i = copy.empty() ? 0 : 1; i < copy.size(); ++i) {
    if (copy[i] == '/' || copy[i] == '\\') {
      const char saved = copy[i];
      copy[i] = '\0';
      ::mkdir(copy.c_str(), 0755);
      copy[i] = saved;
    }
  }
  ::mkdir(copy.c_str(), 0755);
}

std::string parent_dir(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

bool write_fully(int fd, const char *p, std::size_t n, int64_t at) {
  while (n > 0) {
    const ssize_t w = at < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // A short write moves all three on together: 10 bytes at offset 100 with 4 written leave 6 for
    // offset 104. A negative offset stays as it is, since write() moves the descriptor's own
    // position.
    p += w;
    n -= static_cast<std::size_t>(w);
    if (at >= 0)
      at += w;
  }
  return true;
}

} // namespace bv
