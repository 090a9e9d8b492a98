#include "media/output_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/debug.h"

namespace bv {

namespace {

// Temporaries are named ".<base>.bv-<8 characters>", base cut to 200 bytes
// to keep the name within the file system's limit of 255.
constexpr std::size_t kBaseBytes = 200;
constexpr const char *kTempMark = ".bv-";
constexpr std::size_t kSuffixChars = 8;

// Symbolic links followed before the name counts as a loop.
constexpr int kMaxLinks = 40;

// The message with the system's reason (err, an errno value) after it.
Error cannot_open(const char *out_path, int err) {
  return fail(ErrorKind::Io, "cannot open output file %s: %s", out_path, std::strerror(err));
}

// What a target that is not a regular file is, for the message.
const char *node_kind(mode_t mode) {
  if (S_ISDIR(mode))
    return "it is a directory";
  if (S_ISFIFO(mode))
    return "it is a pipe";
  if (S_ISSOCK(mode))
    return "it is a socket";
  if (S_ISBLK(mode))
    return "it is a block device";
  return "it is not a regular file";
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kSuffixChars];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) ^
                           (static_cast<unsigned long long>(getpid()) << 32) ^
                           reinterpret_cast<uintptr_t>(&ts);
    for (unsigned char &b : bytes) {
      b = static_cast<unsigned char>(v);
      v = v * 6364136223846793005ULL + 1442695040888963407ULL;
    }
  }
  std::string s;
  for (unsigned char b : bytes)
    s += kChars[b % (sizeof kChars - 1)];
  return s;
}

// The folder part of a path, with its slash ("" for a bare name).
std::string folder_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The file a chain of symbolic links at path ends at, whether or not it
// exists (a relative link is read from its own folder); path itself when it
// is not a link. False for a loop or an unreadable link.
bool follow_links(const std::string &path, std::string *out) {
  std::string at = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat ls;
    if (lstat(at.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) {
      *out = at;
      return true;
    }
    char buf[4096];
    const ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
    if (n <= 0) {
      if (n == 0)
        errno = ENOENT;
      return false;
    }
    const std::string link(buf, static_cast<std::size_t>(n));
    at = link[0] == '/' ? link : folder_of(at) + link;
  }
  errno = ELOOP;
  return false;
}

// Whether name (in folder dir, as dir + name) is one of base's temporaries.
bool is_temp_of(const std::string &name, const std::string &base) {
  const std::string prefix = "." + base + kTempMark;
  return name.size() == prefix.size() + kSuffixChars && name.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

int remove_stale_temporaries(const std::string &target) {
  const std::string dir = folder_of(target);
  const std::string base = target.substr(dir.size(), kBaseBytes);
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d)
    return 0;
  int removed = 0;
  while (const dirent *e = readdir(d)) {
    if (!is_temp_of(e->d_name, base))
      continue;
    const std::string path = dir + e->d_name;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
      continue;
    // Held by a live writer: its own. Free: the writer died; the name is
    // removed while the lock is held, and only when it is still this file.
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino && unlink(path.c_str()) == 0)
      ++removed;
    close(fd);
  }
  closedir(d);
  return removed;
}

void OutputFile::discard() {
  if (!temp_.empty())
    unlink(temp_.c_str());
  temp_.clear();
  if (lock_fd_ >= 0)
    close(lock_fd_);
  lock_fd_ = -1;
}

Status OutputFile::prepare(const char *out_path) {
  discard();
  links_ = 0;
  links_broken_ = 0;
  url_.clear();
  direct_.clear();
  if (!follow_links(out_path, &target_))
    return cannot_open(out_path, errno);
  struct stat ts;
  const bool exists = stat(target_.c_str(), &ts) == 0;
  if (exists && S_ISCHR(ts.st_mode)) {
    url_ = out_path;
    direct_ = out_path;
    return {};
  }
  if (exists && !S_ISREG(ts.st_mode))
    return fail(ErrorKind::Io, "cannot write output file %s: %s", out_path, node_kind(ts.st_mode));
  if (exists && access(target_.c_str(), W_OK) != 0)
    return cannot_open(out_path, errno);

  (void)remove_stale_temporaries(target_);
  const std::string dir = folder_of(target_);
  const std::string base = target_.substr(dir.size(), kBaseBytes);
  int last_err = EEXIST; // why the last name tried could not be taken
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dir + "." + base + kTempMark + random_suffix();
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      return cannot_open(out_path, errno);
    }
    // Locked, and still this name's file: a cleaner that took the lock
    // first (between the open and the flock) removes it, and another name
    // is tried.
    struct stat mine, named;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked || fstat(fd, &mine) != 0 || lstat(name.c_str(), &named) != 0 ||
        named.st_ino != mine.st_ino || named.st_dev != mine.st_dev) {
      last_err = locked ? EEXIST : errno;
      close(fd);
      continue;
    }
    temp_ = std::move(name);
    lock_fd_ = fd;
    if (exists) {
      (void)fchmod(fd, ts.st_mode & 07777);
      // The owner and group where the caller may set them (root, or a
      // group of the caller's), else the group alone, else the caller's.
      if (ts.st_uid != mine.st_uid || ts.st_gid != mine.st_gid) {
        if (fchown(fd, ts.st_uid, ts.st_gid) != 0)
          (void)fchown(fd, static_cast<uid_t>(-1), ts.st_gid);
        // A change of owner clears the set-id bits: set them again.
        (void)fchmod(fd, ts.st_mode & 07777);
      }
      links_ = ts.st_nlink > 1 ? static_cast<int>(ts.st_nlink - 1) : 0;
    }
    // The explicit protocol keeps a name with a ":" from being taken for a
    // URL.
    url_ = "file:" + temp_;
    return {};
  }
  return cannot_open(out_path, last_err);
}

bool OutputFile::commit() {
  if (temp_.empty())
    return true;
  if (rename(temp_.c_str(), target_.c_str()) != 0)
    return false;
  temp_.clear();
  if (lock_fd_ >= 0)
    close(lock_fd_);
  lock_fd_ = -1;
  links_broken_ = links_;
  if (links_broken_ > 0)
    debug_print("output %s replaced: its %d other hard link(s) keep the previous content\n",
                target_.c_str(), links_broken_);
  return true;
}

} // namespace bv
