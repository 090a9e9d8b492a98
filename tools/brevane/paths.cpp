/*
 * Vets the paths a command is given and moves bytes between descriptors and files. The functions
 * that check or copy answer with an optional string, where no value means success and a value is
 * the reason to show. same_file serves both the output check and the side-file check, so both
 * agree on when two spellings name one file. ScratchDir::make has to succeed before file() gives a
 * path inside the folder, and the destructor then empties and removes that folder.
 */
#include "paths.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bv::cli {

namespace {

// Works on the text alone: "a/b" gives "a", "/b" gives "/" rather than an empty string, and a bare
// "b" gives ".", so the result can be passed to stat or access.
std::string parent_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The absolute path with its folder resolved (links included), or the path
// as given when its folder does not exist.
std::string normalized(const std::string &path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf))
    return buf;
  // An output not yet made has no real path of its own, but its folder may. Resolving just the
  // folder still lets "x/../new.wav" and "new.wav" compare equal.
  if (::realpath(parent_of(path).c_str(), buf))
    return std::string(buf) + "/" + base_of(path);
  return path;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which bytes above 127 become where char is signed;
  // hence the cast first.
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every extension the command reads or writes as audio.
bool audio_extension(const std::string &path) {
  // Cutting to the last part first keeps a dot in a folder name out of it: "a.wav/plot" has no
  // extension.
  const std::string base = base_of(path);
  const std::size_t dot = base.rfind('.');
  // A leading dot marks a hidden file, so ".wav" counts as having no extension, while "take.WAV"
  // yields "wav".
  if (dot == std::string::npos || dot == 0)
    return false;
  const std::string ext = lower(base.substr(dot + 1));
  for (const char *e : {"wav", "flac", "m4a", "mp4", "mp3", "ogg", "opus", "aac", "wma", "webm",
                        "mov", "mkv", "aif", "aiff", "ac3", "m4b", "wv", "caf", "mka"})
    if (ext == e)
      return true;
  return false;
}

} // namespace

std::optional<std::string> refused_name(const std::string &path, bool output) {
  // rfind with position 0 can match only at the start, making this a prefix test. "./pipe:1"
  // therefore passes as an ordinary file name.
  if (path.rfind("pipe:", 0) == 0 || path.rfind("/dev/", 0) == 0 ||
      path.rfind("/proc/self/fd/", 0) == 0)
    return path + ": the command " + (output ? "writes files" : "reads files") +
           ", not streams or devices; use - for standard " + (output ? "output" : "input");
  return std::nullopt;
}

std::optional<std::string> input_problem(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return "cannot read " + path + ": " + std::strerror(errno);
  // Tested before access, because a readable folder would pass the R_OK check.
  if (S_ISDIR(st.st_mode))
    return path + ": is a directory (use brevane batch)";
  if (::access(path.c_str(), R_OK) != 0)
    return "cannot read " + path + ": " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> output_problem(const std::string &out, const std::string &in, bool force,
                                          bool in_place) {
  struct stat st;
  const std::string parent = parent_of(out);
  if (::stat(parent.c_str(), &st) != 0)
    return "cannot write " + out + ": " + parent + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode))
    return "cannot write " + out + ": " + parent + ": not a directory";
  if (::access(parent.c_str(), W_OK) != 0)
    return "cannot write " + out + ": " + parent + ": " + std::strerror(errno);
  // lstat sees a link even when its target is gone, so a dangling link counts as something that
  // would be replaced. ENOENT is the good case: nothing is there, and force and in_place no longer
  // matter.
  if (::lstat(out.c_str(), &st) != 0)
    return errno == ENOENT
               ? std::nullopt
               : std::optional<std::string>("cannot write " + out + ": " + std::strerror(errno));
  if (::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "cannot write " + out + ": is a directory";
  // Comes before the force test, so force alone never permits replacing the input, and in_place
  // permits it without force.
  if (same_file(out, in)) {
    if (!in_place)
      return out + " is the input itself: give --in-place to replace it";
    return std::nullopt;
  }
  if (!force)
    return out + " exists: give -f (--force) to replace it";
  return std::nullopt;
}

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  // Inode numbers are unique only within one device, so both are compared. Hard links and symbolic
  // links to one file count as the same.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return normalized(a) == normalized(b);
}

std::optional<std::string> side_file_problem(const std::string &flag, const std::string &path,
                                             const std::vector<std::string> &taken) {
  // Everywhere else on the line "-" is standard input or output.
  if (path == "-")
    return flag + " writes a file, not standard output: give it a file name";
  if (audio_extension(path))
    return flag + " " + path +
           ": a name with an audio extension is refused, so that it cannot "
           "replace a recording";
  // The first match decides the message: an identical spelling reads "is also given", while
  // "./p.png" against "p.png" names the other spelling.
  for (const std::string &t : taken)
    if (same_file(path, t))
      return flag + " " + path + " is also " + (t == path ? "given" : t) + " elsewhere on the line";
  return std::nullopt;
}

