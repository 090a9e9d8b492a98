#include "args.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <yyjson.h>

namespace bv::cli {

namespace {

// The option flags that become members of the options document; the last
// one given wins.
struct DocFlags {
  std::optional<int> denoise;
  bool no_loudnorm = false;
  std::optional<double> target;
  std::optional<double> true_peak;
  const Preset *preset = nullptr;
  bool repair_clicks = false;
  std::optional<std::string> eq;
  bool normalize_peak = false;
  std::optional<double> skip_within;
  bool album = false;
  bool no_metadata = false;
  std::optional<std::string> codec;
  std::optional<int> bitrate;
  std::optional<int> rate;
  std::optional<int> bit_depth;
  bool no_dither = false;
  // Batch: extensions in any case and no listing limit, the command's
  // policy for the library's listing.
  bool listing_policy = false;
  std::optional<std::string> options;
  std::optional<int> level;
  std::optional<std::string> dehum;

  bool any_member() const {
    return denoise || no_loudnorm || target || true_peak || preset || repair_clicks || eq ||
           normalize_peak || skip_within || album || no_metadata || codec || bitrate || rate ||
           bit_depth || no_dither || level || dehum;
  }
};

struct UsageError {
  std::string reason;
};

bool parse_int(std::string_view s, int *out) {
  const char *end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && p == end && !s.empty();
}

bool parse_number(const std::string &s, double *out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])))
    return false;
  char *end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  return *end == '\0' && std::isfinite(*out);
}

struct MutDocDeleter {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
struct DocDeleter {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};

constexpr const char kKeepMetadata[] = "keep_metadata";

// The options document: the --options members with the flags' members put
// over them, and keep_metadata on unless --no-metadata or --options says
// otherwise. A preset's figures give way to --target and --true-peak
// wherever they stand on the line.
std::optional<std::string> options_document(const DocFlags &f) {
  std::unique_ptr<yyjson_doc, DocDeleter> given;
  if (f.options)
    given.reset(yyjson_read(f.options->data(), f.options->size(), 0));
  yyjson_val *given_root = given ? yyjson_doc_get_root(given.get()) : nullptr;
  const bool given_obj = given_root && yyjson_is_obj(given_root);
  if (!f.any_member() && f.options) {
    // Handed on untouched when there is nothing to add, and when the library
    // is to judge a document that is not an object.
    if (!given_obj || (yyjson_obj_get(given_root, kKeepMetadata) && !f.listing_policy))
      return f.options;
  }
  if (f.options && !given_obj)
    throw UsageError{"--options must be a JSON object to combine it with other option flags"};

  std::unique_ptr<yyjson_mut_doc, MutDocDeleter> doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc *d = doc.get();
  yyjson_mut_val *root = given_obj ? yyjson_val_mut_copy(d, given_root) : yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, root);
  auto put = [&](const char *key, yyjson_mut_val *val) {
    yyjson_mut_obj_remove_key(root, key);
    yyjson_mut_obj_add(root, yyjson_mut_str(d, key), val);
  };
  const bool has_target = f.target || f.preset;
  const double target = f.target ? *f.target : f.preset ? f.preset->target_lufs : 0;
  const bool has_true_peak = f.true_peak || f.preset;
  const double true_peak = f.true_peak ? *f.true_peak : f.preset ? f.preset->true_peak_db : 0;
  if (f.denoise)
    put("denoise", yyjson_mut_int(d, *f.denoise));
  if (f.no_loudnorm)
    put("loudnorm", yyjson_mut_false(d));
  if (has_target)
    put("target_lufs", yyjson_mut_real(d, target));
  if (has_true_peak)
    put("true_peak", yyjson_mut_real(d, true_peak));
  if (f.repair_clicks)
    put("repair_clicks", yyjson_mut_true(d));
  if (f.eq)
    put("eq", yyjson_mut_strcpy(d, f.eq->c_str()));
  if (f.normalize_peak)
    put("normalize_peak", yyjson_mut_true(d));
  if (f.skip_within)
    put("skip_within_lu", yyjson_mut_real(d, *f.skip_within));
  if (f.album)
    put("album", yyjson_mut_true(d));
  if (f.codec)
    put("codec", yyjson_mut_strcpy(d, f.codec->c_str()));
  if (f.bitrate)
    put("bitrate_kbps", yyjson_mut_int(d, *f.bitrate));
  if (f.rate)
    put("sample_rate", yyjson_mut_int(d, *f.rate));
  if (f.bit_depth)
    put("bit_depth", yyjson_mut_int(d, *f.bit_depth));
  if (f.no_dither)
    put("dither", yyjson_mut_false(d));
  if (f.level)
    put("level_speech", yyjson_mut_int(d, *f.level));
  if (f.dehum)
    put("dehum",
        *f.dehum == "auto" ? yyjson_mut_str(d, "auto") : yyjson_mut_int(d, std::stoi(*f.dehum)));
  if (f.no_metadata)
    put(kKeepMetadata, yyjson_mut_false(d));
  else if (!yyjson_mut_obj_get(root, kKeepMetadata))
    put(kKeepMetadata, yyjson_mut_true(d));
  // A batch reads names in any case and has no listing limit, unless the
  // document says otherwise.
  if (f.listing_policy && !yyjson_mut_obj_get(root, "extensions_any_case"))
    put("extensions_any_case", yyjson_mut_true(d));
  if (f.listing_policy && !yyjson_mut_obj_get(root, "max_files"))
    put("max_files", yyjson_mut_int(d, 1 << 20));
  std::size_t len = 0;
  char *text = yyjson_mut_write(d, 0, &len);
  if (!text)
    throw UsageError{"--options could not be combined with the option flags"};
  std::string out(text, len);
  std::free(text);
  return out;
}

