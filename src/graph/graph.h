// Runs a one-input, one-output FFmpeg filter description over a whole
// interleaved 16-bit block.
#pragma once

#include <cstdint>

#include "media/ff_holders.h"

namespace bv {

// One configured graph. Destruction (or graph_release) frees the media
// frame, then the graph with every filter in it.
struct PcmGraph {
  FilterGraphPtr graph;
  AVFilterContext *src = nullptr; // "abuffer" named "src"
  AVFilterContext *snk = nullptr; // "abuffersink" named "snk"
  FramePtr frame;
  int sample_rate = 0;
  int channels = 0;
};

// What graph_run does with the filters' output.
enum class GraphOutput {
  Keep,  // converted into a new 16-bit block for the caller
  Count, // only counted: no block is kept (for measuring filters)
};

// Builds src -> description -> snk at the input's rate and channel count.
// Returns 0, or -1 with the error text set and the record empty.
int graph_setup(PcmGraph *g, const char *description, int sample_rate, int channels);

// Feeds the input through the graph in chunks of 4096 sample frames, flushes
// it and collects the output. Returns 0 with *out (Keep: a block to free()
// with free(); Count: nullptr) and *out_frames written, or -1 with the error
// text set and both places untouched. Never releases the graph.
int graph_run(PcmGraph *g, const int16_t *in, int64_t in_frames, int16_t **out, int64_t *out_frames,
              GraphOutput mode = GraphOutput::Keep);

// Appends one output media frame to a growing block. *run_channels is the
// run's channel count: 0 before the first frame, which sets it from the
// frame's layout (1..8, else fallback_channels); later frames are converted
// to it whatever their own count. With block null the frame is only checked
// and counted. Returns 0, or -1 with the error text set ("oom", or
// "unsupported filter output format %d" for a frame with samples in a format
// outside the conversion table).
int copy_out_frame(int fallback_channels, const AVFrame *frame, int16_t **block, int64_t *capacity,
                   int64_t *count, int *run_channels);

// Set once the "[BV] first out" trace (BV_DEBUG2) has been written; it is
// written at most once per process.
extern bool g_first_out_traced;

// Frees the record's media frame, then its graph, and clears the record.
void graph_release(PcmGraph *g);

// Setup, run and release in one call, keeping the output. The output's
// sample rate is whatever the description produces.
int run_filter(const char *description, const int16_t *in, int64_t in_frames, int sample_rate,
               int channels, int16_t **out, int64_t *out_frames);

// Runs the description over the block with FFmpeg's log captured from
// before the graph is built until after it is released (measuring filters
// print their summaries while they are torn down); the output is only
// counted. The captured text is then in g_logbuf. Returns 0, -1 when the
// graph cannot be built, -2 when running it fails (error text set).
int run_captured(const char *description, const int16_t *in, int64_t in_frames, int sample_rate,
                 int channels);

} // namespace bv
