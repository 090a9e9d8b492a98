/*
 * Feeds arbitrary bytes to the library's parsers, decoder, batch planner and tag editors, and
 * checks rules that must hold whatever the bytes are. An entry returns an empty string when the
 * rules held and otherwise a sentence naming the broken one. Input the library refuses is no
 * finding, though options, media and command lines must be refused with a proper message. The
 * media and batch entries need real files and share one scratch directory under fixed names, so
 * they must not run at the same time within a process. The tag entries work in memory and apply
 * their edit twice.
 */
#include "fuzz/entries.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/measure.h"
#include "args.h"
#include "batch/batch.h"
#include "graph/log_capture.h"
#include "media/decoder.h"
#include "media/flac_comments.h"
#include "media/id3v2.h"
#include "options/options.h"

namespace bvfuzz {

namespace {

// A scratch directory of this process, made on first use and removed with
// what is in it when the process ends, so that replaying the kept inputs in
// a test run leaves nothing behind.
class Scratch {
public:
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer. An unset or
  // empty TMPDIR falls back to /tmp. Failure aborts, since the entries that use files could check
  // nothing without the directory.
  Scratch() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/bvfuzz-XXXXXX";
    if (!mkdtemp(templ.data())) {
      std::perror("bvfuzz: mkdtemp");
      std::abort();
    }
    dir_ = templ;
  }
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the process.
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy's destructor would remove the directory while the original still uses it.
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  const std::string &dir() const { return dir_; }

private:
  std::string dir_;
};

// The static is built by the first call and destroyed at normal exit; a process that aborts or is
// killed leaves its directory behind.
const std::string &scratch() {
  static const Scratch s;
  return s.dir();
}

// True only when all the bytes were written. Size 0 makes an empty file and succeeds, which
// batch_name uses, and O_TRUNC drops the tail of a longer earlier input.
bool write_bytes(const std::string &path, const uint8_t *data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  std::size_t done = 0;
  // write may take fewer bytes than given, so the loop goes on from what is done. An interrupted
  // call is repeated; another error, or no progress, leaves done short of size.
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      break;
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  return done == size;
}

// An empty message does not count as a line, and a line break at the very end fails as well.
bool one_line(const std::string &s) { return !s.empty() && s.find('\n') == std::string::npos; }

} // namespace

std::string options_document(const uint8_t *data, std::size_t size) {
  // The copy supplies the terminating zero that the C string needs. A zero byte inside the data
  // ends the document early: "{}", a zero and more bytes parse as "{}".
  const std::string text(reinterpret_cast<const char *>(data), size);
  bv::EnhanceOptions o;
  const bv::Status st = bv::parse_options(text.c_str(), &o);
  if (!st.ok())
    return st.message().empty() ? "a failed parse without a message" : "";
  if (o.denoise < 0 || o.denoise > 10)
    return "denoise " + std::to_string(o.denoise) + " outside 0..10";
  if (o.loudnorm != 0 && o.loudnorm != 1)
    return "loudnorm flag " + std::to_string(o.loudnorm);
  if (o.repair_clicks != 0 && o.repair_clicks != 1)
    return "repair_clicks flag " + std::to_string(o.repair_clicks);
  if (o.normalize_peak != 0 && o.normalize_peak != 1)
    return "normalize_peak flag " + std::to_string(o.normalize_peak);
  // Put as a negated range so that NaN, which fails both comparisons, is reported too.
  if (!(o.target_lufs >= -70.0 && o.target_lufs <= 0.0))
    return "target " + std::to_string(o.target_lufs) + " outside -70..0";
  // Must come before the string_view below, which reads up to the terminator and would run past
  // the array if there were none.
  if (std::memchr(o.eq, 0, sizeof o.eq) == nullptr)
    return "eq not terminated";
  const std::string_view eq = o.eq;
  if (eq != "none" && eq != "podcast" && eq != "music" && eq != "voice")
    return "eq '" + std::string(eq) + "'";
  return "";
}

