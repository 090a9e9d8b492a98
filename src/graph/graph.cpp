#include "graph/graph.h"

#include "graph/log_capture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "api/error.h"
#include "media/pcm.h"
#include "media/sample_convert.h"

namespace bv {

bool g_first_out_traced = false;

namespace {

constexpr int kChunkFrames = 4096;

// The channel count a media frame states, when it is one the block can hold.
int frame_channels(const AVFrame *f, int fallback) {
  const int n = f->ch_layout.nb_channels;
  return n >= 1 && n <= 8 ? n : fallback;
}

// Takes every frame the sink has ready. Only a conversion failure is an
// error; try-again, end of stream and sink errors all end the drain.
int drain_sink(PcmGraph *g, GraphOutput mode, int16_t **block, int64_t *capacity, int64_t *count,
               int *run_channels) {
  AVFrame *f = g->frame.get();
  while (av_buffersink_get_frame(g->snk, f) == 0) {
    const int rc = copy_out_frame(g->channels, f, mode == GraphOutput::Keep ? block : nullptr,
                                  capacity, count, run_channels);
    av_frame_unref(f);
    if (rc != 0)
      return -1;
  }
  return 0;
}

} // namespace

void graph_release(PcmGraph *g) {
  g->frame.reset();
  g->graph.reset();
  g->src = nullptr;
  g->snk = nullptr;
  g->sample_rate = 0;
  g->channels = 0;
}

int graph_setup(PcmGraph *g, const char *description, int sample_rate, int channels) {
  graph_release(g);
  const char *desc = description ? description : "";

  FilterGraphPtr graph(avfilter_graph_alloc());
  if (!graph) {
    set_err("oom");
    return -1;
  }

  AVFilterInOut *ins_raw = nullptr;
  AVFilterInOut *outs_raw = nullptr;
  const int parsed = avfilter_graph_parse2(graph.get(), desc, &ins_raw, &outs_raw);
  FilterInOutPtr ins(ins_raw);
  FilterInOutPtr outs(outs_raw);
  if (parsed < 0) {
    set_err("filtergraph parse failed: %s", desc);
    return -1;
  }
  if (!ins || ins->next || !outs || outs->next) {
    set_err("filtergraph must have exactly one input and one output: %s", desc);
    return -1;
  }

  char args[300];
  std::snprintf(args, sizeof args, "sample_rate=%d:channel_layout=%s:sample_fmt=s16:time_base=1/%d",
                sample_rate, channels == 1 ? "mono" : "stereo", sample_rate);
  AVFilterContext *src = nullptr;
  const AVFilter *abuffer = avfilter_get_by_name("abuffer");
  if (!abuffer ||
      avfilter_graph_create_filter(&src, abuffer, "src", args, nullptr, graph.get()) < 0) {
    set_err("cannot create %s", "abuffer");
    return -1;
  }
  AVFilterContext *snk = nullptr;
  const AVFilter *abuffersink = avfilter_get_by_name("abuffersink");
  if (!abuffersink ||
      avfilter_graph_create_filter(&snk, abuffersink, "snk", nullptr, nullptr, graph.get()) < 0) {
    set_err("cannot create abuffersink");
    return -1;
  }
  if (avfilter_link(src, 0, ins->filter_ctx, static_cast<unsigned>(ins->pad_idx)) < 0) {
    set_err("link source failed");
    return -1;
  }
  if (avfilter_link(outs->filter_ctx, static_cast<unsigned>(outs->pad_idx), snk, 0) < 0) {
    set_err("link sink failed");
    return -1;
  }
  ins.reset();
  outs.reset();

  if (avfilter_graph_config(graph.get(), nullptr) < 0) {
    set_err("filtergraph config failed: %s", desc);
    return -1;
  }
  FramePtr frame(av_frame_alloc());
  if (!frame) {
    set_err("oom");
    return -1;
  }

  g->graph = std::move(graph);
  g->src = src;
  g->snk = snk;
  g->frame = std::move(frame);
  g->sample_rate = sample_rate;
  g->channels = channels;
  return 0;
}

int copy_out_frame(int fallback_channels, const AVFrame *frame, int16_t **block, int64_t *capacity,
                   int64_t *count, int *run_channels) {
  const int own = frame_channels(frame, fallback_channels);
  if (*run_channels == 0)
    *run_channels = own;
  const int k = *run_channels;
  const int64_t n = frame->nb_samples;

  if (n > 0) {
    if (!convertible_format(frame->format)) {
      set_err("unsupported filter output format %d", frame->format);
      return -1;
    }
    if (block) {
      if (!grow_block(block, capacity, *count, n, k, nullptr)) {
        set_err("oom");
        return -1;
      }
      // Frames are converted at the run's channel count, so a frame whose
      // own count differs still writes exactly n * k samples.
      const int src_channels =
          frame->ch_layout.nb_channels >= 1 ? frame->ch_layout.nb_channels : own;
      convert_frame(frame, src_channels, *block + *count * k, k, S16Mode::Scale);
    }
  }

  if (!g_first_out_traced && std::getenv("BV_DEBUG2")) {
    g_first_out_traced = true;
    std::fprintf(stderr, "[BV] first out fmt=%d och=%d nf=%lld sr=%d\n", frame->format, k,
                 static_cast<long long>(n), frame->sample_rate);
  }
  *count += n;
  return 0;
}

int graph_run(PcmGraph *g, const int16_t *in, int64_t in_frames, int16_t **out, int64_t *out_frames,
              GraphOutput mode) {
  int16_t *raw = nullptr;
  int64_t capacity = 0;
  int64_t count = 0;
  int run_channels = 0;
  AVFrame *f = g->frame.get();
  const bool trace = debug_enabled();

  auto fail = [&]() {
    std::free(raw);
    return -1;
  };

  for (int64_t s = 0; s < in_frames; s += kChunkFrames) {
    const int n = static_cast<int>(in_frames - s < kChunkFrames ? in_frames - s : kChunkFrames);
    av_frame_unref(f);
    f->nb_samples = n;
    f->format = AV_SAMPLE_FMT_S16;
    f->sample_rate = g->sample_rate;
    av_channel_layout_default(&f->ch_layout, g->channels);
    f->pts = s;
    int rc = av_frame_get_buffer(f, 0);
    if (rc < 0) {
      set_err("frame alloc: %s", av_err_text(rc).text);
      return fail();
    }
    std::memcpy(f->data[0], in + s * g->channels,
                static_cast<std::size_t>(n) * static_cast<std::size_t>(g->channels) * 2);
    if (trace)
      debug_print("add frame fmt=%d sr=%d ch=%lld nf=%lld\n", f->format, f->sample_rate,
                  static_cast<long long>(g->channels), static_cast<long long>(n));
    rc = av_buffersrc_add_frame(g->src, f);
    if (rc < 0) {
      set_err("buffersrc add: %s", av_err_text(rc).text);
      av_frame_unref(f);
      return fail();
    }
    if (drain_sink(g, mode, &raw, &capacity, &count, &run_channels) != 0)
      return fail();
  }

  int rc = av_buffersrc_add_frame(g->src, nullptr);
  if (rc < 0) {
    set_err("buffersrc flush: %s", av_err_text(rc).text);
    return fail();
  }
  if (drain_sink(g, mode, &raw, &capacity, &count, &run_channels) != 0)
    return fail();

  if (count == 0) {
    set_err("filtergraph produced no output");
    return fail();
  }
  *out = raw;
  *out_frames = count;
  return 0;
}

int run_filter(const char *description, const int16_t *in, int64_t in_frames, int sample_rate,
               int channels, int16_t **out, int64_t *out_frames) {
  PcmGraph g;
  if (graph_setup(&g, description, sample_rate, channels) != 0)
    return -1;
  const int rc = graph_run(&g, in, in_frames, out, out_frames, GraphOutput::Keep);
  graph_release(&g);
  return rc;
}

int run_captured(const char *description, const int16_t *in, int64_t in_frames, int sample_rate,
                 int channels) {
  capture_start();
  PcmGraph g;
  if (graph_setup(&g, description, sample_rate, channels) != 0) {
    capture_end();
    return -1;
  }
  int16_t *out = nullptr;
  int64_t out_frames = 0;
  const int rc = graph_run(&g, in, in_frames, &out, &out_frames, GraphOutput::Count);
  std::free(out);
  graph_release(&g);
  capture_end();
  return rc == 0 ? 0 : -2;
}

} // namespace bv
