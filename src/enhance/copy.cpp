// Byte copies of an input that needs no processing, put in place as the
// writer puts its files: under a temporary name beside the target, renamed
// over it when complete.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "enhance/stages.h"
#include "media/output_file.h"

namespace bv {
std::string lower_extension(const char *path) {
  const char *slash = std::strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  const char *dot = std::strrchr(base, '.');
  std::string ext = dot && dot != base ? std::string(dot + 1) : std::string();
  for (char &ch : ext)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

bool same_container(const char *in_path, const char *out_path) {
  const std::string a = lower_extension(in_path);
  return !a.empty() && a == lower_extension(out_path);
}

Result<bool> copy_input_over(const char *in_path, const char *out_path) {
  struct stat in_st, out_st;
  if (stat(in_path, &in_st) != 0)
    return fail(ErrorKind::Io, "cannot read input file %s", in_path);
  // A target the writer would refuse or write directly (a device) is left
  // to the writer, which knows what to do with it and what to say.
  OutputFile file;
  if (!file.prepare(out_path).ok() || file.direct())
    return false;
  if (stat(file.target().c_str(), &out_st) == 0 && out_st.st_dev == in_st.st_dev &&
      out_st.st_ino == in_st.st_ino)
    return true; // the output is the input: it holds the result already
  const int in = open(in_path, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return fail(ErrorKind::Io, "cannot read input file %s", in_path);
  const int out = open(file.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) {
    const int err = errno;
    close(in);
    return fail(ErrorKind::Io, "cannot open output file %s: %s", out_path, std::strerror(err));
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = read(in, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      close(in);
      close(out);
      return fail(ErrorKind::Io, "cannot read input file %s", in_path);
    }
    if (got == 0)
      break;
    if (!write_fully(out, buf, static_cast<std::size_t>(got))) {
      const int err = errno;
      close(in);
      close(out);
      return fail(ErrorKind::Io, "cannot write output file %s: %s", out_path, std::strerror(err));
    }
  }
  close(in);
  if (close(out) != 0 || !file.commit())
    return fail(ErrorKind::Io, "cannot write output file %s: %s", out_path, std::strerror(errno));
  return true;
}

} // namespace bv