// A number in [lo, hi] or the usage error "NAME takes WHAT from lo to hi".
double ranged_number(const std::string &name, const std::string &v, double lo, double hi,
                     const char *what) {
  double x = 0;
  if (!parse_number(v, &x) || x < lo || x > hi) {
    char range[64];
    std::snprintf(range, sizeof range, " from %g to %g, not '", lo, hi);
    throw UsageError{name + " takes " + what + range + v + "'"};
  }
  return x;
}

bool takes_doc_flags(Verb v) { return v == Verb::Enhance || v == Verb::Batch; }

constexpr const char kFormats[] = "wav, flac, m4a, mp4, mp3, ogg or opus";
constexpr const char kCodecs[] = "aac, alac, libmp3lame, flac, pcm, libopus or libvorbis";

// The extension of the last part of a path, without the dot ("" for none).
std::string extension_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return "";
  return path.substr(dot + 1);
}

// A format the command writes, in lower case, from an extension in any case.
std::optional<std::string> format_name(const std::string &ext) {
  std::string lower;
  for (char c : ext)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char *f : {"wav", "flac", "m4a", "mp4", "mp3", "ogg", "opus"})
    if (lower == f)
      return lower;
  return std::nullopt;
}

// The formats whose container holds a codec, or nullptr for an unknown codec.
const char *codec_containers(const std::string &codec) {
  static const std::pair<const char *, const char *> table[] = {
      {"aac", " m4a mp4 "},   {"alac", " m4a mp4 "}, {"libmp3lame", " mp3 "},
      {"flac", " flac ogg "}, {"pcm", " wav "},      {"libopus", " opus ogg "},
      {"libvorbis", " ogg "},
  };
  for (const auto &[name, formats] : table)
    if (codec == name)
      return formats;
  return nullptr;
}

