#include "graph/graph.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
}

#include "base/debug.h"
#include "media/sample_convert.h"

namespace bv {

using detail::GraphState;

static Status copy_out_frame(GraphState *g, const AVFrame *frame, const PcmSink &sink);

namespace {

// Set once the "[BV] first out" trace has been written: at most once per
// process, whichever thread gets there first.
std::atomic<bool> g_first_out_traced{false};

// The channel count a media frame states, when it is one a block can hold.
int frame_channels(const AVFrame *f, int fallback) {
  const int n = f->ch_layout.nb_channels;
  return n >= 1 && n <= 8 ? n : fallback;
}

Status not_set_up() { return fail("filtergraph not set up"); }

// Takes every frame the sink has ready and hands it on. While the input is
// still coming, "try again" means the graph needs more input; after the
// end of input only the end of stream ends the drain. The end of stream
// may also come early, from a filter that stops its output before the
// input ends (atrim); the rest of the input is then taken and dropped by
// the graph. Every other code is a failure, never taken for the end.
Status drain_sink(GraphState *g, const PcmSink &sink, bool input_ended) {
  AVFrame *f = g->frame.get();
  for (;;) {
    const int rc = av_buffersink_get_frame(g->snk, f);
    if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && !input_ended))
      return {};
    if (rc < 0)
      return fail("buffersink: %s", av_err_text(rc).c_str());
    Status st;
    if (g->frame_tap) {
      g->out_frames += f->nb_samples;
      st = g->frame_tap(f);
    } else {
      st = copy_out_frame(g, f, sink);
    }
    av_frame_unref(f);
    if (!st.ok())
      return st;
  }
}

// Sends n sample frames as one media frame stamped with the sample frames
// sent before it, then drains what the graph has ready.
Status send_chunk(GraphState *g, const float *in, int n, const PcmSink &sink) {
  AVFrame *f = g->frame.get();
  av_frame_unref(f);
  f->nb_samples = n;
  f->format = AV_SAMPLE_FMT_FLT;
  f->sample_rate = g->sample_rate;
  if (g->channel_mask != 0)
    av_channel_layout_from_mask(&f->ch_layout, g->channel_mask);
  else
    av_channel_layout_default(&f->ch_layout, g->channels);
  f->pts = g->pts;
  int rc = av_frame_get_buffer(f, 0);
  if (rc < 0)
    return fail("frame alloc: %s", av_err_text(rc).c_str());
  std::memcpy(f->data[0], in,
              static_cast<std::size_t>(n) * static_cast<std::size_t>(g->channels) * sizeof(float));
  debug_print("add frame fmt=%d sr=%d ch=%lld nf=%lld\n", f->format, f->sample_rate,
              static_cast<long long>(g->channels), static_cast<long long>(n));
  rc = av_buffersrc_add_frame(g->src, f);
  if (rc < 0) {
    av_frame_unref(f);
    return fail("buffersrc add: %s", av_err_text(rc).c_str());
  }
  g->pts += n;
  return drain_sink(g, sink, false);
}

} // namespace

static void graph_release(GraphState *g) {
  g->frame.reset();
  g->graph.reset();
  g->src = nullptr;
  g->snk = nullptr;
  g->sample_rate = 0;
  g->channels = 0;
  g->channel_mask = 0;
  g->staged = {};
  g->staged_frames = 0;
  g->pts = 0;
  g->run_channels = 0;
  g->out_frames = 0;
  g->out_limit = -1;
  g->converted = {};
  g->frame_tap = nullptr;
  g->source_format = SourceFormat::Float;
}

std::vector<float> short_run_padding(int64_t frames, int channels) {
  if (frames <= 0 || frames >= kShortRunFrames)
    return {};
  return std::vector<float>(static_cast<std::size_t>(kShortRunFrames - frames) *
                                static_cast<std::size_t>(channels),
                            0.0f);
}

