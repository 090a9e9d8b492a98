// The correction chain: one filter description for noise reduction, click
// repair, the EQ preset, the peak gain and loudnorm's second pass, run once
// over the whole buffer.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "analysis/measure.h"
#include "base/debug.h"
#include "enhance/stages.h"
#include "graph/graph.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace bv {
namespace {

struct Preset {
  const char *name;
  const char *piece;
};

constexpr Preset kPresets[] = {
    {"podcast", "highpass=f=80:poles=2,equalizer=f=150:t=q:w=1.0:g=-3,"
                "equalizer=f=3000:t=q:w=1.0:g=3,equalizer=f=8000:t=q:w=1.4:g=2,bass=f=120:g=-2"},
    {"music", "bass=f=100:g=3,treble=f=5000:g=3"},
    {"voice", "equalizer=f=250:t=q:w=1.2:g=2,equalizer=f=4000:t=q:w=1.0:g=2,"
              "equalizer=f=9000:t=q:w=1.2:g=-2"},
};

// Appends one piece, after a "," unless the text is empty, within the space
// that remains; the text stays terminated.
class ChainText {
public:
  explicit ChainText(char *buf) : buf_(buf) { buf_[0] = '\0'; }

  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len_ > 0)
      advance(std::snprintf(buf_ + len_, kChainSize - len_, ","));
    va_list ap;
    va_start(ap, fmt);
    advance(std::vsnprintf(buf_ + len_, kChainSize - len_, fmt, ap));
    va_end(ap);
  }

private:
  // Moves past what the last write stored: all of it, or what fitted.
  void advance(int n) {
    if (n <= 0)
      return;
    const std::size_t room = kChainSize - len_ - 1;
    len_ += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
  }

  char *buf_;
  std::size_t len_ = 0;
};

// Gain in dB that puts the reference peak at the ceiling, floored at -60.
// The mid peak is the reference when it was found, else the before peak.
// With no usable peak (absent, or not finite as for digital silence) the
// gain is 0.
double peak_gain(double before_tp, double mid_tp, double ceiling) {
  const double ref = mid_tp > -900 ? mid_tp : before_tp;
  if (!std::isfinite(ref) || ref <= -900)
    return 0.0;
  const double gain = ceiling - ref;
  return gain < -60.0 ? -60.0 : gain;
}

// Sets up the graph for the chain; when the chain's output rate is not the
// input's (loudnorm in dynamic mode outputs 192 kHz), sets it up again with a
// resampler back to the input's rate at its end.
Status setup_at_input_rate(PcmGraph *g, const char *chain, int sample_rate, int channels,
                           uint64_t channel_mask, int threads = 1) {
  BV_TRY(g->setup(chain, sample_rate, channels, channel_mask, SourceFormat::Float, threads));
  if (g->output_rate() == sample_rate)
    return {};
  g->release();
  // loudnorm's first dynamic frame holds three seconds of audio; cutting
  // its output into small frames keeps the resampler's buffers small.
  char tail[96];
  std::snprintf(tail, sizeof tail, ",asetnsamples=n=4096:p=0,aresample=%d", sample_rate);
  const std::string text = std::string(chain) + tail;
  return g->setup(text.c_str(), sample_rate, channels, channel_mask, SourceFormat::Float, threads);
}

// Runs the graph over the source's blocks into the sink. A failure the sink
// returned is passed on as it is; one of the graph is the chain's.
Status run_graph_into(PcmGraph *g, const std::function<Status(const PcmSink &)> &feed,
                      const PcmSink &sink) {
  std::optional<Error> sink_error;
  const PcmSink guarded_sink = [&](const float *samples, int64_t n, int ch) -> Status {
    Status st = sink(samples, n, ch);
    if (!st.ok())
      sink_error = st.error();
    return st;
  };
  Status st = feed(guarded_sink);
  if (st.ok())
    st = g->finish(guarded_sink);
  g->release();
  if (st.ok())
    return {};
  if (sink_error)
    return *sink_error;
  return wrap(st.error(), "filter chain failed: %s", st.message().c_str());
}

// The rate loudnorm's dynamic mode works at.
constexpr int kDynamicRate = 192000;

// A new media frame of interleaved doubles at loudnorm's rate.
Result<FramePtr> double_frame(const double *samples, int64_t frames,
                              const AVChannelLayout &layout) {
  FramePtr f(av_frame_alloc());
  if (!f)
    return oom_error();
  f->nb_samples = static_cast<int>(frames);
  f->format = AV_SAMPLE_FMT_DBL;
  f->sample_rate = kDynamicRate;
  if (av_channel_layout_copy(&f->ch_layout, &layout) < 0 || av_frame_get_buffer(f.get(), 0) < 0)
    return oom_error();
  std::memcpy(f->data[0], samples,
              static_cast<std::size_t>(frames * layout.nb_channels) * sizeof(double));
  return f;
}

