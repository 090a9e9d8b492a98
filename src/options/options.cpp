#include "options/options.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <yyjson.h>

#include "base/json.h"

namespace bv {

namespace {

// The first member of obj whose key has exactly these bytes.
yyjson_val *first_member(yyjson_val *obj, const char *key) {
  const std::size_t key_len = std::strlen(key);
  yyjson_obj_iter it = yyjson_obj_iter_with(obj);
  while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
    if (yyjson_get_len(k) == key_len && std::memcmp(yyjson_get_str(k), key, key_len) == 0)
      return yyjson_obj_iter_get_val(k);
  }
  return nullptr;
}

// 1 for true, 0 for false and for any other kind of value.
int flag_value(yyjson_val *v) { return yyjson_is_true(v) ? 1 : 0; }

int denoise_value(yyjson_val *v) {
  if (!yyjson_is_num(v))
    return 0;
  const double x = yyjson_get_num(v) + 0.5;
  if (!(x > 0))
    return 0; // negative numbers (and NaN) give 0
  if (x >= 11)
    return 10; // also guards the conversion of huge values
  const int n = static_cast<int>(x);
  return n > 10 ? 10 : n;
}

double target_value(yyjson_val *v) {
  if (!yyjson_is_num(v))
    return 0.0;
  const double x = yyjson_get_num(v);
  if (x < -70.0)
    return -70.0;
  if (x > 0.0)
    return 0.0;
  return x;
}

// The true-peak ceiling clamped to -9..0; any value that is not a number
// (or NaN) gives the default.
double true_peak_value(yyjson_val *v) {
  const double fallback = EnhanceOptions{}.true_peak;
  if (!yyjson_is_num(v))
    return fallback;
  const double x = yyjson_get_num(v);
  if (std::isnan(x))
    return fallback;
  if (x < -9.0)
    return -9.0;
  if (x > 0.0)
    return 0.0;
  return x;
}

// A tolerance in LU: a number of 0 or more (capped at 70, the widest
// loudness difference there is); any other value leaves it unset.
std::optional<double> tolerance_value(yyjson_val *v) {
  if (!yyjson_is_num(v))
    return std::nullopt;
  const double x = yyjson_get_num(v);
  if (!(x >= 0.0))
    return std::nullopt;
  return x > 70.0 ? 70.0 : x;
}

// A count clamped to 1..16, rounded to the nearest integer; any value
// that is not a number gives the fallback.
int count_value(yyjson_val *v, int fallback) {
  if (!yyjson_is_num(v))
    return fallback;
  const double x = yyjson_get_num(v);
  if (std::isnan(x))
    return fallback;
  if (x < 1.5)
    return 1;
  if (x >= 15.5)
    return 16;
  return static_cast<int>(x + 0.5);
}

// A number clamped to lo..hi; anything else (NaN included) gives fallback.
double clamped_value(yyjson_val *v, double lo, double hi, double fallback) {
  if (!yyjson_is_num(v))
    return fallback;
  const double x = yyjson_get_num(v);
  if (std::isnan(x))
    return fallback;
  return x < lo ? lo : x > hi ? hi : x;
}

// "auto", 50 or 60; anything else (false included) is off.
int dehum_value(yyjson_val *v) {
  if (yyjson_is_str(v) && yyjson_equals_str(v, "auto"))
    return kDehumAuto;
  if (yyjson_is_num(v) && (yyjson_get_num(v) == 50.0 || yyjson_get_num(v) == 60.0))
    return static_cast<int>(yyjson_get_num(v));
  return 0;
}

} // namespace

