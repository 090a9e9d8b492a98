#include "analysis/measure.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/noise_floor.h"
#include "analysis/true_peak.h"
#include "base/debug.h"

namespace bv {

namespace {

// ebur128 writes one line per 100 ms at the level given by framelog; at the
// verbose level those lines fall below the capture's info level and are not
// stored, so the capture holds the summaries however long the audio is.
// The true peak is computed here, as ebur128 computes it (see true_peak.h),
// without its loudness meter.
constexpr const char *kLoudnessChain = "ebur128=framelog=verbose";
// Where astats' noise floor cannot be computed here: astats after the
// loudness meter, which passes its input on as doubles; in a graph of its
// own, given doubles as well. A graph that measures one channel is given
// that channel's samples alone, copied out of the blocks.
constexpr const char *kLoudnessNoiseChain = "ebur128=framelog=verbose,astats=metadata=0";
constexpr const char *kNoiseChain = "aformat=sample_fmts=dbl,astats=metadata=0";

// One figure's summary line, formatted.
std::string own_line(const char *format, double value) {
  char line[96];
  std::snprintf(line, sizeof line, format, value);
  return line;
}

// Graphs of the fine split: the loudness meter, the true peak of each
// channel (stereo) and the noise statistics of each channel. A meter
// without the noise statistics splits where one with them would, so that
// leaving them out only ever saves work.
int fine_split_graphs(int channels) { return 1 + (channels > 1 ? channels : 0) + channels; }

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

void parse_noise_floor(const char *text, std::size_t len, double *out) {
  len = strnlen(text, len);
  if (const char *nf = find_last(text, len, "Noise floor dB")) {
    // The number follows "Noise floor dB: "; a label at the very end of the
    // text has nothing after it and reads 0.
    const char *end = text + len;
    const char *p = end - nf > 16 ? nf + 16 : end;
    *out = std::strtod(skip_blanks(p), nullptr);
  }
}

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