// The chain, then loudnorm's dynamic pass computed here (see run_chain).
// The chain ends with the format loudnorm asks for, so that FFmpeg puts the
// same resampler in the same place; the way back is the resampler
// setup_at_input_rate ends a dynamic chain with.
Status run_dynamic_chain(const char *chain, const LoudnormDynamicSettings &settings,
                         const SpillFile &work, int sample_rate, int channels, const PcmSink &sink,
                         ProgressTracker *progress, int threads) {
  if (Status st = check_settings(settings); !st.ok())
    return wrap(st.error(), "filter chain failed: %s", st.message().c_str());
  std::string up = chain && *chain ? std::string(chain) + "," : std::string();
  char piece[96];
  std::snprintf(piece, sizeof piece, "aformat=sample_fmts=dbl:sample_rates=%d", kDynamicRate);
  up += piece;
  if (sample_rate == kDynamicRate)
    std::snprintf(piece, sizeof piece, "anull");
  else
    std::snprintf(piece, sizeof piece, "asetnsamples=n=4096:p=0,aresample=%d", sample_rate);
  PcmGraph to_pass, from_pass;
  for (Status st :
       {to_pass.setup(up.c_str(), sample_rate, channels, work.channel_mask(), SourceFormat::Float,
                      threads),
        from_pass.setup(piece, kDynamicRate, channels, work.channel_mask(), SourceFormat::Double)})
    if (!st.ok())
      return wrap(st.error(), "filter chain failed: %s", st.message().c_str());
  AVChannelLayout layout{};
  if (!to_pass.output_layout(&layout))
    return fail("filter chain failed: no output layout");
  if (layout.nb_channels != channels) {
    av_channel_layout_uninit(&layout);
    return fail("filter chain failed: the chain changed the channel count");
  }
  LoudnormDynamic pass(channels, kDynamicRate, settings);
  const Status st = run_graph_into(
      &from_pass,
      [&](const PcmSink &out) -> Status {
        const LoudnormDynamic::Sink onwards = [&](const double *s, int64_t n) -> Status {
          Result<FramePtr> f = double_frame(s, n, layout);
          if (!f.ok())
            return f.error();
          return from_pass.send_frame(f->get(), out);
        };
        to_pass.set_frame_tap([&](AVFrame *f) -> Status {
          if (f->format != AV_SAMPLE_FMT_DBL || f->ch_layout.nb_channels != channels)
            return fail("unexpected resampler output");
          return pass.push(reinterpret_cast<const double *>(f->data[0]), f->nb_samples, onwards);
        });
        Status fed = each_block(
            work, work.frames(), sample_rate,
            [&](const float *samples, int64_t n) { return to_pass.push(samples, n, {}); },
            progress);
        if (fed.ok())
          fed = to_pass.finish({});
        to_pass.release();
        return fed.ok() ? pass.finish(onwards) : fed;
      },
      sink);
  av_channel_layout_uninit(&layout);
  return st;
}

// The EQ preset and the peak gain, with their labels.
void add_level_pieces(ChainText &text, const EnhanceOptions &opts, double before_tp, double mid_tp,
                      AppliedList *applied) {
  for (const Preset &p : kPresets) {
    if (std::strcmp(opts.eq, p.name) != 0)
      continue;
    text.add("%s", p.piece);
    if (applied) {
      char label[32];
      std::snprintf(label, sizeof label, "eq_%s", p.name);
      applied->add(label);
    }
    break;
  }
  if (opts.normalize_peak) {
    const double ceiling = opts.true_peak_given ? opts.true_peak : kPeakGainCeiling;
    text.add("volume=%.2fdB", peak_gain(before_tp, mid_tp, ceiling));
    if (applied)
      applied->add("normalize_peak");
  }
}

} // namespace

