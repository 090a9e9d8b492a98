#include "options/options.h"

#include <cmath>
#include <cstring>
#include <memory>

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
  if (yyjson_val *v = first_member(root, "spill_dir"); v && yyjson_is_str(v))
    opts->spill_dir = yyjson_get_str(v);
  return {};
}

} // namespace bv
