// The filter graph runner on the core: setup errors, chunking and
// timestamps, flush, output conversion, the counting mode and the traces.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "api/error.h"
#include "graph/graph.h"
#include "support/testutil.h"

using namespace bv;

namespace {

struct RunResult {
  int rc = 0;
  std::string err;
  std::vector<int16_t> out;
  int64_t frames = 0;
};

// Sets up, runs and releases one graph, keeping or counting the output.
RunResult run_graph(const char *desc, const std::vector<int16_t> &in, int rate, int channels,
                    GraphOutput mode = GraphOutput::Keep) {
  RunResult r;
  clear_err();
  PcmGraph g;
  if (graph_setup(&g, desc, rate, channels) != 0) {
    r.rc = -1;
    r.err = g_err;
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_EQ(g.frame, nullptr);
    return r;
  }
  int16_t *sentinel = reinterpret_cast<int16_t *>(0x1);
  int16_t *out = sentinel;
  int64_t frames = -7;
  const int64_t in_frames = static_cast<int64_t>(in.size()) / channels;
  r.rc = graph_run(&g, in.data(), in_frames, &out, &frames, mode);
  graph_release(&g);
  EXPECT_EQ(g.graph, nullptr);
  if (r.rc != 0) {
    r.err = g_err;
    EXPECT_EQ(out, sentinel) << "a failed run must leave the output places alone";
    EXPECT_EQ(frames, -7);
    return r;
  }
  r.frames = frames;
  if (mode == GraphOutput::Count) {
    EXPECT_EQ(out, nullptr);
  } else {
    const int64_t k = channels == 1 ? 1 : 2;
    r.out.assign(out, out + frames * k);
    std::free(out);
  }
  return r;
}

std::vector<int16_t> ramp(int64_t frames, int channels) {
  std::vector<int16_t> v(static_cast<std::size_t>(frames * channels));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(i % 20000);
  return v;
}

int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
    ++n;
  return n;
}

// The 16-bit rule of the runner: one step toward zero for nonzero samples.
int16_t scaled(int16_t x) { return static_cast<int16_t>(x / 32768.0 * 32767.0); }

} // namespace

TEST(Graph, SetupFailuresNameTheDescriptionAndLeaveTheRecordEmpty) {
  struct Case {
    const char *desc;
    int rate;
    std::string err;
  } cases[] = {
      {"nosuchfilter", 44100, "filtergraph parse failed: nosuchfilter"},
      {"volume=volume=", 44100, "filtergraph parse failed: volume=volume="},
      {"asplit", 44100, "filtergraph must have exactly one input and one output: asplit"},
      {"anullsrc", 44100, "filtergraph must have exactly one input and one output: anullsrc"},
      {"anull[a];anull[b]", 44100,
       "filtergraph must have exactly one input and one output: anull[a];anull[b]"},
      {"null", 44100, "link source failed"},
      {"ahistogram", 44100, "link sink failed"},
      {"join=inputs=1:map=0.0-FL|0.5-FR", 44100,
       "filtergraph config failed: join=inputs=1:map=0.0-FL|0.5-FR"},
      {"anull", 0, "cannot create abuffer"},
  };
  for (const Case &c : cases) {
    RunResult r = run_graph(c.desc, ramp(10, 1), c.rate, 1);
    EXPECT_EQ(r.rc, -1) << c.desc;
    EXPECT_EQ(r.err, c.err) << c.desc;
  }
}

TEST(Graph, SourceIsMonoForOneChannelAndStereoOtherwise) {
  for (int ch : {1, 2, 3, 6}) {
    PcmGraph g;
    ASSERT_EQ(graph_setup(&g, "anull", 22050, ch), 0) << g_err;
    AVChannelLayout layout{};
    ASSERT_EQ(av_buffersink_get_ch_layout(g.snk, &layout), 0);
    EXPECT_EQ(layout.nb_channels, ch == 1 ? 1 : 2) << ch;
    av_channel_layout_uninit(&layout);
    EXPECT_EQ(av_buffersink_get_sample_rate(g.snk), 22050);
    EXPECT_EQ(g.channels, ch);
    EXPECT_EQ(g.sample_rate, 22050);
    graph_release(&g);
  }
}

