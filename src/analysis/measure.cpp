#include "analysis/measure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/error.h"
#include "graph/graph.h"
#include "graph/log_capture.h"

namespace bv {

namespace {

// ebur128 writes one line per 100 ms at the level given by framelog; at the
// verbose level those lines fall below the capture's info level and are not
// stored, so the capture holds the summaries however long the audio is.
constexpr const char *kMeasureChain = "ebur128=peak=true:framelog=verbose,astats=metadata=0";

// The last occurrence of needle within the first len bytes of text.
const char *find_last(const char *text, std::size_t len, const char *needle) {
  const std::size_t nlen = std::strlen(needle);
  const char *last = nullptr;
  const char *p = text;
  const char *end = text + len;
  while (static_cast<std::size_t>(end - p) >= nlen) {
    const void *hit = memmem(p, static_cast<std::size_t>(end - p), needle, nlen);
    if (!hit)
      break;
    last = static_cast<const char *>(hit);
    p = last + 1;
  }
  return last;
}

const char *skip_blanks(const char *p) {
  while (*p == ' ' || *p == '\t')
    ++p;
  return p;
}

// The part of the text from the first `heading` at or after `from`.
const char *section(const char *from, const char *heading) { return std::strstr(from, heading); }

} // namespace

void parse_label(const char *text, const char *label, double *out) {
  if (!text)
    return;
  const char *p = std::strstr(text, label);
  if (!p)
    return;
  *out = std::strtod(skip_blanks(p + std::strlen(label)), nullptr);
}

int parse_measurement(const char *text, std::size_t len, LoudnessStats *stats,
                      bool *found_summary) {
  *stats = LoudnessStats{};
  if (found_summary)
    *found_summary = false;
  if (!text)
    return -1;
  // The searches below stop at the first zero byte as well as at len.
  len = strnlen(text, len);
  const char *summary = find_last(text, len, "Summary:");
  if (!summary)
    return -1;
  if (found_summary)
    *found_summary = true;

  if (const char *s = section(summary, "Integrated loudness")) {
    parse_label(s, "I:", &stats->integrated);
    parse_label(s, "Threshold:", &stats->threshold);
  }
  if (const char *s = section(summary, "Loudness range"))
    parse_label(s, "LRA:", &stats->lra);
  if (const char *s = section(summary, "True peak"))
    parse_label(s, "Peak:", &stats->true_peak);

  if (const char *nf = find_last(text, len, "Noise floor dB")) {
    // The number follows "Noise floor dB: "; a label at the very end of the
    // text has nothing after it and reads 0.
    const char *end = text + len;
    const char *p = end - nf > 16 ? nf + 16 : end;
    stats->noise_floor = std::strtod(skip_blanks(p), nullptr);
  }
  // A not-a-number loudness counts as found.
  return stats->integrated < -900 ? -1 : 0;
}

int measure_pcm(const int16_t *samples, int64_t frames, int sample_rate, int channels,
                LoudnessStats *stats) {
  const int rc = run_captured(kMeasureChain, samples, frames, sample_rate, channels);
  if (rc == -1)
    return -1;
  const bool debug = debug_enabled();
  if (rc != 0) {
    debug_print("graph_run: %s\n", g_err);
    return -1;
  }
  if (debug) {
    if (FILE *f = std::fopen("bv_debug_log.txt", "wb")) {
      std::fwrite(g_logbuf, 1, g_logpos, f);
      std::fclose(f);
    }
    debug_print("logpos=%zu\n", static_cast<std::size_t>(g_logpos));
  }

  bool found_summary = false;
  if (parse_measurement(g_logbuf, g_logpos, stats, &found_summary) == 0)
    return 0;
  if (found_summary) {
    const int shown = g_logpos < 400 ? static_cast<int>(g_logpos) : 400;
    debug_print("no I: in log (first 400): %.*s\n", shown, g_logbuf);
  }
  debug_print("parse failed\n");
  return -1;
}

} // namespace bv
