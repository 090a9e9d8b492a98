#include "analysis/probe.h"

#include <algorithm>
#include <vector>

#include "analysis/file_meter.h"
#include "analysis/measure.h"
#include "base/fs.h"
#include "base/progress_tracker.h"
#include "graph/log_capture.h"
#include "media/decoder.h"

namespace bv {

namespace {

// A figure the measurement did not find (or found as minus infinity or not
// a number) is reported as -70.
double or_floor(double v) { return v > -900 ? v : -70; }

// Sample frames decoded and measured at a time, at most; under a second
// of audio (15/16 of it), so that progress is reported at least once per
// second. Blocks that long wake the meter's threads seldom.
constexpr int64_t kProbeBlock = 65536;

// Shares of the call: decoding (which feeds the measurement as it goes),
// then waiting for the measurement to finish.
constexpr double kDecodeWeight = 0.9;
constexpr double kMeasureWeight = 0.1;

} // namespace

Result<ProbeReport> probe_file(const char *in_path, Progress *progress, int threads) {
  LibraryCall quiet;
  BV_TRY(check_input_file(in_path));
  ProgressTracker tracker(progress,
                          {{Stage::Decode, kDecodeWeight}, {Stage::Measure, kMeasureWeight}});
  Decoder d;
  BV_TRY(d.open(in_path));
  // The share of the decoding comes from the stated duration (none when the
  // container states none; the tracker holds it below the stage's end).
  const int64_t stated_frames = static_cast<int64_t>(d.duration() * d.sample_rate());
  BV_TRY(tracker.begin(Stage::Decode, stated_frames));
  const int64_t block = std::clamp<int64_t>(d.sample_rate() * 15 / 16, 1, kProbeBlock);

  Meter meter;
  bool measuring = meter.start(d.sample_rate(), d.channels(), threads, d.channel_mask()).ok();
  std::vector<float> buf(static_cast<std::size_t>(block * d.channels()));
  int64_t decoded = 0;
  for (;;) {
    Result<int64_t> got = d.read(buf.data(), block);
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    if (measuring && !meter.push(buf.data(), *got).ok())
      measuring = false;
    decoded += *got;
    BV_TRY(tracker.advance(decoded));
  }
  BV_TRY(tracker.begin(Stage::Measure, 0));

  ProbeReport r;
  r.duration_s = d.damaged() || d.duration_estimated() ? d.decoded_duration() : d.duration();
  r.input_damaged = d.damaged();
  r.packets_lost = d.packets_lost();
  r.sample_rate = d.sample_rate();
  r.channels = d.channels();
  r.codec = d.codec_name();
  r.format = d.format_name();
  d.close();

  Result<Measurement> m = measuring ? meter.finish() : Result<Measurement>(Error{});
  if (!m.ok() || !m->found)
    return fail("loudness measurement failed");
  BV_TRY(lift_loud_file(in_path, &m->stats));
  BV_TRY(tracker.end());
  r.loudness_lufs = m->stats.integrated;
  r.true_peak_db = or_floor(m->stats.true_peak);
  r.noisefloor_db = or_floor(m->stats.noise_floor);
  return r;
}

} // namespace bv
