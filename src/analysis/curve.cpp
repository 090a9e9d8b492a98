#include "analysis/curve.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include "analysis/measure.h"
#include "base/fs.h"
#include "graph/graph.h"
#include "graph/log_capture.h"
#include "media/decoder.h"

namespace bv {

namespace {

// With metadata on, ebur128 cuts its input into frames of rate / 10
// samples and tags each with the momentary, short-term and integrated
// loudness and the loudness range, printed to three decimals. The true
// peak of the frame alone is only in its frame line ("FTPK:", one figure
// per channel, one decimal), which framelog=info puts at the level the
// log capture keeps; the tags only carry the running maximum.
constexpr const char *kCurveChain = "ebur128=peak=true:metadata=1:framelog=info";

// Sample frames decoded and sent to the meter at a time.
constexpr int64_t kReadFrames = 4096;

float floored(double v) {
  if (std::isnan(v) || v < kCurveFloor)
    return kCurveFloor;
  return static_cast<float>(v);
}

double tag_value(const AVDictionary *tags, const char *key, double otherwise) {
  const AVDictionaryEntry *e = av_dict_get(tags, key, nullptr, 0);
  return e ? std::strtod(e->value, nullptr) : otherwise;
}

// One meter run over a decoded file. Every call into the graph runs with
// FFmpeg's log captured; the captured text is read a line at a time as it
// comes, so the text kept stays small however long the file is.
class CurveRun {
public:
  explicit CurveRun(LoudnessCurve *out) : out_(out) {}
  ~CurveRun() { release(); }
  CurveRun(const CurveRun &) = delete;
  CurveRun &operator=(const CurveRun &) = delete;

  Status setup(int sample_rate, int channels, uint64_t channel_mask) {
    LogCapture capture;
    Status st;
    {
      LogCapture::Scope scope(capture);
      st = g_.setup(kCurveChain, sample_rate, channels, channel_mask);
    }
    absorb(capture.text());
    // The meter's own frames come whole, with the tags of each step.
    g_.set_frame_tap([this](AVFrame *f) {
      take_tags(f);
      return Status();
    });
    return st;
  }

  Status send(const float *in, int64_t n) {
    return captured([&]() -> Status { return g_.push(in, n, {}); });
  }

  // Ends the input, takes the last tagged frames and releases the graph,
  // whose summary gives the whole file's true peak.
  Status finish() {
    BV_TRY(captured([&]() -> Status { return g_.finish({}); }));
    release();
    LoudnessStats stats;
    parse_measurement(summary_.c_str(), summary_.size(), &stats);
    if (stats.true_peak > -900 || std::isinf(stats.true_peak)) {
      out_->true_peak_max = floored(stats.true_peak);
    } else {
      for (float v : out_->true_peak)
        out_->true_peak_max = std::fmax(out_->true_peak_max, v);
    }
    // Every tagged frame has its frame line; a line the capture missed
    // leaves its step at the floor rather than shifting the others.
    out_->true_peak.resize(out_->momentary.size(), kCurveFloor);
    out_->integrated =
        last_integrated_ < -70 || std::isnan(last_integrated_) ? -70 : last_integrated_;
    out_->lra = std::isfinite(last_lra_) ? last_lra_ : 0;
    return {};
  }

private:
  template <class F> Status captured(F &&step) {
    LogCapture capture;
    Status st;
    {
      LogCapture::Scope scope(capture);
      st = step();
    }
    absorb(capture.text());
    return st;
  }

  // Only a frame that completed a step carries the tags.
  void take_tags(const AVFrame *f) {
    if (!av_dict_get(f->metadata, "lavfi.r128.M", nullptr, 0))
      return;
    out_->momentary.push_back(floored(tag_value(f->metadata, "lavfi.r128.M", kCurveFloor)));
    out_->short_term.push_back(floored(tag_value(f->metadata, "lavfi.r128.S", kCurveFloor)));
    last_integrated_ = tag_value(f->metadata, "lavfi.r128.I", last_integrated_);
    last_lra_ = tag_value(f->metadata, "lavfi.r128.LRA", last_lra_);
  }

  // Takes the complete lines of captured text: frame lines give a step's
  // true peak, the rest (the summary) is kept for the end.
  void absorb(const std::string &text) {
    pending_ += text;
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos)
        break;
      line(pending_.c_str() + start, nl - start);
      start = nl + 1;
    }
    pending_.erase(0, start);
  }