uint64_t graph_layout_mask(uint64_t mask, int channels) {
  constexpr uint64_t kLowFrequency = AV_CH_LOW_FREQUENCY | AV_CH_LOW_FREQUENCY_2;
  if (mask == 0 || __builtin_popcountll(mask) != channels || (mask & ~kLowFrequency) == 0)
    return 0;
  return mask;
}

static Status graph_setup(GraphState *g, const char *description, int sample_rate, int channels,
                          uint64_t channel_mask, SourceFormat format, int threads) {
  graph_release(g);
  channel_mask = graph_layout_mask(channel_mask, channels);
  const char *desc = description ? description : "";

  FilterGraphPtr graph(avfilter_graph_alloc());
  if (!graph)
    return oom_error();
  // The filters that work on several threads (noise reduction, click
  // repair, the equalizer's filters, the statistics) split their work by
  // channel: one thread per channel is all they use. FFmpeg's default, a
  // pool as large as the machine for every graph, would start a dozen idle
  // threads per graph on a large machine; one thread starts none.
  graph->nb_threads = std::clamp(std::min(threads, channels), 1, 8);

  AVFilterInOut *ins_raw = nullptr;
  AVFilterInOut *outs_raw = nullptr;
  const int parsed = avfilter_graph_parse2(graph.get(), desc, &ins_raw, &outs_raw);
  FilterInOutPtr ins(ins_raw);
  FilterInOutPtr outs(outs_raw);
  if (parsed < 0)
    return fail("filtergraph parse failed: %s", desc);
  if (!ins || ins->next || !outs || outs->next)
    return fail("filtergraph must have exactly one input and one output: %s", desc);

  // The source's layout is the input's own, or the one FFmpeg gives the
  // channel count by default ("mono", "stereo", "5.1", "9 channels"); every
  // input frame carries the same layout.
  AVChannelLayout layout{};
  if (channel_mask != 0)
    av_channel_layout_from_mask(&layout, channel_mask);
  else
    av_channel_layout_default(&layout, channels);
  char layout_text[64] = "";
  av_channel_layout_describe(&layout, layout_text, sizeof layout_text);
  av_channel_layout_uninit(&layout);

  char args[300];
  std::snprintf(args, sizeof args, "sample_rate=%d:channel_layout=%s:sample_fmt=%s:time_base=1/%d",
                sample_rate, layout_text, format == SourceFormat::Double ? "dbl" : "flt",
                sample_rate);
  AVFilterContext *src = nullptr;
  const AVFilter *abuffer = avfilter_get_by_name("abuffer");
  if (!abuffer ||
      avfilter_graph_create_filter(&src, abuffer, "src", args, nullptr, graph.get()) < 0)
    return fail(ErrorKind::Io, "cannot create %s", "abuffer");
  AVFilterContext *snk = nullptr;
  const AVFilter *abuffersink = avfilter_get_by_name("abuffersink");
  if (!abuffersink ||
      avfilter_graph_create_filter(&snk, abuffersink, "snk", nullptr, nullptr, graph.get()) < 0)
    return fail(ErrorKind::Io, "cannot create abuffersink");
  if (avfilter_link(src, 0, ins->filter_ctx, static_cast<unsigned>(ins->pad_idx)) < 0)
    return fail("link source failed");
  if (avfilter_link(outs->filter_ctx, static_cast<unsigned>(outs->pad_idx), snk, 0) < 0)
    return fail("link sink failed");
  ins.reset();
  outs.reset();

  if (avfilter_graph_config(graph.get(), nullptr) < 0)
    return fail("filtergraph config failed: %s", desc);
  FramePtr frame(av_frame_alloc());
  if (!frame)
    return oom_error();

  g->graph = std::move(graph);
  g->src = src;
  g->snk = snk;
  g->frame = std::move(frame);
  g->sample_rate = sample_rate;
  g->channels = channels;
  g->channel_mask = channel_mask;
  g->source_format = format;
  return {};
}