namespace {

// Click repair. adeclick's window is 55 ms, its autoregression order 2% of
// the window, and the cost of a window grows with the cube of the samples
// it holds (the interpolation over the suspected clicks it finds, which in
// audio oversampled far beyond its content, such as speech at 192 kHz, is
// most of the window): at 192 kHz it took minutes a second of audio. So
// above 48 kHz the window keeps the 2640 samples it holds at 48 kHz, which
// keeps the time linear in the audio at every rate; above 192 kHz, where
// that window would be shorter than adeclick allows (10 ms), the repair
// runs on a copy resampled to 192 kHz and is resampled back.
void add_click_repair(ChainText &text, int sample_rate) {
  constexpr int kPlainRate = 48000, kTopRate = 192000;
  constexpr double kWindowMs = 55.0;
  if (sample_rate <= kPlainRate) {
    text.add("adeclick");
    return;
  }
  const int at = std::min(sample_rate, kTopRate);
  const double window_ms = kWindowMs * kPlainRate / at;
  if (sample_rate > kTopRate)
    text.add("aresample=%d,adeclick=w=%.4f,aresample=%d", kTopRate, window_ms, sample_rate);
  else
    text.add("adeclick=w=%.4f", window_ms);
}

} // namespace

void build_level_pieces(const EnhanceOptions &opts, double before_tp, double mid_tp, char *buf) {
  ChainText text(buf);
  add_level_pieces(text, opts, before_tp, mid_tp, nullptr);
}

int64_t afftdn_latency(int sample_rate) { return 2 * (sample_rate / 80); }

void build_chain(const EnhanceOptions &opts, double before_tp, double mid_tp,
                 const LoudnormFirstPass *fp, char *chain, AppliedList *applied,
                 const ChainInput &input) {
  ChainText text(chain);
  if (opts.denoise > 7 && input.sample_rate <= 0) {
    text.add("afftdn=nr=12");
  } else if (opts.denoise > 7) {
    // afftdn hands each hop out two hops late and drops the last partial
    // hop: three hops of padding bring the whole input out, and the trim
    // keeps the input's samples from the delay on, so the output lines up
    // with the input and has its length.
    const int64_t delay = afftdn_latency(input.sample_rate);
    const int64_t hop = input.sample_rate / 80;
    text.add("apad=pad_len=%lld,afftdn=nr=12,atrim=start_sample=%lld:end_sample=%lld",
             static_cast<long long>(delay + hop), static_cast<long long>(delay),
             static_cast<long long>(delay + input.frames));
  }
  if (opts.repair_clicks) {
    add_click_repair(text, input.sample_rate);
    if (applied)
      applied->add("repair_clicks");
  }
  add_level_pieces(text, opts, before_tp, mid_tp, applied);
  const bool loudnorm_piece = input.second ? input.second->mode == LevelMode::Linear ||
                                                 input.second->mode == LevelMode::Dynamic
                                           : opts.loudnorm && fp && fp->normalizable;
  // loudnorm's linear mode multiplies each sample, as a double, by one
  // factor, and meters its input and its output for figures nothing here
  // reads. volume in double precision does the same multiplication, without
  // the meters.
  if (loudnorm_piece && fp && input.second && input.second->mode == LevelMode::Linear)
    text.add("volume=%.17g:precision=double", loudnorm_linear_factor(*fp, opts.target_lufs));
  else if (loudnorm_piece && fp && input.dynamic_apart && input.second &&
           input.second->mode == LevelMode::Dynamic)
    debug_print("chain: followed by loudnorm's dynamic pass, computed apart\n");
  else if (loudnorm_piece && fp) {
    char pass[512];
    loudnorm_second_pass_text(opts.target_lufs, opts.true_peak, *fp, pass, sizeof pass);
    text.add("%s", pass);
  } else if (input.second && input.second->mode == LevelMode::Gain)
    text.add("volume=%.2fdB", input.second->gain_db);
  debug_print("chain: %s\n", chain);
}

Status run_chain(const char *chain, const SpillFile &work, int sample_rate, int channels,
                 const PcmSink &sink, ProgressTracker *progress, int threads,
                 const LoudnormDynamicSettings *dynamic) {
  if (dynamic)
    return run_dynamic_chain(chain, *dynamic, work, sample_rate, channels, sink, progress, threads);
  if (!chain || !*chain)
    return each_block(
        work, work.frames(), sample_rate,
        [&](const float *samples, int64_t n) { return sink(samples, n, channels); }, progress);
  PcmGraph g;
  if (Status st =
          setup_at_input_rate(&g, chain, sample_rate, channels, work.channel_mask(), threads);
      !st.ok())
    return wrap(st.error(), "filter chain failed: %s", st.message().c_str());
  return run_graph_into(
      &g,
      [&](const PcmSink &s) {
        return each_block(
            work, work.frames(), sample_rate,
            [&](const float *samples, int64_t n) { return g.push(samples, n, s); }, progress);
      },
      sink);
}