// A codec the format's container cannot hold, and a bit rate for a format
// that has none, are refused before anything runs.
void check_output_choices(const DocFlags &f, const std::string &format) {
  if (f.codec && !std::strstr(codec_containers(*f.codec), (" " + format + " ").c_str()))
    throw UsageError{"--codec " + *f.codec + " cannot be written in " + format};
  const bool lossless =
      format == "wav" || format == "flac" ||
      (f.codec && (*f.codec == "alac" || *f.codec == "flac" || *f.codec == "pcm"));
  if (f.bitrate && lossless)
    throw UsageError{"--bitrate sets the bit rate of a lossy format, and " + format +
                     (f.codec ? " with " + *f.codec : std::string()) + " is lossless"};
  if (f.bit_depth && !lossless)
    throw UsageError{"--bit-depth sets the samples of a lossless format, and " + format +
                     (f.codec ? " with " + *f.codec : std::string()) + " is lossy"};
  if (f.bit_depth == 32 && format != "wav")
    throw UsageError{"--bit-depth 32 (float) is written in wav only, not in " + format};
}

// Parses the arguments after the command word.
Command parse_verb(Verb verb, int argc, const char *const *argv, int i, int default_jobs) {
  Command cmd;
  // Asking for help wins over anything else on the line.
  for (int k = i; k < argc && std::string_view(argv[k]) != "--"; ++k) {
    if (std::string_view(argv[k]) == "-h" || std::string_view(argv[k]) == "--help") {
      cmd.help_topic = verb;
      return cmd;
    }
  }
  cmd.verb = verb;
  cmd.jobs = default_jobs;
  DocFlags flags;
  bool only_paths = false;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (only_paths || arg == "-" || arg.empty() || arg[0] != '-') {
      cmd.paths.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_paths = true;
      continue;
    }
    // "--name=value" and "-jN" carry their value; otherwise it is the next
    // argument, whatever it looks like (--target -16).
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      if (std::size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      inline_value = arg.substr(2);
    }
    auto value = [&]() -> std::string {
      if (inline_value)
        return *inline_value;
      if (i + 1 >= argc)
        throw UsageError{name + " needs a value"};
      return argv[++i];
    };
    auto no_value = [&] {
      if (inline_value)
        throw UsageError{name + " takes no value"};
    };
    const bool doc = takes_doc_flags(verb);
    if (name == "--json" && verb != Verb::Version && verb != Verb::Merge) {
      no_value();
      cmd.json = true;
    } else if ((name == "-q" || name == "--quiet") && doc) {
      no_value();
      cmd.quiet = true;
    } else if ((name == "-j" || name == "--jobs") &&
               (verb == Verb::Batch || verb == Verb::Tag || verb == Verb::Probe)) {
      const std::string v = value();
      if (!parse_int(v, &cmd.jobs) || cmd.jobs < 1 || cmd.jobs > 256)
        throw UsageError{name + " takes a number of files at once from 1 to 256, not '" + v + "'"};
      cmd.jobs_given = true;
    } else if (name == "--shard" && verb == Verb::Batch) {
      const std::string v = value();
      const std::size_t slash = v.find('/');
      int k = -1, n = 0;
      if (slash == std::string::npos || !parse_int(std::string_view(v).substr(0, slash), &k) ||
          !parse_int(std::string_view(v).substr(slash + 1), &n) || n < 1 || n > 100000 || k < 0 ||
          k >= n)
        throw UsageError{"--shard takes K/N, shard K of N counted from 0 (0 <= K < N), not '" + v +
                         "'"};
      cmd.shard = k;
      cmd.shards = n;
      cmd.sharded = true;
    } else if (name == "--report" && verb == Verb::Batch) {
      const std::string v = value();
      if (v.empty())
        throw UsageError{"--report needs a file name"};
      cmd.report = v;
    } else if (name == "--resume" && verb == Verb::Batch) {
      no_value();
      cmd.resume = true;
    } else if (name == "--plan" && verb == Verb::Batch) {
      no_value();
      cmd.plan = true;
    } else if (name == "--denoise" && doc) {
      const std::string v = value();
      int n = 0;
      if (!parse_int(v, &n) || n < 0 || n > 10)
        throw UsageError{"--denoise takes a whole number from 0 to 10, not '" + v + "'"};
      flags.denoise = n;
    } else if (name == "--no-loudnorm" && doc) {
      no_value();
      flags.no_loudnorm = true;
    } else if (name == "--target" && doc) {
      flags.target = ranged_number(name, value(), -70, -5, "a loudness in LUFS");
    } else if (name == "--true-peak" && doc) {
      flags.true_peak = ranged_number(name, value(), -9, 0, "a true-peak ceiling in dBTP");
    } else if (name == "--preset" && doc) {
      const std::string v = value();
      flags.preset = nullptr;
      for (const Preset &p : presets())
        if (v == p.name)
          flags.preset = &p;
      if (!flags.preset)
        throw UsageError{"--preset takes podcast, audiobook, broadcast or music, not '" + v + "'"};
    } else if (name == "--skip-within" && doc) {
      flags.skip_within = ranged_number(name, value(), 0, 20, "a distance to the target in LU");
    } else if (name == "--album" && (verb == Verb::Batch || verb == Verb::Tag)) {
      no_value();
      flags.album = true;
      cmd.album = true;
    } else if (name == "--no-metadata" && doc) {
      no_value();
      flags.no_metadata = true;
    } else if (name == "--plot" && (verb == Verb::Probe || verb == Verb::Enhance)) {
      const std::string v = value();
      if (v.empty())
        throw UsageError{"--plot needs a file name"};
      cmd.plot = v;
    } else if (name == "--html" && verb == Verb::Batch) {
      const std::string v = value();
      if (v.empty())
        throw UsageError{"--html needs a file name"};
      cmd.html = v;
    } else if (name == "--repair-clicks" && doc) {
      no_value();
      flags.repair_clicks = true;
    } else if (name == "--eq" && doc) {
      const std::string v = value();
      if (v != "podcast" && v != "music" && v != "voice" && v != "none")
        throw UsageError{"--eq takes podcast, music, voice or none, not '" + v + "'"};
      flags.eq = v;
    } else if (name == "--normalize-peak" && doc) {
      no_value();
      flags.normalize_peak = true;
    } else if (name == "--level" && doc) {
      const std::string v = value();
      int n = 0;
      if (!parse_int(v, &n) || n < 0 || n > 10)
        throw UsageError{"--level takes a whole number from 0 to 10, not '" + v + "'"};
      flags.level = n;
    } else if (name == "--dehum" && doc) {
      const std::string v = value();
      if (v != "auto" && v != "50" && v != "60")
        throw UsageError{"--dehum takes auto, 50 or 60, not '" + v + "'"};
      flags.dehum = v;
    } else if (name == "--options" && doc) {
      flags.options = value();
    } else if ((name == "-v" || name == "--verbose") && doc) {
      no_value();
      cmd.verbose = true;
    } else if ((name == "-f" || name == "--force") && doc) {
      no_value();
      cmd.force = true;
    } else if ((name == "-n" || name == "--dry-run") && doc) {
      no_value();
      cmd.dry_run = true;
    } else if (name == "--in-place" && doc) {
      no_value();
      cmd.in_place = true;
    } else if (name == "--strict" && doc) {
      no_value();
      cmd.strict = true;
    } else if ((name == "-r" || name == "--recursive") && verb == Verb::Batch) {
      no_value();
      cmd.recursive = true;
    } else if (name == "--suffix" && verb == Verb::Batch) {
      cmd.suffix = value();
      if (cmd.suffix.find('/') != std::string::npos)
        throw UsageError{"--suffix takes text without '/', not '" + cmd.suffix + "'"};
    } else if (name == "--format" && doc) {
      const std::string v = value();
      cmd.format = format_name(v);
      if (!cmd.format)
        throw UsageError{"--format takes " + std::string(kFormats) + ", not '" + v + "'"};
    } else if (name == "--codec" && doc) {
      const std::string v = value();
      if (!codec_containers(v))
        throw UsageError{"--codec takes " + std::string(kCodecs) + ", not '" + v + "'"};
      flags.codec = v;
    } else if ((name == "-b" || name == "--bitrate") && doc) {
      const std::string v = value();
      int n = 0;
      if (!parse_int(v, &n) || n < 8 || n > 512)
        throw UsageError{name + " takes a bit rate in kb/s from 8 to 512, not '" + v + "'"};
      flags.bitrate = n;
    } else if (name == "--rate" && doc) {
      const std::string v = value();
      int n = 0;
      if (!parse_int(v, &n) || n < 8000 || n > 384000)
        throw UsageError{"--rate takes a sample rate in Hz from 8000 to 384000, not '" + v + "'"};
      flags.rate = n;
    } else if (name == "--bit-depth" && doc) {
      const std::string v = value();
      int n = 0;
      if (!parse_int(v, &n) || (n != 16 && n != 24 && n != 32))
        throw UsageError{"--bit-depth takes 16, 24 or 32, not '" + v + "'"};
      flags.bit_depth = n;
    } else if (name == "--no-dither" && doc) {
      no_value();
      flags.no_dither = true;
    } else {
      throw UsageError{"unknown option '" + (arg.rfind("--", 0) == 0 ? name : arg) + "'"};
    }
  }

  // An empty name is no file: a library joining it to a name would land in
  // the root folder ("" + "/" + "a.wav").
  for (const std::string &p : cmd.paths)
    if (p.empty())
      throw UsageError{"an empty name is not a file or folder"};
  switch (verb) {
  case Verb::Probe:
    if (cmd.paths.empty())
      throw UsageError{"expected at least one FILE"};
    if (cmd.plot && cmd.paths.size() != 1)
      throw UsageError{"--plot draws one FILE, got " + std::to_string(cmd.paths.size())};
    break;
  case Verb::Enhance: {
    if (cmd.paths.size() == 1 && cmd.in_place && cmd.paths[0] != "-")
      cmd.paths.push_back(cmd.paths[0]);
    if (cmd.paths.size() != 2)
      throw UsageError{"expected IN and OUT, got " + std::to_string(cmd.paths.size()) + " path(s)"};
    const std::string &out = cmd.paths[1];
    if (out == "-" && !cmd.format)
      throw UsageError{"OUT - (standard output) needs --format to name its format"};
    if (out != "-" && cmd.format)
      throw UsageError{"--format names the format of standard output (OUT -); the extension of " +
                       out + " names its own"};
    std::optional<std::string> ext = out == "-" ? cmd.format : format_name(extension_of(out));
    if (!ext) {
      const std::string e = extension_of(out);
      throw UsageError{out +
                       (e.empty() ? ": no extension to name the format ("
                                  : ": ." + e + " is not a format the command writes (") +
                       kFormats + ")"};
    }
    check_output_choices(flags, *ext);
    break;
  }
  case Verb::Batch:
    if (cmd.paths.size() < 2)
      throw UsageError{"expected IN_DIR (or files) and OUT_DIR, got " +
                       std::to_string(cmd.paths.size()) + " path(s)"};
    if (cmd.paths.size() > 2 && (cmd.sharded || cmd.resume || cmd.plan || cmd.report))
      throw UsageError{"--shard, --resume, --plan and --report take one IN_DIR"};
    if (cmd.format)
      check_output_choices(flags, *cmd.format);
    if (cmd.resume && cmd.force)
      throw UsageError{"--resume keeps outputs and --force replaces them: give one"};
    if (cmd.plan && cmd.dry_run)
      throw UsageError{"--plan and --dry-run both print what would be done: give one"};
    if (cmd.plan && cmd.report)
      throw UsageError{"--plan enhances nothing and writes no --report"};
    if (cmd.plan && cmd.html)
      throw UsageError{"--plan enhances nothing and writes no --html page"};
    break;
  case Verb::Merge:
    if (cmd.paths.empty())
      throw UsageError{"expected at least one REPORT"};
    break;
  case Verb::Tag:
    if (cmd.paths.empty())
      throw UsageError{"expected at least one FILE"};
    break;
  case Verb::Version:
    if (!cmd.paths.empty())
      throw UsageError{"takes no arguments, got '" + cmd.paths[0] + "'"};
    break;
  case Verb::Help: break;
  }
  if (takes_doc_flags(verb)) {
    if (cmd.quiet && cmd.verbose)
      throw UsageError{"--quiet and --verbose contradict each other"};
    if (flags.no_loudnorm) {
      const char *moot = flags.target        ? "--target"
                         : flags.preset      ? "--preset"
                         : flags.skip_within ? "--skip-within"
                         : flags.album       ? "--album"
                                             : nullptr;
      if (moot)
        throw UsageError{std::string(moot) + " has no effect with --no-loudnorm"};
    }
    flags.listing_policy = verb == Verb::Batch;
    cmd.options_json = options_document(flags);
  }
  return cmd;
}

