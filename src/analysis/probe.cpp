#include "analysis/probe.h"

#include <vector>

#include "analysis/measure.h"
#include "base/fs.h"
#include "graph/log_capture.h"
#include "media/decoder.h"

namespace bv {

namespace {

// A figure the measurement did not find (or found as minus infinity or not
// a number) is reported as -70.
double or_floor(double v) { return v > -900 ? v : -70; }

// Sample frames decoded and measured at a time.
constexpr int64_t kProbeBlock = 16384;

// Threads the measurement runs on besides the decoding one: one graph per
// figure and channel for mono and stereo.
constexpr int kProbeThreads = 5;

} // namespace

Result<ProbeReport> probe_file(const char *in_path) {
  LibraryCall quiet;
  BV_TRY(check_input_file(in_path));
  Decoder d;
  BV_TRY(decode_open(&d, in_path));

  Meter meter;
  bool measuring = meter.start(d.sample_rate, d.channels, kProbeThreads, d.channel_mask).ok();
  std::vector<int16_t> buf(static_cast<std::size_t>(kProbeBlock * d.channels));
  for (;;) {
    Result<int64_t> got = decode_read(&d, buf.data(), kProbeBlock);
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    if (measuring && !meter.push(buf.data(), *got).ok())
      measuring = false;
  }

  ProbeReport r;
  r.duration_s = d.damaged || d.duration_estimated ? d.decoded_duration : d.duration;
  r.input_damaged = d.damaged;
  r.packets_lost = d.packets_lost;
  r.sample_rate = d.sample_rate;
  r.channels = d.channels;
  r.codec = d.codec_name;
  r.format = d.format_name;
  decode_release(&d);

  Result<Measurement> m = measuring ? meter.finish() : Result<Measurement>(Error{});
  if (!m.ok() || !m->found)
    return fail("loudness measurement failed");
  r.loudness_lufs = m->stats.integrated;
  r.true_peak_db = or_floor(m->stats.true_peak);
  r.noisefloor_db = or_floor(m->stats.noise_floor);
  return r;
}

} // namespace bv
