#include "args.h"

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
  std::optional<std::string> options;
  std::optional<int> level;
  std::optional<std::string> dehum;

  bool any_member() const {
    return denoise || no_loudnorm || target || true_peak || preset || repair_clicks || eq ||
           normalize_peak || skip_within || album || no_metadata || level || dehum;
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
    if (!given_obj || yyjson_obj_get(given_root, kKeepMetadata))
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
  if (f.level)
    put("level_speech", yyjson_mut_int(d, *f.level));
  if (f.dehum)
    put("dehum",
        *f.dehum == "auto" ? yyjson_mut_str(d, "auto") : yyjson_mut_int(d, std::stoi(*f.dehum)));
  if (f.no_metadata)
    put(kKeepMetadata, yyjson_mut_false(d));
  else if (!yyjson_mut_obj_get(root, kKeepMetadata))
    put(kKeepMetadata, yyjson_mut_true(d));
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
    } else if ((name == "-j" || name == "--jobs") && (verb == Verb::Batch || verb == Verb::Tag)) {
      const std::string v = value();
      if (!parse_int(v, &cmd.jobs) || cmd.jobs < 1 || cmd.jobs > 256)
        throw UsageError{name + " takes a number of files at once from 1 to 256, not '" + v + "'"};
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
      flags.target = ranged_number(name, value(), -70, 0, "a loudness in LUFS");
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
    } else {
      throw UsageError{"unknown option '" + (arg.rfind("--", 0) == 0 ? name : arg) + "'"};
    }
  }

  switch (verb) {
  case Verb::Probe:
    if (cmd.paths.empty())
      throw UsageError{"expected at least one FILE"};
    if (cmd.plot && cmd.paths.size() != 1)
      throw UsageError{"--plot draws one FILE, got " + std::to_string(cmd.paths.size())};
    break;
  case Verb::Enhance:
    if (cmd.paths.size() != 2)
      throw UsageError{"expected IN and OUT, got " + std::to_string(cmd.paths.size()) + " path(s)"};
    break;
  case Verb::Batch:
    if (cmd.paths.size() != 2)
      throw UsageError{"expected IN_DIR and OUT_DIR, got " + std::to_string(cmd.paths.size()) +
                       " path(s)"};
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
  if (takes_doc_flags(verb))
    cmd.options_json = options_document(flags);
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