TEST(Graph, ChunksOf4096WithTimestampsCountingSampleFrames) {
  // aselect keeps only the chunk stamped with the given timestamp, so each
  // case shows both where the chunks start and how long they are.
  struct Case {
    int64_t frames;
    int64_t stamp;
    int64_t kept;
  } cases[] = {{4096, 0, 4096}, {4097, 0, 4096}, {4097, 4096, 1}, {10000, 8192, 1808}};
  for (const Case &c : cases) {
    const std::vector<int16_t> in = ramp(c.frames, 2);
    const std::string desc = "aselect='eq(pts," + std::to_string(c.stamp) + ")'";
    RunResult r = run_graph(desc.c_str(), in, 44100, 2);
    ASSERT_EQ(r.rc, 0) << desc << ": " << r.err;
    EXPECT_EQ(r.frames, c.kept) << c.frames << " " << c.stamp;
    ASSERT_EQ(r.out.size(), static_cast<std::size_t>(c.kept * 2));
    for (int64_t i = 0; i < c.kept * 2; ++i)
      ASSERT_EQ(r.out[i], scaled(in[c.stamp * 2 + i])) << i;
  }
  // 4096 frames make one chunk, so there is nothing stamped 4096.
  RunResult none = run_graph("aselect='eq(pts,4096)'", ramp(4096, 2), 44100, 2);
  EXPECT_EQ(none.rc, -1);
  EXPECT_EQ(none.err, "filtergraph produced no output");
}

TEST(Graph, DebugTraceNamesEveryChunk) {
  bvtest::ScopedEnv debug("BV_DEBUG", "1");
  bvtest::StderrCapture cap;
  RunResult r = run_graph("anull", ramp(10000, 2), 44100, 2);
  const std::string text = cap.text();
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.frames, 10000);
  const std::string want = "[BV] add frame fmt=1 sr=44100 ch=2 nf=4096\n"
                           "[BV] add frame fmt=1 sr=44100 ch=2 nf=4096\n"
                           "[BV] add frame fmt=1 sr=44100 ch=2 nf=1808\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "[BV] add frame"), 3);
}

TEST(Graph, FlushBringsOutWhatTheFiltersHoldBack) {
  // areverse gives nothing until the end of the input; apad adds samples
  // of its own at the end.
  const std::vector<int16_t> in = ramp(10000, 1);
  RunResult rev = run_graph("areverse", in, 8000, 1);
  ASSERT_EQ(rev.rc, 0) << rev.err;
  ASSERT_EQ(rev.frames, 10000);
  for (int64_t i = 0; i < 10000; ++i)
    ASSERT_EQ(rev.out[i], scaled(in[9999 - i])) << i;

  RunResult pad = run_graph("apad=pad_len=5000", in, 8000, 1);
  ASSERT_EQ(pad.rc, 0) << pad.err;
  EXPECT_EQ(pad.frames, 15000);
  EXPECT_EQ(pad.out[14999], 0);

  // The output's rate is the description's: one second at 44.1 kHz becomes
  // one second at 48 kHz, filter delay flushed out included.
  int16_t *out = nullptr;
  int64_t frames = 0;
  ASSERT_EQ(run_filter("aresample=48000", ramp(44100, 2).data(), 44100, 44100, 2, &out, &frames), 0)
      << g_err;
  EXPECT_NEAR(static_cast<double>(frames), 48000, 2);
  std::free(out);
}

TEST(Graph, EmptyInputProducesNoOutput) {
  for (GraphOutput mode : {GraphOutput::Keep, GraphOutput::Count}) {
    RunResult r = run_graph("anull", {}, 44100, 2, mode);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "filtergraph produced no output");
  }
}