namespace {

// The value as the document wrote it, cut to a few dozen bytes.
std::string shown(yyjson_val *v) {
  std::size_t len = 0;
  char *text = yyjson_val_write(v, 0, &len);
  if (!text)
    return "?";
  std::string out(text, len);
  std::free(text);
  if (out.size() > 40)
    out = out.substr(0, 37) + "...";
  return out;
}

enum class Kind { Flag, Number, Text, Any };

struct Key {
  const char *name;
  Kind kind;
  const char *if_wrong; // what becomes of a value of another kind
};

// Every key the document may hold.
constexpr Key kKeys[] = {
    {"denoise", Kind::Number, ": ignored"},
    {"loudnorm", Kind::Flag, ": taken as false"},
    {"target_lufs", Kind::Number, ""},
    {"repair_clicks", Kind::Flag, ": taken as false"},
    {"eq", Kind::Text, ": ignored"},
    {"normalize_peak", Kind::Flag, ": taken as false"},
    {"threads", Kind::Number, ": ignored"},
    {"jobs", Kind::Number, ": ignored"},
    {"loudness_passes", Kind::Number, ": ignored"},
    {"true_peak", Kind::Number, ": ignored"},
    {"skip_within_lu", Kind::Number, ": ignored"},
    {"keep_metadata", Kind::Flag, ": taken as false"},
    {"album", Kind::Flag, ": taken as false"},
    {"album_limit", Kind::Text, ": ignored"},
    {"codec", Kind::Text, ": ignored"},
    {"bitrate_kbps", Kind::Number, ": ignored"},
    {"sample_rate", Kind::Number, ": ignored"},
    {"bit_depth", Kind::Number, ": ignored"},
    {"dither", Kind::Flag, ": taken as false"},
    {"extensions_any_case", Kind::Flag, ": taken as false"},
    {"max_files", Kind::Number, ": ignored"},
    {"level_speech", Kind::Number, ": ignored"},
    {"dehum", Kind::Any, ": ignored"},
    {"trim_silence", Kind::Flag, ": taken as false"},
    {"trim_threshold_lu", Kind::Number, ": ignored"},
    {"trim_margin_s", Kind::Number, ": ignored"},
    {"max_pause_s", Kind::Number, ": ignored"},
    {"spill_dir", Kind::Text, ": ignored"},
};

const char *kind_text(Kind k) {
  switch (k) {
  case Kind::Flag: return "true or false";
  case Kind::Number: return "a number";
  case Kind::Any: return "a number, a text or a flag";
  case Kind::Text: break;
  }
  return "a text";
}

bool of_kind(yyjson_val *v, Kind k) {
  switch (k) {
  case Kind::Flag: return yyjson_is_bool(v);
  case Kind::Number: return yyjson_is_num(v);
  case Kind::Any: return yyjson_is_num(v) || yyjson_is_str(v) || yyjson_is_bool(v);
  case Kind::Text: break;
  }
  return yyjson_is_str(v);
}

// The most warnings listed one by one: a document of many thousand unknown
// keys gives these and one line that counts the rest.
constexpr std::size_t kListedWarnings = 100;

// Unknown keys, keys given twice and values of the wrong kind, in document
// order; the values themselves are read as before. Unknown and repeated
// keys past the listed number are only counted in *unlisted, so that a
// huge document does not make as many texts.
std::vector<std::string> document_warnings(yyjson_val *root, std::size_t *unlisted) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
    const std::string name(yyjson_get_str(k), yyjson_get_len(k));
    yyjson_val *v = yyjson_obj_iter_get_val(k);
    const Key *key = nullptr;
    for (const Key &known : kKeys)
      if (name == known.name)
        key = &known;
    if (!key) {
      if (out.size() < kListedWarnings)
        out.push_back("unknown key " + shown(k) + " ignored");
      else
        ++*unlisted;
      continue;
    }
    bool again = false;
    for (const std::string &s : seen)
      again = again || s == name;
    if (again) {
      if (out.size() < kListedWarnings)
        out.push_back("\"" + name + "\" given again: the first is used");
      else
        ++*unlisted;
      continue;
    }
    seen.push_back(name);
    if (!of_kind(v, key->kind))
      out.push_back("\"" + name + "\" takes " + kind_text(key->kind) + ", not " + shown(v) +
                    key->if_wrong);
    else if (name == "eq" && !yyjson_equals_str(v, "podcast") && !yyjson_equals_str(v, "music") &&
             !yyjson_equals_str(v, "voice") && !yyjson_equals_str(v, "none"))
      out.push_back("\"eq\" takes \"podcast\", \"music\", \"voice\" or \"none\", not " + shown(v) +
                    ": ignored");
    else if (name == "album_limit" && !yyjson_equals_str(v, "album") &&
             !yyjson_equals_str(v, "track"))
      out.push_back("\"album_limit\" takes \"album\" or \"track\", not " + shown(v) + ": ignored");
    else if (name == "dehum" && dehum_value(v) == 0 && !yyjson_is_false(v) &&
             !(yyjson_is_num(v) && yyjson_get_num(v) == 0))
      out.push_back("\"dehum\" takes \"auto\", 50, 60 or false, not " + shown(v) +
                    ": no hum removal");
  }
  return out;
}

