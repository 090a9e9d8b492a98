// Runs a one-input, one-output FFmpeg filter description over interleaved
// float audio (full scale 1.0), pushed in blocks of any size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graph/log_capture.h"
#include "media/ff_holders.h"
#include "media/pcm.h"

namespace bv {

// Receives a graph's output: frames sample frames of `channels` interleaved
// float samples. A failure it returns stops the run and is passed on.
using PcmSink = std::function<Status(const float *samples, int64_t frames, int channels)>;

// Receives a graph's output media frames as the graph puts them out, in
// their own format, instead of converted samples. The frame may be changed
// (its timestamp, say) and is released by the graph after the call.
using FrameTap = std::function<Status(AVFrame *frame)>;

// The sample format a graph's source takes.
enum class SourceFormat {
  Float,  // interleaved floats, full scale 1.0 (PcmGraph::push)
  Double, // interleaved doubles, sent as media frames (PcmGraph::send_frame)
};

// Sample frames per media frame fed to a graph; input is gathered into
// chunks of this size whatever the size of the pushed blocks, so the output
// does not depend on how the input was cut.
inline constexpr int kChunkFrames = 4096;

namespace detail {

// A graph's state. Destruction frees the media frame, then the graph with
// every filter in it.
struct GraphState {
  FilterGraphPtr graph;
  AVFilterContext *src = nullptr; // "abuffer" named "src"
  AVFilterContext *snk = nullptr; // "abuffersink" named "snk"
  FramePtr frame;
  int sample_rate = 0;
  int channels = 0;
  uint64_t channel_mask = 0; // the input's layout (AV_CH_* bits), 0 for the default
  SourceFormat source_format = SourceFormat::Float;
  // Input gathered towards the next whole chunk.
  std::vector<float> staged;
  int64_t staged_frames = 0;
  int64_t pts = 0; // sample frames sent so far
  // Output: the run's channel count (0 before the first frame) and the
  // sample frames put out so far.
  int run_channels = 0;
  int64_t out_frames = 0;
  // For an input padded to kShortRunFrames, the output it stands for
  // (sample frames at the output rate); -1 otherwise.
  int64_t out_limit = -1;
  std::vector<float> converted; // conversion space for one output frame
  // When set (after setup), every output frame goes here whole, unconverted
  // and uncut, instead of to the sink.
  FrameTap frame_tap;
};

} // namespace detail

// An input shorter than this is padded with silence to it at the end, and
// its output cut to the length the input stands for: filters with a delay
// (a resampler, loudnorm) put out nothing at all for a few sample frames.
inline constexpr int kShortRunFrames = 256;

// The silence that pads a run of `frames` sample frames of `channels`
// samples to kShortRunFrames, as a graph pads it: none for an empty run or
// one at least that long. For work that must see what a graph sees.
std::vector<float> short_run_padding(int64_t frames, int channels);

// The layout a graph is given for channels samples declared with mask: the
// mask itself when it names exactly `channels` positions and not only LFE
// ones (a stream of nothing but low-frequency channels would measure as
// silence), else 0 for the default layout of the count.
uint64_t graph_layout_mask(uint64_t mask, int channels);

// One filter description between a source and a sink, run over blocks of
// samples: set up, fed, finished and released. Destruction (or release())
// frees the media frame, then the graph with every filter in it.
class PcmGraph {
public:
  PcmGraph() = default;
  PcmGraph(const PcmGraph &) = delete;
  PcmGraph &operator=(const PcmGraph &) = delete;

  // Builds src -> description -> snk at the input's rate, channel count and
  // layout: channel_mask (AV_CH_* bits, one per channel, so that filters
  // that weigh channels by position, such as ebur128, see the real
  // layout), or the layout FFmpeg gives the count when the mask is 0 or
  // does not fit the count (see graph_layout_mask). threads is how many
  // threads the graph's filters may work on, the calling thread included
  // (filters that split their work by channel use at most one per
  // channel). Returns success, or the failure with nothing set up. A graph
  // set up before is released first.
  Status setup(const char *description, int sample_rate, int channels, uint64_t channel_mask = 0,
               SourceFormat format = SourceFormat::Float, int threads = 1);

