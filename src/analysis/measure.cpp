#include "analysis/measure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/debug.h"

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

Status Meter::start(int sample_rate, int channels) {
  return run_.setup(kMeasureChain, sample_rate, channels);
}

Status Meter::push(const int16_t *samples, int64_t frames) { return run_.push(samples, frames); }

Result<Measurement> Meter::finish() {
  if (Status st = run_.finish(); !st.ok()) {
    debug_print("graph_run: %s\n", st.message().c_str());
    return st.error();
  }
  const std::string &text = run_.text();
  if (debug_enabled()) {
    if (FILE *f = std::fopen("bv_debug_log.txt", "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    debug_print("logpos=%zu\n", text.size());
  }

  Measurement m;
  bool found_summary = false;
  m.found = parse_measurement(text.c_str(), text.size(), &m.stats, &found_summary) == 0;
  if (!m.found) {
    if (found_summary) {
      const int shown = text.size() < 400 ? static_cast<int>(text.size()) : 400;
      debug_print("no I: in log (first 400): %.*s\n", shown, text.c_str());
    }
    debug_print("parse failed\n");
  }
  return m;
}

Result<Measurement> measure_pcm(const int16_t *samples, int64_t frames, int sample_rate,
                                int channels) {
  Meter meter;
  BV_TRY(meter.start(sample_rate, channels));
  BV_TRY(meter.push(samples, frames));
  return meter.finish();
}

} // namespace bv