// Opens the bytes as a media file, checks what the decoder says of it, then decodes it block by
// block while metering. Returns early without a finding when the scratch file cannot be written,
// as that says nothing about the library.
std::string media_file(const uint8_t *data, std::size_t size) {
  // No extension: the content alone decides the demuxer.
  const std::string path = scratch() + "/input";
  if (!write_bytes(path, data, size))
    return "";
  bv::LibraryCall quiet; // FFmpeg's complaints about the bytes are not printed
  bv::Decoder d;
  const bv::Status open = d.open(path.c_str());
  if (!open.ok()) {
    if (d.is_open())
      return "a failed open left the decoder open: " + open.message();
    return one_line(open.message()) ? "" : "open failed without a one-line message";
  }
  if (d.channels() < 1 || d.channels() > 8)
    return "channel count " + std::to_string(d.channels());
  if (d.sample_rate() < bv::kMinSampleRate || d.sample_rate() > bv::kMaxSampleRate)
    return "sample rate " + std::to_string(d.sample_rate()) + " accepted";
  // The negated comparison catches NaN and negative lengths; infinity would pass it and is tested
  // apart. Zero is allowed.
  if (!(d.duration() >= 0) || std::isinf(d.duration()))
    return "duration " + std::to_string(d.duration());

  bv::Meter meter;
  // A rate or layout the meter declines is no finding; the decoder's reads are still checked
  // without it.
  const bool measuring = meter.start(d.sample_rate(), d.channels()).ok();
  // Reads of changing sizes, as the stages ask for them; a bound on the
  // decoded length keeps inputs that expand a lot (a few bytes of flac can
  // stand for minutes) from taking the whole run.
  constexpr int64_t kMaxFrames = 4 * 48000 * 60;
  const int64_t sizes[] = {1, 4096, 479, 16384, 3};
  // One frame more than the largest read, so that the guard fits behind it: a stereo read of 16384
  // frames puts it at index 32768 of 32770.
  std::vector<float> buf(static_cast<std::size_t>(16384 + 1) * d.channels());
  // No decoded sample is ever this (nor any value that is not finite).
  const float guard = std::numeric_limits<float>::quiet_NaN();
  int64_t total = 0;
  // The bound is tested before a read, so the total can pass it by at most 16383 frames.
  for (int i = 0; total < kMaxFrames; ++i) {
    const int64_t want = sizes[i % 5];
    // Set anew before each read, since its place moves with the size asked for and a larger
    // earlier read may have put samples there.
    buf[static_cast<std::size_t>(want * d.channels())] = guard;
    bv::Result<int64_t> got = d.read(buf.data(), want);
    // Damaged input may fail partway through; that is accepted as long as the reason is one line.
    if (!got.ok()) {
      d.close();
      return one_line(got.message()) ? "" : "read failed without a one-line message";
    }
    if (!std::isnan(buf[static_cast<std::size_t>(want * d.channels())]))
      return "a read wrote past the frames asked for";
    // Has to precede the scan and the meter, which take the count as the length of valid data in
    // buf.
    if (*got < 0 || *got > want)
      return "a read of " + std::to_string(want) + " gave " + std::to_string(*got);
    if (*got == 0)
      break;
    for (int64_t j = 0; j < *got * d.channels(); ++j)
      if (!std::isfinite(buf[static_cast<std::size_t>(j)]))
        return "a read gave a sample that is not a finite number";
    total += *got;
    if (measuring && !meter.push(buf.data(), *got).ok())
      return "the meter refused a block";
  }
  if (measuring) {
    bv::Result<bv::Measurement> m = meter.finish();
    // Written so that NaN and infinities fall outside the range. A failed finish, or a measurement
    // that found nothing, is accepted.
    if (m.ok() && m->found && !(m->stats.integrated > -1000 && m->stats.integrated < 1000))
      return "integrated loudness " + std::to_string(m->stats.integrated);
  }
  d.close();
  return "";
}