  parse_noise_floor(text, len, &stats->noise_floor);
  // A not-a-number loudness counts as found.
  return stats->integrated < -900 ? -1 : 0;
}

Meter::Meter() = default;
Meter::~Meter() = default;

Status Meter::start(int sample_rate, int channels, int threads, uint64_t channel_mask, bool noise) {
  Status st = start_on(sample_rate, channels, threads, channel_mask, noise);
  if (st.ok() || threads < 2)
    return st;
  // The system may start fewer threads than the split needs (a process
  // limit): the graphs started are stopped, and the meter runs on the
  // calling thread. A graph that cannot be built fails there again.
  parts_.clear();
  true_peak_.reset();
  noise_floor_.reset();
  return start_on(sample_rate, channels, 1, channel_mask, noise);
}

Status Meter::start_on(int sample_rate, int channels, int threads, uint64_t channel_mask,
                       bool noise) {
  channels_ = channels;
  // The noise floor is computed here where the linked astats filter's
  // method is known; the filter then runs nowhere.
  const std::optional<NoiseFloorMethod> method = noise ? astats_noise_floor_method() : std::nullopt;
  const bool own_noise = method.has_value();
  if (own_noise)
    noise_floor_ = std::make_unique<NoiseFloor>(*method, sample_rate, channels);
  const bool fine = threads >= 2 && channels <= 2 && threads >= fine_split_graphs(channels);
  // The true peak is computed here too: of each channel on a thread of its
  // own in the fine split of stereo, else of all channels at once.
  const bool peak_per_channel = fine && channels == 2;
  // (The graphs are built first: a failure to build them is the one
  // reported.)
  auto start_true_peak = [&]() -> Status {
    if (peak_per_channel)
      return {};
    true_peak_ = std::make_unique<TruePeak>();
    return true_peak_->start(sample_rate, channels);
  };
  // With one graph, everything runs on the calling thread.
  if (threads < 2) {
    BV_TRY(run_.setup(noise && !own_noise ? kLoudnessNoiseChain : kLoudnessChain, sample_rate,
                      channels, channel_mask));
    return start_true_peak();
  }
  // Each split graph runs on a thread of its own, and the figures computed
  // here on one more: the split takes as many threads as it has graphs.
  struct Plan {
    Part::Kind kind;
    const char *description;
    int channel; // the one channel the graph is given, or -1 for all
  };
  std::vector<Plan> plan{{Part::Loudness, kLoudnessChain, -1}};
  for (int c = 0; c < channels && peak_per_channel; ++c)
    plan.push_back({Part::Peak, nullptr, c});
  if (noise && !own_noise) {
    if (fine)
      for (int c = 0; c < channels; ++c)
        plan.push_back({Part::Noise, kNoiseChain, channels == 1 ? -1 : c});
    else
      plan.push_back({Part::Noise, kNoiseChain, -1});
  }
  for (const Plan &p : plan) {
    auto part = std::make_unique<Part>();
    part->kind = p.kind;
    part->channel = p.channel;
    if (p.kind == Part::Peak) {
      BV_TRY(part->start_own_peak(sample_rate));
    } else {
      // A graph of one channel taken out of the block measures it alone,
      // as the channel it is in mono.
      BV_TRY(p.channel < 0 ? part->worker.start(p.description, sample_rate, channels, channel_mask)
                           : part->worker.start(p.description, sample_rate, 1));
    }
    parts_.push_back(std::move(part));
  }
  BV_TRY(start_true_peak());
  if (noise_floor_ || true_peak_)
    BV_TRY(own_worker_.start(
        [this](const float *samples, int64_t frames) { return push_own(samples, frames); },
        [] { return Status{}; }));
  return {};
}

Status Meter::push_own(const float *samples, int64_t frames) {
  if (noise_floor_)
    noise_floor_->push(samples, frames);
  if (true_peak_)
    return true_peak_->push(samples, frames);
  return {};
}

Status Meter::push(const float *samples, int64_t frames) {
  if (parts_.empty()) {
    BV_TRY(push_own(samples, frames));
    return run_.push(samples, frames);
  }
  return push(share_block(samples, frames, channels_));
}

Status Meter::push(const SharedBlock &block) {
  if (parts_.empty()) {
    BV_TRY(push_own(block.data(), block.frames));
    return run_.push(block.data(), block.frames);
  }
  if (noise_floor_ || true_peak_)
    BV_TRY(own_worker_.push(block));
  // One channel taken out of the block, copied once for the graphs that
  // measure it alone.
  SharedBlock single[2];
  for (auto &part : parts_) {
    if (part->channel < 0) {
      BV_TRY(part->push(block));
      continue;
    }
    SharedBlock &mono = single[part->channel];
    if (!mono.samples) {
      auto v = std::make_shared<std::vector<float>>(static_cast<std::size_t>(block.frames));
      const float *in = block.data() + part->channel;
      for (int64_t i = 0; i < block.frames; ++i)
        (*v)[static_cast<std::size_t>(i)] = in[i * channels_];
      mono.samples = std::move(v);
      mono.frames = block.frames;
    }
    BV_TRY(part->push(mono));
  }
  return {};
}

Result<Measurement> Meter::finish() {
  Status run_status;
  if (parts_.empty()) {
    run_status = run_.finish();
  } else {
    // Every part is joined before the figures are read, failed or not.
    for (auto &part : parts_) {
      Status st = part->finish();
      if (run_status.ok() && !st.ok())
        run_status = st;
    }
    if (noise_floor_ || true_peak_) {
      Status st = own_worker_.finish();
      if (run_status.ok() && !st.ok())
        run_status = st;
    }
  }
  // The figures computed here, as the filters' summary lines would give
  // them, read with the summaries.
  std::string own;
  if (run_status.ok() && true_peak_) {
    Result<double> peak = true_peak_->finish();
    if (peak.ok())
      own += own_line("\n  True peak:\n    Peak:      %5.1f dBFS\n", *peak);
    else
      run_status = peak.error();
  }
  if (run_status.ok() && noise_floor_)
    own += own_line("Noise floor dB: %f\n", noise_floor_->finish());
  if (!run_status.ok()) {
    debug_print("graph_run: %s\n", run_status.message().c_str());
    return run_status.error();
  }
  if (!parts_.empty())
    return combine_parts(own);
  const std::string text = run_.text() + own;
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

Result<Measurement> Meter::combine_parts(const std::string &own) {
  Measurement m;
  bool found_summary = false;
  bool have_peak = false;
  bool have_noise = false;
  std::string all;
  for (const auto &part : parts_) {
    static const std::string no_text;
    const std::string &text = part->own_peak ? no_text : part->worker.text();
    if (debug_enabled())
      all += text;
    LoudnessStats got;
    bool summary = false;
    const bool found = parse_measurement(text.c_str(), text.size(), &got, &summary) == 0;
    if (part->own_peak)
      got.true_peak = part->own_peak_db;
    if (part->kind == Part::Loudness) {
      const double noise = m.stats.noise_floor;
      const double peak = m.stats.true_peak;
      m.stats = got;
      m.found = found;
      found_summary = summary;
      m.stats.true_peak = peak;
      m.stats.noise_floor = noise;
    } else if (part->kind == Part::Peak) {
      if (got.true_peak > -999 || !std::isfinite(got.true_peak))
        m.stats.true_peak = have_peak ? std::fmax(m.stats.true_peak, got.true_peak) : got.true_peak;
      have_peak = true;
    } else {
      got.noise_floor = -999;
      parse_noise_floor(text.c_str(), text.size(), &got.noise_floor);
      if (got.noise_floor > -999 || !std::isfinite(got.noise_floor))
        m.stats.noise_floor =
            have_noise ? std::fmax(m.stats.noise_floor, got.noise_floor) : got.noise_floor;
      have_noise = true;
    }
  }
  if (!own.empty()) {
    // Read as a summary of their own: the figures the parts did not give.
    LoudnessStats mine;
    const std::string text = "Summary:\n" + own;
    parse_measurement(text.c_str(), text.size(), &mine);
    if (true_peak_)
      m.stats.true_peak = mine.true_peak;
    if (noise_floor_)
      m.stats.noise_floor = mine.noise_floor;
    if (debug_enabled())
      all += own;
  }
  if (debug_enabled()) {
    if (FILE *f = std::fopen("bv_debug_log.txt", "wb")) {
      std::fwrite(all.data(), 1, all.size(), f);
      std::fclose(f);
    }
    debug_print("logpos=%zu\n", all.size());
  }
  if (!m.found) {
    if (found_summary)
      debug_print("no I: in log\n");
    debug_print("parse failed\n");
  }
  return m;
}

Status Meter::Part::start_own_peak(int sample_rate) {
  own_peak = std::make_unique<TruePeak>();
  BV_TRY(own_peak->start(sample_rate, 1));
  return own_worker.start(
      [this](const float *samples, int64_t frames) { return own_peak->push(samples, frames); },
      [this]() -> Status {
        Result<double> db = own_peak->finish();
        if (!db.ok())
          return db.error();
        own_peak_db = *db;
        return {};
      });
}

Status Meter::Part::push(const SharedBlock &block) {
  return own_peak ? own_worker.push(block) : worker.push(block);
}

Status Meter::Part::finish() { return own_peak ? own_worker.finish() : worker.finish(); }

Result<Measurement> measure_pcm(const float *samples, int64_t frames, int sample_rate, int channels,
                                int threads, uint64_t channel_mask) {
  Meter meter;
  BV_TRY(meter.start(sample_rate, channels, threads, channel_mask));
  BV_TRY(meter.push(samples, frames));
  return meter.finish();
}

bool louder_than_meter_reads(const LoudnessStats &stats) {
  return std::isfinite(stats.integrated) && stats.integrated > 0;
}

Status lift_loud_figures(LoudnessStats *stats, const MeasureAgain &again) {
  if (!louder_than_meter_reads(*stats))
    return {};
  LoudnessStats got = *stats;
  double gain = 0;
  for (int tries = 0; tries < kLiftTries && louder_than_meter_reads(got); ++tries) {
    // The summary gives the loudness with one decimal: so does the gain,
    // and the figures taken back up by it.
    gain = std::round((gain + kLiftedLoudness - got.integrated) * 10) / 10;
    char desc[96];
    std::snprintf(desc, sizeof desc, "volume=%.1fdB:precision=double,%s", gain, kLoudnessChain);
    Result<std::string> text = again(desc);
    if (!text.ok())
      return text.error();
    if (parse_measurement(text->c_str(), text->size(), &got) != 0)
      return {};
  }
  if (louder_than_meter_reads(got))
    return {};
  debug_print("measure: %.1f LUFS measured %.1f dB down: %.1f LUFS\n", stats->integrated, gain,
              got.integrated);
  // Both have one decimal, as the summary gives them.
  const auto lifted = [gain](double v) { return std::round((v - gain) * 10) / 10; };
  stats->integrated = lifted(got.integrated);
  if (got.threshold > -900)
    stats->threshold = lifted(got.threshold);
  stats->lra = got.lra;
  return {};
}

} // namespace bv