  // Feeds frames sample frames. Whole chunks go into the graph as they
  // fill; every output frame the graph has ready is converted and handed
  // to sink (or, with an empty sink, only checked and counted).
  Status push(const float *in, int64_t frames, const PcmSink &sink);

  // Sends one media frame of the source's format, rate and layout to a
  // graph set up with SourceFormat::Double (the frame keeps its own
  // reference; its timestamp is set to the sample frames sent before it),
  // then hands what the graph has ready to the sink as push() does.
  Status send_frame(AVFrame *frame, const PcmSink &sink);

  // Sends the last partial chunk, ends the input and drains the graph into
  // the sink. Fails with "filtergraph produced no output" when the run put
  // out nothing, and with the sink's or FFmpeg's error when draining fails
  // (only FFmpeg's end of stream ends the drain). Does not release.
  Status finish(const PcmSink &sink);

  // Frees the media frame, then the graph, and clears every figure.
  void release();

  // Converts one output media frame and hands it to the sink (empty sink:
  // only checked and counted). The first frame sets the run's channel
  // count from its layout (1..8, else the graph's input count); later
  // frames are converted to it whatever their own count. Fails with
  // "unsupported filter output format %d" for a frame with samples in a
  // format outside the conversion table.
  Status copy_out(const AVFrame *frame, const PcmSink &sink);

  // From now on (set after setup), every output frame goes to tap whole,
  // unconverted and uncut, instead of to the sink.
  void set_frame_tap(FrameTap tap) { s_.frame_tap = std::move(tap); }

  bool is_set_up() const { return s_.graph != nullptr; }
  // Whether it holds anything FFmpeg made (a graph or a frame).
  bool holds_anything() const { return s_.graph || s_.frame || s_.src || s_.snk; }
  // The input's rate, channel count and layout as set up (0 before).
  int sample_rate() const { return s_.sample_rate; }
  int channels() const { return s_.channels; }
  uint64_t channel_mask() const { return s_.channel_mask; }
  // The rate and channel count the graph puts out (0 before setup).
  int output_rate() const;
  int output_channels() const;
  // The layout the graph puts out, into *layout (the caller uninits it);
  // false before setup.
  bool output_layout(AVChannelLayout *layout) const;
  // The output's channel count as the first frame set it (0 before), and
  // the sample frames put out so far.
  int run_channels() const { return s_.run_channels; }
  int64_t out_frames() const { return s_.out_frames; }

private:
  detail::GraphState s_;
};

// Setup, push the whole block, finish and release in one call, keeping the
// output in a new block. The output's sample rate is whatever the
// description produces.
Result<PcmBlock> run_filter(const char *description, const float *in, int64_t in_frames,
                            int sample_rate, int channels);

// A graph run with FFmpeg's log captured from before the graph is built
// until after it is released (measuring filters print their summaries while
// they are torn down); the output is only counted. Only this run's own
// calls are captured: work done on the same thread between them (decoding,
// another graph) is not.
class CapturedRun {
public:
  CapturedRun() = default;
  // A run dropped before finish() still releases its graph inside its
  // capture, so the filters' summaries do not reach the host's log.
  ~CapturedRun();
  CapturedRun(const CapturedRun &) = delete;
  CapturedRun &operator=(const CapturedRun &) = delete;

  Status setup(const char *description, int sample_rate, int channels, uint64_t channel_mask = 0);
  Status push(const float *in, int64_t frames);
  // Finishes the run, releases the graph and returns the captured text.
  // After a failed run the text is still there (text()).
  Status finish();
  const std::string &text() const { return capture_.text(); }
  std::string take_text() { return capture_.take(); }

private:
  LogCapture capture_;
  PcmGraph graph_;
};

} // namespace bv