Status run_chain(const char *chain, PcmBlock *work, int sample_rate, int channels) {
  if (!chain || !*chain)
    return {};
  PcmGraph g;
  if (Status st = setup_at_input_rate(&g, chain, sample_rate, channels, 0); !st.ok())
    return wrap(st.error(), "filter chain failed: %s", st.message().c_str());
  PcmBlock out(channels);
  const PcmSink keep = [&out](const float *samples, int64_t n, int ch) -> Status {
    if (out.frames() == 0)
      out = PcmBlock(ch);
    if (!out.append(samples, n))
      return oom_error();
    return {};
  };
  BV_TRY(run_graph_into(
      &g, [&](const PcmSink &s) { return g.push(work->data(), work->frames(), s); }, keep));
  *work = std::move(out);
  return {};
}

Result<double> peak_ahead_of_gain(const EnhanceOptions &opts, double mid_tp, const SpillFile &work,
                                  int sample_rate, int channels, ProgressTracker *progress) {
  EnhanceOptions ahead = opts;
  ahead.normalize_peak = 0;
  ahead.loudnorm = 0;
  char pieces[kChainSize];
  build_chain(ahead, -999, -999, nullptr, pieces, nullptr,
              ChainInput{sample_rate, work.frames(), nullptr, false});
  if (!*pieces)
    return mid_tp;
  PcmGraph g;
  if (Status st = setup_at_input_rate(&g, pieces, sample_rate, channels, work.channel_mask());
      !st.ok())
    return wrap(st.error(), "filter chain failed: %s", st.message().c_str());
  Meter meter;
  BV_TRY(meter.start(sample_rate, channels, 1, work.channel_mask(), false));
  const PcmSink measure = [&meter](const float *samples, int64_t n, int) {
    return meter.push(samples, n);
  };
  BV_TRY(run_graph_into(
      &g,
      [&](const PcmSink &s) {
        return each_block(
            work, work.frames(), sample_rate,
            [&](const float *samples, int64_t n) { return g.push(samples, n, s); }, progress);
      },
      measure));
  Result<Measurement> m = meter.finish();
  if (!m.ok())
    return m.error();
  const double tp = m->stats.true_peak;
  return std::isfinite(tp) && tp > -900 ? tp : mid_tp;
}

namespace {

// Runs the test chain's description over the audio given by feed and
// prints the loudness of what it puts out.
int test_chain(const char *description, int sample_rate, int channels, uint64_t channel_mask,
               const std::function<Status(PcmGraph *, const PcmSink &)> &feed) {
  PcmGraph g;
  if (Status st = g.setup(description, sample_rate, channels, channel_mask); !st.ok()) {
    std::fprintf(stderr, "[BV] test chain failed: %s\n", st.message().c_str());
    return 1;
  }
  // The description may change the rate or the channel count: measure the
  // output as it is.
  const int out_rate = g.output_rate();
  const int sink_channels = g.output_channels();
  const int out_channels = sink_channels >= 1 && sink_channels <= 8 ? sink_channels : channels;
  Meter meter;
  const Status started =
      meter.start(out_rate, out_channels, 1, out_channels == channels ? channel_mask : 0);
  const PcmSink measure = [&](const float *samples, int64_t n, int) -> Status {
    if (!started.ok())
      return {};
    return meter.push(samples, n);
  };
  Status st = feed(&g, measure);
  if (st.ok())
    st = g.finish(measure);
  g.release();
  if (!st.ok()) {
    std::fprintf(stderr, "[BV] test chain failed: %s\n", st.message().c_str());
    return 1;
  }
  if (started.ok()) {
    Result<Measurement> m = meter.finish();
    if (m.ok() && m->found)
      std::fprintf(stderr, "[BV] test-chain I=%.2f TP=%.2f\n", m->stats.integrated,
                   m->stats.true_peak);
  }
  return 0;
}

} // namespace

int run_test_chain(const char *description, const SpillFile &work, int sample_rate, int channels) {
  return test_chain(description, sample_rate, channels, work.channel_mask(),
                    [&](PcmGraph *g, const PcmSink &sink) {
                      return each_block(work, work.frames(), sample_rate,
                                        [&](const float *samples, int64_t n) {
                                          return g->push(samples, n, sink);
                                        });
                    });
}

int run_test_chain(const char *description, const PcmBlock &work, int sample_rate, int channels) {
  return test_chain(description, sample_rate, channels, 0, [&](PcmGraph *g, const PcmSink &sink) {
    return g->push(work.data(), work.frames(), sink);
  });
}

} // namespace bv
