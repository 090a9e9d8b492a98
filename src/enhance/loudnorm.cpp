// Two-pass loudness normalization: the first pass measures with loudnorm and
// reads its JSON summary out of the captured log; the second pass is the
// last piece of the correction chain.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/error.h"
#include "enhance/stages.h"
#include "graph/graph.h"
#include "graph/log_capture.h"

namespace bv {
namespace {

// True when v, as the second pass writes it ("%.2f"), lies within the range
// loudnorm accepts for the option it fills.
bool accepted(double v, double lo, double hi) {
  if (!std::isfinite(v))
    return false;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", v);
  const double written = std::strtod(text, nullptr);
  return written >= lo && written <= hi;
}

// loudnorm's ranges for measured_I, measured_TP, measured_LRA,
// measured_thresh and offset.
bool normalizable(const LoudnormFirstPass &fp) {
  return accepted(fp.input_i, -99, 0) && accepted(fp.input_tp, -99, 99) &&
         accepted(fp.input_lra, 0, 99) && accepted(fp.input_thresh, -99, 0) &&
         accepted(fp.target_offset, -99, 99);
}

void write_debug_log() {
  std::FILE *f = std::fopen("bv_lnorm_log.txt", "wb");
  if (!f)
    return;
  std::fwrite(g_logbuf, 1, g_logpos, f); // a debug file: a short write is not reported
  std::fclose(f);
}

} // namespace

void loudnorm_first_pass_text(double target, char *buf, std::size_t size) {
  std::snprintf(buf, size, "loudnorm=I=%.1f:TP=-1.5:LRA=11:print_format=json", target);
}

int json_num(const char *text, const char *key, double *out) {
  if (!text || !key)
    return -1;
  const char *p = std::strstr(text, key);
  if (!p)
    return -1;
  p += std::strlen(key);
  while (*p == '\t' || *p == ' ' || *p == '"' || *p == '\'' || *p == ':')
    ++p;
  *out = std::strtod(p, nullptr);
  return 0;
}

int parse_loudnorm_json(const char *text, double target, LoudnormFirstPass *fp) {
  const char *json = text ? std::strchr(text, '{') : nullptr;
  if (!json) {
    set_err("loudnorm did not print JSON");
    return -1;
  }
  LoudnormFirstPass got;
  if (json_num(json, "\"input_i\"", &got.input_i) != 0 ||
      json_num(json, "\"input_tp\"", &got.input_tp) != 0 ||
      json_num(json, "\"input_lra\"", &got.input_lra) != 0 ||
      json_num(json, "\"input_thresh\"", &got.input_thresh) != 0) {
    set_err("loudnorm JSON missing fields");
    return -1;
  }
  if (json_num(json, "\"target_offset\"", &got.target_offset) != 0)
    got.target_offset = target - got.input_i;
  got.normalizable = normalizable(got);
  *fp = got;
  return 0;
}

int loudnorm_measure(const PcmBuffer &work, int sample_rate, int channels, double target,
                     LoudnormFirstPass *fp, AppliedList *applied, const char *level_pieces) {
  char pass[512];
  loudnorm_first_pass_text(target, pass, sizeof pass);
  char desc[kChainSize + sizeof pass];
  if (level_pieces && *level_pieces)
    std::snprintf(desc, sizeof desc, "%s,%s", level_pieces, pass);
  else
    std::snprintf(desc, sizeof desc, "%s", pass);

  if (run_captured(desc, work.samples.get(), work.frames, sample_rate, channels) != 0)
    return -1;

  if (debug_enabled())
    write_debug_log();
  if (parse_loudnorm_json(g_logbuf, target, fp) != 0)
    return -1;
  if (!fp->normalizable) {
    debug_print("loudnorm: first-pass figures leave nothing to normalize\n");
    return 0;
  }
  if (applied)
    applied->add("loudnorm");
  return 0;
}

} // namespace bv