// A whole number in [lo, hi], or nothing (a warning says why).
std::optional<int> whole_in(yyjson_val *v, const char *key, int lo, int hi,
                            std::vector<std::string> *warnings) {
  if (!yyjson_is_num(v))
    return std::nullopt;
  const double x = yyjson_get_num(v);
  if (x >= lo && x <= hi && x == std::floor(x))
    return static_cast<int>(x);
  // Built by appending: gcc 12 warns falsely (-Wrestrict) on the chain of
  // operator+ this would otherwise be, at -O3.
  std::string text = "\"";
  text.append(key).append("\" takes a whole number from ").append(std::to_string(lo));
  text.append(" to ").append(std::to_string(hi)).append(", not ").append(shown(v));
  text.append(": ignored");
  warnings->push_back(std::move(text));
  return std::nullopt;
}

void read_spill_dir(yyjson_val *root, EnhanceOptions *opts) {
  if (yyjson_val *v = first_member(root, "spill_dir"); v && yyjson_is_str(v)) {
    // A NUL byte would cut the path short where the file system reads it:
    // such a text names no folder.
    if (std::memchr(yyjson_get_str(v), '\0', yyjson_get_len(v)))
      opts->warnings.push_back("\"spill_dir\" holds a NUL byte, not a folder: " + shown(v) +
                               ": ignored");
    else
      opts->spill_dir.assign(yyjson_get_str(v), yyjson_get_len(v));
  }
}

// Keeps the first listed warnings and counts the others, with those
// already counted, in one last line.
void bound_warnings(std::vector<std::string> *warnings, std::size_t unlisted) {
  if (warnings->size() > kListedWarnings) {
    unlisted += warnings->size() - kListedWarnings;
    warnings->resize(kListedWarnings);
  }
  if (unlisted > 0)
    warnings->push_back(std::to_string(unlisted) + " more warnings not listed");
}

// The output choices: codec, bit rate, rate, bit depth and dither. Values
// out of range are ignored and warned of.
void read_output_choices(yyjson_val *root, EnhanceOptions *opts) {
  if (yyjson_val *v = first_member(root, "codec"); v && yyjson_is_str(v))
    opts->codec.assign(yyjson_get_str(v), yyjson_get_len(v));
  if (yyjson_val *v = first_member(root, "bitrate_kbps"))
    opts->bitrate_kbps = whole_in(v, "bitrate_kbps", 8, 512, &opts->warnings).value_or(0);
  if (yyjson_val *v = first_member(root, "sample_rate"))
    opts->sample_rate = whole_in(v, "sample_rate", 8000, 384000, &opts->warnings).value_or(0);
  if (yyjson_val *v = first_member(root, "bit_depth"); v && yyjson_is_num(v)) {
    const double x = yyjson_get_num(v);
    if (x == 16 || x == 24 || x == 32)
      opts->bit_depth = static_cast<int>(x);
    else
      opts->warnings.push_back("\"bit_depth\" takes 16, 24 or 32, not " + shown(v) + ": ignored");
  }
  if (yyjson_val *v = first_member(root, "dither"))
    opts->dither = flag_value(v) != 0;
}

} // namespace