namespace {

// The path with empty and "." parts and a trailing slash left out: how a
// folder the command makes is compared with one named for a side file.
std::string lexical(const std::string &path) {
  std::string out = path.size() > 0 && path[0] == '/' ? "/" : "";
  std::size_t at = 0;
  // The bound includes path.size() so that the last part is handled; at then becomes size + 1 and
  // the loop ends. "./a//b/" yields ".", "a", "", "b", "" and so "a/b". A ".." part is kept as it
  // stands.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos)
      end = path.size();
    const std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".")
      out += (out.empty() || out == "/" ? "" : "/") + part;
    at = end + 1;
  }
  return out.empty() ? "." : out;
}

} // namespace

std::optional<std::string> side_file_unwritable(const std::string &path, const std::string &made) {
  const auto cannot = [&](int error) {
    return "cannot write " + path + ": " + std::strerror(error);
  };
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return cannot(EISDIR);
  const std::string dir = parent_of(path);
  if (::stat(dir.c_str(), &st) != 0) {
    // Saved at once, since the string work below may change errno.
    const int error = errno;
    const std::string d = lexical(dir), m = made.empty() ? "" : lexical(made);
    // The missing folder is accepted when it is made or one of its parents. With made "out/songs",
    // "out/plot.png" passes because "out" has to exist first, but "out/songs/x/plot.png" does not.
    // The added slash keeps "out" from matching "out2".
    if (error == ENOENT && !m.empty() &&
        (m == d || m.compare(0, d.size() + 1, d == "/" ? d : d + "/") == 0))
      return std::nullopt;
    return cannot(error);
  }
  if (!S_ISDIR(st.st_mode))
    return cannot(ENOTDIR);
  // Creating an entry in a folder needs search permission as well as write permission.
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return cannot(errno);
  return std::nullopt;
}

ScratchDir::~ScratchDir() {
  // Empty until make succeeds, so an unused or failed object removes nothing.
  if (dir_.empty())
    return;
  if (DIR *d = ::opendir(dir_.c_str())) {
    // Goes one level deep only: keep plain files here, not subfolders, since rmdir removes only an
    // empty folder.
    while (struct dirent *e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        ::unlink((dir_ + "/" + e->d_name).c_str());
    ::closedir(d);
  }
  ::rmdir(dir_.c_str());
}

// Call it once per object: a second success overwrites dir_, and the first folder would no longer
// be removed.
std::optional<std::string> ScratchDir::make() {
  const char *tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/brevane-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
  // buffer.
  if (!::mkdtemp(templ.data()))
    return "cannot make a temporary folder in " + parent_of(templ) + ": " + std::strerror(errno);
  dir_ = templ;
  return std::nullopt;
}

namespace {

bool write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    // A pipe or terminal may take fewer bytes than offered: if 4 of 10 are written, the loop goes
    // on with the remaining 6.
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies from one descriptor to the other; false with errno set on failure.
bool pump(int from, int to) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    if (!write_all(to, buf, static_cast<std::size_t>(n)))
      return false;
  }
}

} // namespace

std::optional<std::string> copy_stream(int from, const std::string &to, bool (*stop)()) {
  // O_EXCL makes an existing file an error instead of overwriting it, and mode 0600 keeps the copy
  // to its owner.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return "cannot write " + to + ": " + std::strerror(errno);
  // Waiting for input (a terminal, a slow pipe) ends when stop says so: a
  // signal interrupts poll even where it restarts read.
  std::optional<std::string> why;
  char buf[1 << 16];
  while (!why) {
    pollfd p{from, POLLIN, 0};
    // Without a stop function, or when it returns false, an interrupted wait simply starts again.
    if (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR)
        why = std::string("cannot read standard input: ") + std::strerror(errno);
      else if (stop && stop())
        why = "cancelled";
      continue;
    }
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0)
      break;
    if (n < 0)
      why = std::string("cannot read standard input: ") + std::strerror(errno);
    else if (!write_all(fd, buf, static_cast<std::size_t>(n)))
      why = "cannot write " + to + ": " + std::strerror(errno);
  }
  // Some file systems report a failed write only at close, so its result counts, but an earlier
  // reason is kept.
  if (::close(fd) != 0 && !why)
    why = "cannot write " + to + ": " + std::strerror(errno);
  if (!why && stop && stop())
    why = "cancelled"; // the signal came as the input ended
  return why;
}

// Appends to text without clearing it, and a failure midway leaves the part already read there.
std::optional<std::string> read_file(const std::string &path, std::string *text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::string(std::strerror(errno));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // close may overwrite errno, so the reason is kept first.
      const int saved = errno;
      ::close(fd);
      return std::string(std::strerror(saved));
    }
    if (n == 0)
      break;
    text->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

// Closes only the file it opened; the descriptor to stays open for the caller.
std::optional<std::string> send_file(const std::string &from, int to) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "cannot read " + from + ": " + std::strerror(errno);
  const bool ok = pump(fd, to);
  const int saved = errno;
  ::close(fd);
  if (!ok)
    return std::string("cannot write to standard output: ") + std::strerror(saved);
  return std::nullopt;
}

} // namespace bv::cli