static Status graph_send_frame(GraphState *g, AVFrame *frame, const PcmSink &sink) {
  if (!g->graph || g->source_format != SourceFormat::Double)
    return not_set_up();
  frame->pts = g->pts;
  const int rc = av_buffersrc_add_frame_flags(g->src, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (rc < 0)
    return fail("buffersrc add: %s", av_err_text(rc).c_str());
  g->pts += frame->nb_samples;
  return drain_sink(g, sink, false);
}

static int graph_output_rate(const GraphState &g) {
  return g.snk ? av_buffersink_get_sample_rate(g.snk) : 0;
}

static int graph_output_channels(const GraphState &g) {
  return g.snk ? av_buffersink_get_channels(g.snk) : 0;
}

static Status graph_push(GraphState *g, const float *in, int64_t frames, const PcmSink &sink) {
  if (!g->graph || g->source_format != SourceFormat::Float)
    return not_set_up();
  if (frames <= 0)
    return {};
  const int64_t k = g->channels;

  // Complete the staged chunk first.
  if (g->staged_frames > 0) {
    const int64_t take = std::min<int64_t>(frames, kChunkFrames - g->staged_frames);
    std::memcpy(g->staged.data() + g->staged_frames * k, in,
                static_cast<std::size_t>(take * k) * sizeof(float));
    g->staged_frames += take;
    in += take * k;
    frames -= take;
    if (g->staged_frames < kChunkFrames)
      return {};
    g->staged_frames = 0;
    BV_TRY(send_chunk(g, g->staged.data(), kChunkFrames, sink));
  }
  // Whole chunks straight from the caller's block.
  while (frames >= kChunkFrames) {
    BV_TRY(send_chunk(g, in, kChunkFrames, sink));
    in += kChunkFrames * k;
    frames -= kChunkFrames;
  }
  // Keep the rest for the next push or the finish.
  if (frames > 0) {
    if (g->staged.empty())
      g->staged.resize(static_cast<std::size_t>(kChunkFrames * k));
    std::memcpy(g->staged.data(), in, static_cast<std::size_t>(frames * k) * sizeof(float));
    g->staged_frames = frames;
  }
  return {};
}

static Status graph_finish(GraphState *g, const PcmSink &sink) {
  if (!g->graph)
    return not_set_up();
  const int64_t total = g->pts + g->staged_frames;
  if (g->source_format == SourceFormat::Float && total > 0 && total < kShortRunFrames) {
    // Pad the whole (short) input with silence; the output is cut to what
    // the input itself stands for, at least one sample frame.
    const int64_t k = g->channels;
    g->staged.resize(static_cast<std::size_t>(kChunkFrames * k));
    std::fill(g->staged.begin() + g->staged_frames * k, g->staged.begin() + kShortRunFrames * k,
              0.0f);
    g->staged_frames = kShortRunFrames - g->pts;
    const int out_rate = graph_output_rate(*g);
    g->out_limit = std::max<int64_t>(
        1,
        (total * (out_rate > 0 ? out_rate : g->sample_rate) + g->sample_rate / 2) / g->sample_rate);
  }
  if (g->staged_frames > 0) {
    const int n = static_cast<int>(g->staged_frames);
    g->staged_frames = 0;
    BV_TRY(send_chunk(g, g->staged.data(), n, sink));
  }
  const int rc = av_buffersrc_add_frame(g->src, nullptr);
  if (rc < 0)
    return fail("buffersrc flush: %s", av_err_text(rc).c_str());
  BV_TRY(drain_sink(g, sink, true));
  if (g->out_frames == 0)
    return fail("filtergraph produced no output");
  return {};
}

static Status copy_out_frame(GraphState *g, const AVFrame *frame, const PcmSink &sink) {
  const int own = frame_channels(frame, g->channels);
  if (g->run_channels == 0)
    g->run_channels = own;
  const int k = g->run_channels;
  int64_t n = frame->nb_samples;
  if (g->out_limit >= 0)
    n = std::max<int64_t>(0, std::min(n, g->out_limit - g->out_frames));

  if (n > 0) {
    if (!convertible_format(frame->format))
      return fail(ErrorKind::Unsupported, "unsupported filter output format %d", frame->format);
    if (sink) {
      // Frames are converted at the run's channel count, so a frame whose
      // own count differs still gives exactly n * k samples (the whole
      // frame is converted; a cut one hands on its first n).
      g->converted.resize(static_cast<std::size_t>(frame->nb_samples) * k);
      const int src_channels =
          frame->ch_layout.nb_channels >= 1 ? frame->ch_layout.nb_channels : own;
      convert_frame(frame, src_channels, g->converted.data(), k);
      BV_TRY(sink(g->converted.data(), n, k));
    }
  }

  if (debug2_enabled() && !g_first_out_traced.exchange(true))
    std::fprintf(stderr, "[BV] first out fmt=%d och=%d nf=%lld sr=%d\n", frame->format, k,
                 static_cast<long long>(n), frame->sample_rate);
  g->out_frames += n;
  return {};
}

Status PcmGraph::setup(const char *description, int sample_rate, int channels,
                       uint64_t channel_mask, SourceFormat format, int threads) {
  return graph_setup(&s_, description, sample_rate, channels, channel_mask, format, threads);
}

Status PcmGraph::push(const float *in, int64_t frames, const PcmSink &sink) {
  return graph_push(&s_, in, frames, sink);
}

Status PcmGraph::send_frame(AVFrame *frame, const PcmSink &sink) {
  return graph_send_frame(&s_, frame, sink);
}

Status PcmGraph::finish(const PcmSink &sink) { return graph_finish(&s_, sink); }

void PcmGraph::release() { graph_release(&s_); }

Status PcmGraph::copy_out(const AVFrame *frame, const PcmSink &sink) {
  return copy_out_frame(&s_, frame, sink);
}

int PcmGraph::output_rate() const { return graph_output_rate(s_); }

int PcmGraph::output_channels() const { return graph_output_channels(s_); }

bool PcmGraph::output_layout(AVChannelLayout *layout) const {
  return s_.snk && av_buffersink_get_ch_layout(s_.snk, layout) == 0;
}

Result<PcmBlock> run_filter(const char *description, const float *in, int64_t in_frames,
                            int sample_rate, int channels) {
  PcmBlock out;
  const PcmSink keep = [&out](const float *samples, int64_t frames, int k) -> Status {
    if (out.channels() == 0)
      out = PcmBlock(k);
    if (!out.append(samples, frames))
      return oom_error();
    return {};
  };
  PcmGraph g;
  BV_TRY(g.setup(description, sample_rate, channels));
  Status st = g.push(in, in_frames, keep);
  if (st.ok())
    st = g.finish(keep);
  g.release();
  if (!st.ok())
    return st.error();
  return out;
}

CapturedRun::~CapturedRun() {
  if (graph_.holds_anything()) {
    LogCapture::Scope scope(capture_);
    graph_.release();
  }
}

Status CapturedRun::setup(const char *description, int sample_rate, int channels,
                          uint64_t channel_mask) {
  LogCapture::Scope scope(capture_);
  return graph_.setup(description, sample_rate, channels, channel_mask);
}

Status CapturedRun::push(const float *in, int64_t frames) {
  LogCapture::Scope scope(capture_);
  Status st = graph_.push(in, frames, {});
  // A failed run is over: its filters are torn down here, while their
  // messages still come to this capture.
  if (!st.ok())
    graph_.release();
  return st;
}

Status CapturedRun::finish() {
  LogCapture::Scope scope(capture_);
  Status st = graph_.finish({});
  graph_.release();
  return st;
}

} // namespace bv