Status parse_options(const char *text, EnhanceOptions *opts) {
  *opts = EnhanceOptions{};
  if (!text || !*text)
    return {};

  JsonDoc doc(yyjson_read_opts(const_cast<char *>(text), std::strlen(text), 0, nullptr, nullptr));
  if (!doc) {
    return fail(ErrorKind::InvalidOptions, "options JSON parse failed: %.120s", text);
  }
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) {
    return fail(ErrorKind::InvalidOptions, "options JSON must be an object");
  }

  if (yyjson_val *v = first_member(root, "denoise"))
    opts->denoise = denoise_value(v);
  if (yyjson_val *v = first_member(root, "loudnorm"))
    opts->loudnorm = flag_value(v);
  if (yyjson_val *v = first_member(root, "target_lufs")) {
    opts->target_lufs = target_value(v);
    opts->target_is_number = yyjson_is_num(v);
    opts->target_lufs_given = yyjson_is_num(v) ? yyjson_get_num(v) : 0.0;
  }
  if (yyjson_val *v = first_member(root, "repair_clicks"))
    opts->repair_clicks = flag_value(v);
  if (yyjson_val *v = first_member(root, "eq")) {
    static const char *const presets[] = {"podcast", "music", "voice", "none"};
    if (yyjson_is_str(v)) {
      for (const char *p : presets) {
        if (yyjson_equals_str(v, p)) {
          std::strcpy(opts->eq, p);
          break;
        }
      }
    }
  }
  if (yyjson_val *v = first_member(root, "normalize_peak"))
    opts->normalize_peak = flag_value(v);
  if (yyjson_val *v = first_member(root, "threads")) {
    opts->threads = count_value(v, opts->threads);
    opts->threads_given = true;
  }
  if (yyjson_val *v = first_member(root, "jobs"))
    opts->jobs = count_value(v, opts->jobs);
  if (yyjson_val *v = first_member(root, "loudness_passes"))
    opts->loudness_passes = yyjson_is_num(v) && yyjson_get_num(v) == 1.0 ? 1 : 2;
  if (yyjson_val *v = first_member(root, "true_peak")) {
    opts->true_peak = true_peak_value(v);
    opts->true_peak_given = yyjson_is_num(v) && !std::isnan(yyjson_get_num(v));
  }
  if (yyjson_val *v = first_member(root, "skip_within_lu"))
    opts->skip_within_lu = tolerance_value(v);
  if (yyjson_val *v = first_member(root, "keep_metadata"))
    opts->keep_metadata = flag_value(v) != 0;
  if (yyjson_val *v = first_member(root, "album"))
    opts->album = flag_value(v) != 0;
  if (yyjson_val *v = first_member(root, "album_limit"))
    opts->album_limit_track = yyjson_is_str(v) && yyjson_equals_str(v, "track");
  std::size_t unlisted = 0;
  opts->warnings = document_warnings(root, &unlisted);
  read_output_choices(root, opts);
  if (yyjson_val *v = first_member(root, "extensions_any_case"))
    opts->extensions_any_case = flag_value(v) != 0;
  if (yyjson_val *v = first_member(root, "max_files"))
    opts->max_files = whole_in(v, "max_files", 1, 1 << 20, &opts->warnings).value_or(512);
  if (yyjson_val *v = first_member(root, "level_speech"))
    opts->level_speech = denoise_value(v);
  if (yyjson_val *v = first_member(root, "dehum"))
    opts->dehum = dehum_value(v);
  if (yyjson_val *v = first_member(root, "trim_silence"))
    opts->trim_silence = flag_value(v) != 0;
  if (yyjson_val *v = first_member(root, "trim_threshold_lu"))
    opts->trim_threshold_lu = clamped_value(v, 10, 70, opts->trim_threshold_lu);
  if (yyjson_val *v = first_member(root, "trim_margin_s"))
    opts->trim_margin_s = clamped_value(v, 0, 10, opts->trim_margin_s);
  if (yyjson_val *v = first_member(root, "max_pause_s")) {
    if (yyjson_is_num(v) && !std::isnan(yyjson_get_num(v)))
      opts->max_pause_s = clamped_value(v, 0.1, 60, 1);
  }
  read_spill_dir(root, opts);
  bound_warnings(&opts->warnings, unlisted);
  return {};
}

} // namespace bv