std::optional<Verb> verb_of(std::string_view word) {
  for (Verb v : {Verb::Probe, Verb::Enhance, Verb::Batch, Verb::Merge, Verb::Tag, Verb::Version})
    if (word == verb_name(v))
      return v;
  return std::nullopt;
}

} // namespace

const std::vector<Preset> &presets() {
  static const std::vector<Preset> all = {
      {"podcast", -16, -1.5, "spoken word for podcast apps"},
      {"audiobook", -19, -3, "audiobook stores"},
      {"broadcast", -23, -1, "EBU R128 radio and television"},
      {"music", -14, -1, "music streaming services"},
  };
  return all;
}

const char *verb_name(Verb verb) {
  switch (verb) {
  case Verb::Probe: return "probe";
  case Verb::Enhance: return "enhance";
  case Verb::Batch: return "batch";
  case Verb::Merge: return "merge";
  case Verb::Tag: return "tag";
  case Verb::Version: return "version";
  case Verb::Help: break;
  }
  return "";
}

ParseResult parse_args(int argc, const char *const *argv, int default_jobs) {
  ParseResult r;
  try {
    if (argc < 2)
      throw UsageError{"missing command (probe, enhance, batch, merge, tag or version)"};
    const std::string_view first = argv[1];
    Command cmd;
    if (first == "-h" || first == "--help") {
      if (argc > 2)
        throw UsageError{std::string(first) + " takes no arguments"};
      r.command = cmd;
      return r;
    }
    if (first == "--version") {
      if (argc > 2)
        throw UsageError{"--version takes no arguments"};
      cmd.verb = Verb::Version;
      r.command = cmd;
      return r;
    }
    if (first == "help") {
      if (argc > 3)
        throw UsageError{"help takes at most one command"};
      if (argc == 3) {
        std::optional<Verb> v = verb_of(argv[2]);
        if (!v)
          throw UsageError{"unknown command '" + std::string(argv[2]) + "'"};
        cmd.help_topic = *v;
      }
      r.command = cmd;
      return r;
    }
    std::optional<Verb> verb = verb_of(first);
    if (!verb) {
      if (!first.empty() && first[0] == '-')
        throw UsageError{"unknown option '" + std::string(first) +
                         "' (options follow the command)"};
      throw UsageError{"unknown command '" + std::string(first) + "'"};
    }
    r.error_verb = *verb;
    r.command = parse_verb(*verb, argc, argv, 2, default_jobs);
  } catch (const UsageError &e) {
    r.command.reset();
    r.error = e.reason;
  }
  return r;
}

} // namespace bv::cli