TEST(Graph, ThreeOrMoreChannelsFailAtTheFirstChunk) {
  for (int ch : {3, 6, 8}) {
    bvtest::ScopedEnv debug("BV_DEBUG", "1");
    bvtest::StderrCapture cap;
    RunResult r = run_graph("anull", ramp(10000, ch), 44100, ch);
    const std::string text = cap.text();
    EXPECT_EQ(r.rc, -1) << ch;
    EXPECT_EQ(r.err.rfind("buffersrc add: ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), std::strlen("buffersrc add: "));
    EXPECT_EQ(count_of(text, "[BV] add frame"), 1) << text;
  }
}

TEST(Graph, OutputConversionBySampleFormat) {
  // Sixteen-bit input through formats chosen with aformat, and exact float
  // values made by aeval (sample n gets the n-th value).
  const std::vector<int16_t> in16 = {32767, 1, -1, -32768, 100, 0, -100};
  const std::vector<int16_t> s16_want = {32766, 0, 0, -32767, 99, 0, -99};
  const char *floats = "aeval=exprs='if(eq(n,0),1,if(eq(n,1),-1,if(eq(n,2),2,if(eq(n,3),-2,"
                       "if(eq(n,4),sqrt(-1),if(eq(n,5),0.5,-0.99999))))))'";
  const std::vector<int16_t> flt_want = {32767, -32767, 32767, -32768, 0, 16383, -32766};
  struct Case {
    std::string desc;
    std::vector<int16_t> want;
  } cases[] = {
      {"anull", s16_want},
      {"aformat=sample_fmts=s16p", s16_want},
      {"aformat=sample_fmts=s32", s16_want},
      {"aformat=sample_fmts=s32p", s16_want},
      {"aformat=sample_fmts=u8", {32511, 0, -255, -32767, 0, 0, -255}},
      {std::string(floats) + ",aformat=sample_fmts=flt:channel_layouts=mono", flt_want},
      {std::string(floats) + ",aformat=sample_fmts=fltp:channel_layouts=mono", flt_want},
      {std::string(floats) + ",aformat=sample_fmts=dbl:channel_layouts=mono", flt_want},
      {std::string(floats) + ",aformat=sample_fmts=dblp:channel_layouts=mono", flt_want},
  };
  for (const Case &c : cases) {
    RunResult r = run_graph(c.desc.c_str(), in16, 8000, 1);
    ASSERT_EQ(r.rc, 0) << c.desc << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.desc;
  }
  // Stereo planar output is interleaved L, R, L, R.
  RunResult st = run_graph("aformat=sample_fmts=s16p", {1000, -2000, 3000, -4000}, 8000, 2);
  ASSERT_EQ(st.rc, 0) << st.err;
  EXPECT_EQ(st.out, (std::vector<int16_t>{999, -1999, 2999, -3999}));
}

TEST(Graph, FormatsOutsideTheTableAreRefused) {
  struct Case {
    const char *desc;
    const char *err;
  } cases[] = {{"aformat=sample_fmts=u8p", "unsupported filter output format 5"},
               {"aformat=sample_fmts=s64", "unsupported filter output format 10"}};
  for (const Case &c : cases)
    for (GraphOutput mode : {GraphOutput::Keep, GraphOutput::Count}) {
      RunResult r = run_graph(c.desc, ramp(5000, 1), 8000, 1, mode);
      EXPECT_EQ(r.rc, -1) << c.desc;
      EXPECT_EQ(r.err, c.err);
    }
}

TEST(Graph, CountingModeCountsWhatKeepingWouldKeep) {
  const std::vector<int16_t> in = ramp(30000, 2);
  for (const char *desc : {"anull", "aresample=48000", "areverse", "apad=pad_len=123"}) {
    RunResult keep = run_graph(desc, in, 44100, 2, GraphOutput::Keep);
    RunResult count = run_graph(desc, in, 44100, 2, GraphOutput::Count);
    ASSERT_EQ(keep.rc, 0) << desc << ": " << keep.err;
    ASSERT_EQ(count.rc, 0) << desc << ": " << count.err;
    EXPECT_EQ(count.frames, keep.frames) << desc;
  }
}

namespace {

// An owned media frame with the given format, layout and samples.
FramePtr make_frame(AVSampleFormat fmt, int channels, int samples) {
  FramePtr f(av_frame_alloc());
  f->format = fmt;
  f->nb_samples = samples;
  f->sample_rate = 8000;
  av_channel_layout_default(&f->ch_layout, channels);
  if (samples > 0 && av_frame_get_buffer(f.get(), 0) < 0)
    return nullptr;
  return f;
}

void fill_s16(AVFrame *f, int16_t base) {
  int16_t *p = reinterpret_cast<int16_t *>(f->data[0]);
  for (int i = 0; i < f->nb_samples * f->ch_layout.nb_channels; ++i)
    p[i] = static_cast<int16_t>(base + i);
}

} // namespace

TEST(Graph, FramesOfAnotherChannelCountAreConvertedAtTheRunsCount) {
  int16_t *block = nullptr;
  int64_t cap = 0, count = 0;
  int run_ch = 0;
  FramePtr stereo = make_frame(AV_SAMPLE_FMT_S16, 2, 3);
  FramePtr six = make_frame(AV_SAMPLE_FMT_S16, 6, 2);
  FramePtr mono = make_frame(AV_SAMPLE_FMT_S16, 1, 2);
  FramePtr ten = make_frame(AV_SAMPLE_FMT_S16, 10, 1);
  fill_s16(stereo.get(), 1000);
  fill_s16(six.get(), 2000);
  fill_s16(mono.get(), 3000);
  fill_s16(ten.get(), 4000);
  for (AVFrame *f : {stereo.get(), six.get(), mono.get(), ten.get()})
    ASSERT_EQ(copy_out_frame(2, f, &block, &cap, &count, &run_ch), 0) << g_err;
  EXPECT_EQ(run_ch, 2);
  ASSERT_EQ(count, 8);
  const std::vector<int16_t> got(block, block + count * 2);
  std::free(block);
  const std::vector<int16_t> want = {
      scaled(1000), scaled(1001), scaled(1002), scaled(1003), scaled(1004),
      scaled(1005), scaled(2000), scaled(2001), scaled(2006), scaled(2007), // first two of six
      scaled(3000), scaled(3000), scaled(3001), scaled(3001),               // mono doubled
      scaled(4000), scaled(4001)};                                          // first two of ten
  EXPECT_EQ(got, want);

  // A first frame of more than eight channels sets the run to the fallback.
  block = nullptr;
  cap = count = 0;
  run_ch = 0;
  ASSERT_EQ(copy_out_frame(1, ten.get(), &block, &cap, &count, &run_ch), 0);
  EXPECT_EQ(run_ch, 1);
  EXPECT_EQ(cap, 1048576);
  std::free(block);

  // A frame without samples passes whatever its format; with samples an
  // unknown format is refused before the block grows.
  FramePtr empty_u8p = make_frame(AV_SAMPLE_FMT_U8P, 2, 0);
  FramePtr u8p = make_frame(AV_SAMPLE_FMT_U8P, 2, 4);
  block = nullptr;
  cap = count = 0;
  run_ch = 0;
  EXPECT_EQ(copy_out_frame(2, empty_u8p.get(), &block, &cap, &count, &run_ch), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(copy_out_frame(2, u8p.get(), &block, &cap, &count, &run_ch), -1);
  EXPECT_STREQ(g_err, "unsupported filter output format 5");
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(cap, 0);
}

TEST(Graph, FirstOutputTraceIsWrittenOncePerProcess) {
  bvtest::ScopedEnv debug2("BV_DEBUG2", "1");
  g_first_out_traced = false;
  bvtest::StderrCapture cap;
  RunResult a = run_graph("anull", ramp(100, 2), 44100, 2);
  RunResult b = run_graph("aformat=sample_fmts=flt:channel_layouts=mono", ramp(100, 1), 8000, 1);
  const std::string text = cap.text();
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(count_of(text, "[BV] first out"), 1) << text;
  EXPECT_NE(text.find("[BV] first out fmt=1 och=2 nf=100 sr=44100\n"), std::string::npos) << text;
  EXPECT_TRUE(g_first_out_traced);
}