// Puts an entry of the chosen kind and name into the input directory, has it planned, compares the
// item with what is really there and removes it again. The bytes 1, 'a', '.', 'w', 'a', 'v' make
// an empty regular file a.wav.
std::string batch_name(const uint8_t *data, std::size_t size) {
  if (size < 1)
    return "";
  // The first byte chooses what the name is in the directory; the rest is
  // the name.
  const int kind = data[0] % 4; // 0 nothing, 1 a file, 2 a directory, 3 a link to a file
  std::string name(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string in_dir = scratch() + "/in", out_dir = scratch() + "/out dir";
  (void)::mkdir(in_dir.c_str(), 0755);

  // An extension given as output must itself be accepted and so is passed through the same
  // function again.
  const char *out_ext_raw = bv::output_extension(name.c_str()); // any text, NUL included
  if (out_ext_raw && !bv::output_extension(out_ext_raw))
    return std::string("output extension .") + out_ext_raw + " is not itself accepted";

  // Names the file system cannot hold as a new entry are not created but still planned; as nothing
  // was made for them, they have to be skipped.
  const bool makeable = !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
                        name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
  const std::string path = in_dir + "/" + name;
  bool made = false;
  if (makeable && kind == 1)
    made = write_bytes(path, data, 0);
  else if (makeable && kind == 2)
    made = ::mkdir(path.c_str(), 0755) == 0;
  else if (makeable && kind == 3)
    made = ::symlink("/etc/hostname", path.c_str()) == 0;

  const bv::BatchItem item = bv::plan_item(in_dir, out_dir, name);
  std::string broken;
  const std::size_t dot = name.rfind('.');
  const bool accepted_ext =
      dot != std::string::npos && bv::output_extension(name.substr(dot + 1).c_str()) != nullptr;
  // The first broken rule is the one reported. A missing entry or a directory must be skipped, a
  // regular file with an accepted extension must be taken, and a link to a file may go either way.
  if (item.name != name)
    broken = "the item's name differs from the listed one";
  else if (!item.skip && !(made && (kind == 1 || kind == 3)))
    broken = "a name that is not a regular file was accepted";
  else if (item.skip && made && kind == 1 && accepted_ext)
    broken = "a regular file with an accepted extension was skipped";
  else if (!item.skip) {
    static const char *const kWritten[] = {"wav", "m4a", "mp4", "mp3", "ogg", "opus", "flac"};
    const std::size_t odot = item.out_name.rfind('.');
    bool writable = false;
    if (odot != std::string::npos)
      for (const char *e : kWritten)
        writable = writable || item.out_name.compare(odot + 1, std::string::npos, e) == 0;
    // The size limit at the end of this chain leaves 5 bytes beyond a 255-byte input name, the
    // length of an added ".flac" or ".opus".
    if (item.in_path != path)
      broken = "input path " + item.in_path;
    else if (!writable)
      broken = "output name " + item.out_name + " has no extension the writer takes";
    else if (item.out_name.find('/') != std::string::npos)
      broken = "output name " + item.out_name + " leaves the output directory";
    else if (item.out_path != out_dir + "/" + item.out_name)
      broken = "output path " + item.out_path;
    else if (item.out_name.size() > 255 + 5)
      broken = "output name of " + std::to_string(item.out_name.size()) + " bytes";
  }
  // Left in place, the entry would make a later mkdir or symlink of the same name fail. unlink
  // removes the link itself, not the file it points to.
  if (made)
    (kind == 2 ? ::rmdir(path.c_str()) : ::unlink(path.c_str()));
  return broken;
}

// Splits the bytes into arguments, parses them as a command line and checks either the refusal or
// the command. The bytes "probe", a zero and "a.wav" become the arguments brevane, probe and
// a.wav.
std::string command_line(const uint8_t *data, std::size_t size) {
  // Arguments separated by zero bytes, at most 64 of them.
  std::vector<std::string> args{"brevane"};
  std::string cur;
  for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
    // Two zeros in a row give an empty argument, so the parser meets those too.
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (!cur.empty() && args.size() < 64)
    args.push_back(cur);
  // These pointers reach into the strings of args, which must not change from here on.
  std::vector<const char *> argv;
  bool raw_options = false;
  for (const std::string &a : args) {
    argv.push_back(a.c_str());
    // A document passed in raw may be one the library refuses, so such arguments switch off the
    // check of the document at the end.
    raw_options = raw_options || a.rfind("--options", 0) == 0 || a.rfind("--opt", 0) == 0;
  }
  // Ends the array with a null pointer as main's argv does; the count passed below leaves it out.
  argv.push_back(nullptr);

  const bv::cli::ParseResult r = bv::cli::parse_args(static_cast<int>(args.size()), argv.data(), 4);
  if (!r.command) {
    // The reason quotes the argument it is about as given, so only a line
    // break that no argument holds breaks its one line.
    bool quoted_break = false;
    for (const std::string &a : args)
      quoted_break = quoted_break || a.find('\n') != std::string::npos;
    if (r.error.empty() || (!quoted_break && !one_line(r.error)))
      return "refused without a one-line reason: '" + r.error + "'";
    return "";
  }
  const bv::cli::Command &c = *r.command;
  if (c.jobs < 1 || c.jobs > 256)
    return "jobs " + std::to_string(c.jobs);
  const std::size_t want_paths = c.verb == bv::cli::Verb::Enhance || c.verb == bv::cli::Verb::Batch
                                     ? 2
                                 : c.verb == bv::cli::Verb::Probe ? 1
                                                                  : 0;
  // Only too few paths are a finding; surplus ones are not checked here.
  if (c.verb == bv::cli::Verb::Probe ? c.paths.empty() : c.paths.size() < want_paths)
    return "too few paths for the command";
  // A document made from option flags alone is one the library takes.
  if (c.options_json && !raw_options) {
    bv::EnhanceOptions o;
    const bv::Status st = bv::parse_options(c.options_json->c_str(), &o);
    if (!st.ok())
      return "the flags gave a document the library refuses: " + *c.options_json;
  }
  return "";
}

// Edits two tags into an ID3v2 tag and checks the result. No value back means the edit declined
// the input, which is allowed.
std::string id3v2_tag(const uint8_t *data, std::size_t size) {
  const std::string tag(reinterpret_cast<const char *>(data), size);
  const bv::TagList tags = {{"REPLAYGAIN_TRACK_GAIN", "-3.21 dB"},
                            {"REPLAYGAIN_TRACK_PEAK", "0.912345"}};
  const std::vector<std::string> prefixes = {"REPLAYGAIN_TRACK_"};
  const std::optional<std::string> out = bv::id3v2_with_tags(tag, tags, prefixes);
  if (!out)
    return "";
  // Readers use the size in the header to find where the audio begins, so it must match the bytes
  // written.
  if (bv::id3v2_tag_size(*out) != out->size())
    return "the edited tag's header does not give its size";
  // The first four bytes are "ID3" and the major version, which the edit has to keep.
  if (out->compare(0, 4, tag, 0, 4) != 0)
    return "the edited tag is of another version";
  // The same edit on its own output must give identical bytes, so it has to replace the tags it
  // wrote before and not add them a second time.
  const std::optional<std::string> again = bv::id3v2_with_tags(*out, tags, prefixes);
  if (!again)
    return "the edit declines the tag it wrote";
  if (*again != *out)
    return "editing the edited tag again changed it";
  return "";
}

std::string flac_metadata(const uint8_t *data, std::size_t size) {
  const std::string meta(reinterpret_cast<const char *>(data), size);
  const bv::TagList tags = {{"REPLAYGAIN_TRACK_GAIN", "-3.21 dB"},
                            {"REPLAYGAIN_TRACK_PEAK", "0.912345"}};
  const std::vector<std::string> prefixes = {"REPLAYGAIN_TRACK_"};
  const std::optional<std::string> out = bv::flac_metadata_with_tags(meta, tags, prefixes);
  if (!out)
    return "";
  // Passing this also shows that there are at least 4 bytes, so the walk can start at 4 without
  // its subtraction wrapping.
  if (out->compare(0, 4, "fLaC") != 0)
    return "the edited metadata does not start with fLaC";
  // Its blocks end where it ends, the last one marked so.
  std::size_t at = 4;
  // at stays within the size throughout, as a block is checked before it is stepped over. h.size
  // has to count the 4-byte header: a 34-byte STREAMINFO block takes at from 4 to 42.
  for (bool last = false; !last;) {
    if (out->size() - at < 4)
      return "the edited metadata ends inside a block header";
    const bv::FlacBlockHead h = bv::flac_block_head(*out, at);
    if (h.size > out->size() - at)
      return "a block of the edited metadata runs past its end";
    at += h.size;
    last = h.last;
  }
  // The walk stops at the block marked last, so bytes behind it show up here.
  if (at != out->size())
    return "the edited metadata goes on past its last block";
  const std::optional<std::string> again = bv::flac_metadata_with_tags(*out, tags, prefixes);
  if (!again)
    return "the edit declines the metadata it wrote";
  if (*again != *out)
    return "editing the edited metadata again changed it";
  return "";
}

} // namespace bvfuzz
