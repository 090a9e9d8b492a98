#include "enhance/overshoot.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "analysis/file_meter.h"
#include "analysis/output_meter.h"
#include "base/debug.h"
#include "media/blocks.h"

namespace bv {

namespace {

constexpr int64_t kBlock = 1024;        // sample frames: an AAC frame
constexpr int64_t kContext = 2;         // blocks kept either side of a loud one
constexpr int64_t kGap = 2048;          // silent sample frames between stretches
constexpr int64_t kChunk = 64 * kBlock; // sample frames read at a time
constexpr double kNear = 1.5;           // dB under the level that counts as loud

using Ranges = std::vector<std::pair<int64_t, int64_t>>; // [begin, end) in frames

bool stopped(const ProgressTracker *progress) { return progress && progress->stopped(); }

// Stops when the caller's tracker was told to stop, and tells it nothing:
// the excerpts' measurement is not a stage of the call's bar.
class StopsWith final : public Progress {
public:
  explicit StopsWith(const ProgressTracker *outer) : outer_(outer) {}
  bool update(const ProgressInfo &) override { return !stopped(outer_); }

private:
  const ProgressTracker *outer_;
};

// The stretches around every block whose sample peak reaches `level`
// (linear), neighbours merged.
Result<Ranges> loud_ranges(const SpillFile &audio, float level, const ProgressTracker *progress) {
  const int ch = audio.channels();
  const int64_t total = audio.frames();
  std::vector<float> buf(static_cast<std::size_t>(kChunk * ch));
  Ranges ranges;
  for (int64_t at = 0; at < total; at += kChunk) {
    if (stopped(progress))
      return cancelled_error();
    Result<int64_t> got = audio.read(at, buf.data(), std::min(kChunk, total - at));
    if (!got.ok())
      return got.error();
    for (int64_t from = 0; from < *got; from += kBlock) {
      const int64_t to = std::min(*got, from + kBlock);
      float peak = 0;
      for (int64_t i = from * ch; i < to * ch; ++i)
        peak = std::max(peak, std::fabs(buf[static_cast<std::size_t>(i)]));
      if (peak < level)
        continue;
      const int64_t begin = std::max<int64_t>(0, at + from - kContext * kBlock);
      const int64_t end = std::min(total, at + to + kContext * kBlock);
      if (!ranges.empty() && begin <= ranges.back().second)
        ranges.back().second = std::max(ranges.back().second, end);
      else
        ranges.emplace_back(begin, end);
    }
  }
  return ranges;
}

// Writes the stretches, each faded in and out over its context (a raised
// cosine: a hard edge would make an overshoot of its own) and followed by
// silence.
Status write_ranges(const SpillFile &audio, const Ranges &ranges, Writer &writer,
                    const ProgressTracker *progress) {
  const int ch = audio.channels();
  std::vector<float> buf(static_cast<std::size_t>(kChunk * ch));
  const std::vector<float> gap(static_cast<std::size_t>(kGap * ch), 0.0f);
  for (const auto &[begin, end] : ranges) {
    const int64_t len = end - begin;
    const int64_t fade = std::min(kContext * kBlock, len / 2);
    for (int64_t at = begin; at < end; at += kChunk) {
      if (stopped(progress))
        return cancelled_error();
      Result<int64_t> got = audio.read(at, buf.data(), std::min(kChunk, end - at));
      if (!got.ok())
        return got.error();
      for (int64_t i = 0; i < *got; ++i) {
        const int64_t pos = at - begin + i;
        const int64_t edge = std::min(pos, len - 1 - pos);
        if (edge >= fade)
          continue;
        const float g = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * edge / fade));
        for (int k = 0; k < ch; ++k)
          buf[static_cast<std::size_t>(i * ch + k)] *= g;
      }
      BV_TRY(writer.write(buf.data(), *got));
    }
    BV_TRY(writer.write(gap.data(), kGap));
  }
  return {};
}

} // namespace

Result<double> excerpt_true_peak(const SpillFile &audio, int rate, const char *out_path,
                                 const WriteExtras &extras, double level_db, int threads,
                                 const ProgressTracker *progress) {
  const float level = static_cast<float>(std::pow(10.0, (level_db - kNear) / 20));
  Result<Ranges> ranges = loud_ranges(audio, level, progress);
  if (!ranges.ok())
    return ranges.error();
  if (ranges->empty())
    return -999.0;
  if (debug_enabled()) {
    int64_t frames = 0;
    for (const auto &[begin, end] : *ranges)
      frames += end - begin;
    debug_print("excerpts: %zu stretches, %lld of %lld sample frames\n", ranges->size(),
                static_cast<long long>(frames), static_cast<long long>(audio.frames()));
  }
  // The same encoder as the output's, with nothing of the source's tags or
  // pictures: only its audio matters here.
  WriteExtras plain;
  plain.channel_mask = extras.channel_mask;
  plain.choices = extras.choices;
  OutputMeter meter; // before the writer: it outlives the writing
  Writer writer;
  BV_TRY(writer.open(out_path, rate, audio.channels(), plain));
  if (threads > 1) {
    meter.start(writer, threads, pass_block_frames);
    writer.set_packet_tap(&meter);
  }
  BV_TRY(write_ranges(audio, *ranges, writer, progress));
  BV_TRY(writer.close());
  const OutputFigures f = meter.finish();
  if (f.available && f.measured)
    return f.stats.true_peak;
  LoudnessStats stats;
  bool measured = false;
  StopsWith sink(progress);
  ProgressTracker quiet(&sink, {});
  BV_TRY(measure_file(writer.written_path().c_str(), &quiet, threads, &stats, &measured, false));
  return measured ? stats.true_peak : -999.0;
}

} // namespace bv