  void line(const char *p, std::size_t len) {
    const std::string s(p, len);
    if (s.compare(0, 2, "t:") != 0) {
      summary_ += s;
      summary_ += '\n';
      return;
    }
    const std::size_t tag = s.find("FTPK:");
    if (tag == std::string::npos) {
      out_->true_peak.push_back(kCurveFloor);
      return;
    }
    // " -3.1 -4.0 dBFS": one figure per channel up to the unit.
    const char *q = s.c_str() + tag + 5;
    double peak = -INFINITY;
    for (;;) {
      char *end = nullptr;
      const double v = std::strtod(q, &end);
      if (end == q)
        break;
      peak = std::fmax(peak, v);
      q = end;
    }
    out_->true_peak.push_back(floored(peak));
  }

  void release() {
    if (!g_.holds_anything())
      return;
    LogCapture capture;
    {
      LogCapture::Scope scope(capture);
      g_.release();
    }
    absorb(capture.text());
    if (!pending_.empty())
      absorb("\n");
  }

  LoudnessCurve *out_;
  PcmGraph g_;
  std::string pending_; // captured text after the last complete line
  std::string summary_; // captured lines other than frame lines
  double last_integrated_ = -70;
  double last_lra_ = 0;
};

} // namespace

Result<LoudnessCurve> loudness_curve(const char *path, const CurveProgress &progress) {
  LibraryCall quiet;
  if (!path)
    return fail(ErrorKind::NotFound, "file not found: (null)");
  BV_TRY(check_input_file(path));
  Decoder d;
  BV_TRY(d.open(path));

  LoudnessCurve curve;
  curve.sample_rate = d.sample_rate();
  curve.channels = d.channels();
  curve.step_s = static_cast<double>(d.sample_rate() / 10) / d.sample_rate();
  CurveRun run(&curve);
  if (Status st = run.setup(d.sample_rate(), d.channels(), d.channel_mask()); !st.ok())
    return wrap(st.error(), "loudness meter: %s", st.message().c_str());

  std::vector<float> buf(static_cast<std::size_t>(kReadFrames * d.channels()));
  int64_t decoded = 0;
  const double stated = d.duration() * d.sample_rate();
  int64_t next_report = d.sample_rate();
  for (;;) {
    Result<int64_t> got = d.read(buf.data(), kReadFrames);
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    decoded += *got;
    if (Status st = run.send(buf.data(), *got); !st.ok())
      return wrap(st.error(), "loudness meter: %s", st.message().c_str());
    if (progress && decoded >= next_report) {
      next_report = decoded + d.sample_rate();
      const double share = stated > 0 ? std::min(1.0, static_cast<double>(decoded) / stated) : 0;
      if (!progress(share))
        return cancelled_error();
    }
  }
  d.close();
  if (Status st = run.finish(); !st.ok())
    return wrap(st.error(), "loudness meter: %s", st.message().c_str());
  curve.duration_s = static_cast<double>(decoded) / curve.sample_rate;
  return curve;
}

double gated_loudness(const std::vector<const std::vector<float> *> &momentary_series) {
  constexpr double kAbsoluteGate = -70;
  constexpr double kRelativeGate = -10;
  auto power = [](double lufs) { return std::pow(10.0, (lufs + 0.691) / 10); };
  auto lufs = [](double mean_power) { return -0.691 + 10 * std::log10(mean_power); };

  double sum = 0;
  int64_t n = 0;
  for (const std::vector<float> *series : momentary_series) {
    if (!series)
      continue;
    for (float v : *series) {
      if (v > kAbsoluteGate) {
        sum += power(v);
        ++n;
      }
    }
  }
  if (n == 0)
    return kAbsoluteGate;
  const double relative = lufs(sum / static_cast<double>(n)) + kRelativeGate;
  const double gate = std::fmax(relative, kAbsoluteGate);
  sum = 0;
  n = 0;
  for (const std::vector<float> *series : momentary_series) {
    if (!series)
      continue;
    for (float v : *series) {
      if (v > gate) {
        sum += power(v);
        ++n;
      }
    }
  }
  return n == 0 ? kAbsoluteGate : lufs(sum / static_cast<double>(n));
}

} // namespace bv
