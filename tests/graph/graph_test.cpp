// The filter graph runner: setup errors, the source layout, chunking and
// timestamps whatever the pushed block sizes, flush, output conversion, the
// counting mode, sink failures, captured runs and the traces.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
}

#include "graph/graph.h"
#include "support/debug_child.h"
#include "support/testutil.h"

using namespace bv;

namespace {

enum class Mode { Keep, Count };

struct RunResult {
  bool ok = false;
  std::string err;
  std::vector<float> out;
  int64_t frames = 0;
  int channels = 0;
};

// Sets up, runs and releases one graph. The input is pushed whole, or in
// pieces of the given sizes taken in turn until it is used up. Keep collects
// the output through a sink; Count passes an empty sink.
RunResult run_graph(const std::string &desc, const std::vector<float> &in, int rate, int channels,
                    Mode mode = Mode::Keep, const std::vector<int64_t> &pieces = {}) {
  RunResult r;
  PcmGraph g;
  if (Status st = g.setup(desc.c_str(), rate, channels); !st.ok()) {
    r.err = st.message();
    EXPECT_FALSE(g.holds_anything());
    return r;
  }
  PcmSink sink;
  if (mode == Mode::Keep)
    sink = [&r](const float *samples, int64_t frames, int k) -> Status {
      if (r.channels == 0)
        r.channels = k;
      EXPECT_EQ(k, r.channels) << "every frame comes at the run's channel count";
      r.out.insert(r.out.end(), samples, samples + frames * k);
      return {};
    };
  const int64_t total = static_cast<int64_t>(in.size()) / channels;
  Status st;
  int64_t at = 0;
  for (std::size_t i = 0; st.ok() && at < total; ++i) {
    int64_t n = pieces.empty() ? total : pieces[i % pieces.size()];
    n = std::min(n, total - at);
    st = g.push(in.data() + at * channels, n, sink);
    at += n;
  }
  if (st.ok())
    st = g.finish(sink);
  r.ok = st.ok();
  r.err = st.message();
  r.frames = g.out_frames();
  g.release();
  EXPECT_FALSE(g.holds_anything());
  EXPECT_EQ(g.out_frames(), 0);
  if (r.ok && mode == Mode::Keep) {
    EXPECT_EQ(static_cast<int64_t>(r.out.size()), r.frames * r.channels);
  }
  return r;
}

std::vector<float> ramp(int64_t frames, int channels) {
  std::vector<float> v(static_cast<std::size_t>(frames * channels));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(i % 20000) / 32768.0f;
  return v;
}

int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
    ++n;
  return n;
}

// A 16-bit sample as the runner gives it out: x / 32768, as FFmpeg
// converts it.
float from16(int x) { return static_cast<float>(x) / 32768.0f; }

std::vector<float> from16(const std::vector<int> &xs) {
  std::vector<float> out;
  for (int x : xs)
    out.push_back(from16(x));
  return out;
}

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
    EXPECT_FALSE(r.ok) << c.desc;
    EXPECT_EQ(r.err, c.err) << c.desc;
  }
  // A record that was never set up (or failed to be) is refused, not run.
  PcmGraph g;
  const std::vector<float> in = ramp(10, 1);
  EXPECT_EQ(g.push(in.data(), 10, {}).message(), "filtergraph not set up");
  EXPECT_EQ(g.finish({}).message(), "filtergraph not set up");
}

TEST(Graph, SourceHasTheDefaultLayoutOfItsChannelCount) {
  for (int ch : {1, 2, 3, 6, 8}) {
    PcmGraph g;
    ASSERT_TRUE(g.setup("anull", 22050, ch).ok()) << ch;
    AVChannelLayout got{}, want{};
    ASSERT_TRUE(g.output_layout(&got));
    av_channel_layout_default(&want, ch);
    EXPECT_EQ(av_channel_layout_compare(&got, &want), 0) << ch;
    av_channel_layout_uninit(&got);
    av_channel_layout_uninit(&want);
    EXPECT_EQ(g.output_rate(), 22050);
    EXPECT_EQ(g.output_channels(), ch);
    EXPECT_EQ(g.channels(), ch);
    EXPECT_EQ(g.sample_rate(), 22050);
    g.release();
    EXPECT_EQ(g.output_rate(), 0);
  }
  // 1 and 2 are mono and stereo: a description that asks for those
  // layouts by name takes the input as it is.
  EXPECT_TRUE(run_graph("aformat=channel_layouts=mono", ramp(10, 1), 8000, 1).ok);
  RunResult st = run_graph("aformat=channel_layouts=stereo", ramp(10, 2), 8000, 2);
  EXPECT_TRUE(st.ok) << st.err;
  EXPECT_EQ(st.channels, 2);
}

// A layout given with the count is the source's and every frame's; one
// that does not name one position per channel, or names only LFE, gives
// the default.
TEST(Graph, SourceTakesTheGivenLayout) {
  struct Case {
    int channels;
    uint64_t mask, want;
  };
  const Case cases[] = {
      {6, AV_CH_LAYOUT_5POINT1, AV_CH_LAYOUT_5POINT1},
      {6, AV_CH_LAYOUT_HEXAGONAL, AV_CH_LAYOUT_HEXAGONAL},
      {8, AV_CH_LAYOUT_7POINT1_WIDE, AV_CH_LAYOUT_7POINT1_WIDE},
      {6, AV_CH_LAYOUT_7POINT1, AV_CH_LAYOUT_5POINT1_BACK},
      {1, AV_CH_LOW_FREQUENCY, AV_CH_LAYOUT_MONO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mask);
    PcmGraph g;
    ASSERT_TRUE(g.setup("anull", 48000, c.channels, c.mask).ok());
    AVChannelLayout got{};
    ASSERT_TRUE(g.output_layout(&got));
    EXPECT_EQ(got.order, AV_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(got.u.mask, c.want);
    av_channel_layout_uninit(&got);
    // Frames carry it too: a graph that checks the layout takes them.
    std::vector<float> in = ramp(5000, c.channels);
    EXPECT_TRUE(g.push(in.data(), 5000, {}).ok());
    EXPECT_TRUE(g.finish({}).ok());
    g.release();
  }
}

// The shortest inputs still come out, through filters with a delay that
// put out nothing for a few sample frames (a resampler, loudnorm).
TEST(Graph, OneAndTwoSampleFramesComeOut) {
  for (const char *desc : {"anull", "aresample=48000", "volume=0.5", "highpass=f=80",
                           "ebur128=peak=true:framelog=verbose", "loudnorm"}) {
    for (int64_t n : {1, 2, 16, 200}) {
      SCOPED_TRACE(std::string(desc) + " " + std::to_string(n));
      RunResult r = run_graph(desc, ramp(n, 2), 44100, 2);
      ASSERT_TRUE(r.ok) << r.err;
      // The output stands for the input alone, not the silence it was
      // padded with.
      const int64_t want = std::string(desc) == "aresample=48000" ? (n * 48000 + 22050) / 44100
                           : std::string(desc) == "loudnorm"      ? (n * 192000 + 22050) / 44100
                                                                  : n;
      EXPECT_EQ(r.frames, std::max<int64_t>(1, want));
    }
  }
}

TEST(Graph, MoreThanTwoChannelsRunThroughAtTheirCount) {
  for (int ch : {3, 6, 8}) {
    const std::vector<float> in = ramp(10000, ch);
    RunResult r = run_graph("anull", in, 44100, ch);
    ASSERT_TRUE(r.ok) << ch << ": " << r.err;
    EXPECT_EQ(r.channels, ch);
    ASSERT_EQ(r.frames, 10000);
    for (std::size_t i = 0; i < in.size(); ++i)
      ASSERT_EQ(r.out[i], in[i]) << ch << " " << i;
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
    const std::vector<float> in = ramp(c.frames, 2);
    const std::string desc = "aselect='eq(pts," + std::to_string(c.stamp) + ")'";
    RunResult r = run_graph(desc, in, 44100, 2);
    ASSERT_TRUE(r.ok) << desc << ": " << r.err;
    EXPECT_EQ(r.frames, c.kept) << c.frames << " " << c.stamp;
    ASSERT_EQ(r.out.size(), static_cast<std::size_t>(c.kept * 2));
    for (int64_t i = 0; i < c.kept * 2; ++i)
      ASSERT_EQ(r.out[i], in[c.stamp * 2 + i]) << i;
  }
  // 4096 frames make one chunk, so there is nothing stamped 4096.
  RunResult none = run_graph("aselect='eq(pts,4096)'", ramp(4096, 2), 44100, 2);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.err, "filtergraph produced no output");
}

TEST(Graph, OutputDoesNotDependOnHowTheInputIsCut) {
  const std::vector<float> in = ramp(30001, 2);
  const std::vector<std::vector<int64_t>> cuts = {
      {1}, {333}, {4096}, {10000}, {1, 333, 4096, 10000}};
  for (const char *desc : {"anull", "aresample=48000", "areverse", "aselect='eq(pts,8192)'",
                           "highpass=f=300,acompressor"}) {
    const RunResult whole = run_graph(desc, in, 44100, 2);
    ASSERT_TRUE(whole.ok) << desc << ": " << whole.err;
    for (const std::vector<int64_t> &cut : cuts) {
      const RunResult pieces = run_graph(desc, in, 44100, 2, Mode::Keep, cut);
      ASSERT_TRUE(pieces.ok) << desc << ": " << pieces.err;
      EXPECT_EQ(pieces.frames, whole.frames) << desc << " cut " << cut.front();
      EXPECT_TRUE(pieces.out == whole.out) << desc << " cut " << cut.front();
    }
  }
}

TEST(Graph, DebugTraceNamesEveryChunk) {
  // Pieces of 1000 frames still go in as chunks of 4096; the rest goes in
  // at the finish.
  BVTEST_RUN_IN_DEBUG_CHILD(true, false);
  for (const std::vector<int64_t> &cut : {std::vector<int64_t>{}, std::vector<int64_t>{1000}}) {
    bvtest::StderrCapture cap;
    RunResult r = run_graph("anull", ramp(10000, 2), 44100, 2, Mode::Keep, cut);
    const std::string text = cap.text();
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.frames, 10000);
    const std::string want = "[BV] add frame fmt=3 sr=44100 ch=2 nf=4096\n"
                             "[BV] add frame fmt=3 sr=44100 ch=2 nf=4096\n"
                             "[BV] add frame fmt=3 sr=44100 ch=2 nf=1808\n";
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "[BV] add frame"), 3);
  }
}

TEST(Graph, FlushBringsOutWhatTheFiltersHoldBack) {
  // areverse gives nothing until the end of the input; apad adds samples
  // of its own at the end.
  const std::vector<float> in = ramp(10000, 1);
  RunResult rev = run_graph("areverse", in, 8000, 1);
  ASSERT_TRUE(rev.ok) << rev.err;
  ASSERT_EQ(rev.frames, 10000);
  for (int64_t i = 0; i < 10000; ++i)
    ASSERT_EQ(rev.out[i], in[9999 - i]) << i;

  RunResult pad = run_graph("apad=pad_len=5000", in, 8000, 1);
  ASSERT_TRUE(pad.ok) << pad.err;
  EXPECT_EQ(pad.frames, 15000);
  EXPECT_EQ(pad.out[14999], 0);

  // The output's rate is the description's: one second at 44.1 kHz becomes
  // one second at 48 kHz, filter delay flushed out included.
  Result<PcmBlock> out = run_filter("aresample=48000", ramp(44100, 2).data(), 44100, 44100, 2);
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_NEAR(static_cast<double>(out->frames()), 48000, 2);
  EXPECT_EQ(out->channels(), 2);

  // run_filter keeps the output at the count the graph puts out.
  Result<PcmBlock> mono =
      run_filter("aformat=channel_layouts=mono", ramp(100, 2).data(), 100, 8000, 2);
  ASSERT_TRUE(mono.ok()) << mono.message();
  EXPECT_EQ(mono->channels(), 1);
  EXPECT_EQ(mono->frames(), 100);
  Result<PcmBlock> none = run_filter("anull", nullptr, 0, 8000, 2);
  EXPECT_EQ(none.message(), "filtergraph produced no output");
}

TEST(Graph, AFilterEndingItsOutputEarlyEndsTheRunWithoutFailing) {
  // atrim ends its output after 5000 frames; the sink then reports the end
  // of stream while input is still coming, which is not a failure.
  for (Mode mode : {Mode::Keep, Mode::Count}) {
    const std::vector<float> in = ramp(30000, 1);
    RunResult r = run_graph("atrim=end_sample=5000", in, 8000, 1, mode, {1000});
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.frames, 5000);
    if (mode == Mode::Keep) {
      EXPECT_EQ(r.out.back(), in[4999]);
    }
  }
}

TEST(Graph, EmptyInputProducesNoOutput) {
  for (Mode mode : {Mode::Keep, Mode::Count}) {
    RunResult r = run_graph("anull", {}, 44100, 2, mode);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "filtergraph produced no output");
  }
}

TEST(Graph, OutputConversionBySampleFormat) {
  // Values on the 16-bit grid through formats chosen with aformat (the
  // integer ones hold them exactly, u8 rounds them to its 1/128 steps), and
  // exact float values made by aeval (sample n gets the n-th value): floats
  // keep their value, overs included, and NaN becomes 0.
  const std::vector<float> in16 = from16({32767, 1, -1, -32768, 100, 0, -100});
  const char *floats = "aeval=exprs='if(eq(n,0),1,if(eq(n,1),-1,if(eq(n,2),2,if(eq(n,3),-2,"
                       "if(eq(n,4),sqrt(-1),if(eq(n,5),0.5,-0.99999))))))'";
  const std::vector<float> flt_want = {1.0f, -1.0f, 2.0f, -2.0f, 0.0f, 0.5f, -0.99999f};
  struct Case {
    std::string desc;
    std::vector<float> want;
  } cases[] = {
      {"anull", in16},
      {"aformat=sample_fmts=s16p", in16},
      {"aformat=sample_fmts=s32", in16},
      {"aformat=sample_fmts=s32p", in16},
      {"aformat=sample_fmts=u8", {127 / 128.0f, 0, 0, -1.0f, 0, 0, 0}},
      {std::string(floats) + ",aformat=sample_fmts=flt:channel_layouts=mono", flt_want},
      {std::string(floats) + ",aformat=sample_fmts=fltp:channel_layouts=mono", flt_want},
      {std::string(floats) + ",aformat=sample_fmts=dbl:channel_layouts=mono", flt_want},
      {std::string(floats) + ",aformat=sample_fmts=dblp:channel_layouts=mono", flt_want},
  };
  for (const Case &c : cases) {
    RunResult r = run_graph(c.desc, in16, 8000, 1);
    ASSERT_TRUE(r.ok) << c.desc << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.desc;
  }
  // Stereo planar output is interleaved L, R, L, R.
  const std::vector<float> lr = from16({1000, -2000, 3000, -4000});
  RunResult st = run_graph("aformat=sample_fmts=s16p", lr, 8000, 2);
  ASSERT_TRUE(st.ok) << st.err;
  EXPECT_EQ(st.out, lr);
}

TEST(Graph, FormatsOutsideTheTableAreRefused) {
  struct Case {
    const char *desc;
    const char *err;
  } cases[] = {{"aformat=sample_fmts=u8p", "unsupported filter output format 5"},
               {"aformat=sample_fmts=s64", "unsupported filter output format 10"}};
  for (const Case &c : cases)
    for (Mode mode : {Mode::Keep, Mode::Count}) {
      RunResult r = run_graph(c.desc, ramp(5000, 1), 8000, 1, mode);
      EXPECT_FALSE(r.ok) << c.desc;
      EXPECT_EQ(r.err, c.err);
    }
}

TEST(Graph, CountingModeCountsWhatKeepingWouldKeep) {
  const std::vector<float> in = ramp(30000, 2);
  for (const char *desc : {"anull", "aresample=48000", "areverse", "apad=pad_len=123"}) {
    RunResult keep = run_graph(desc, in, 44100, 2, Mode::Keep);
    RunResult count = run_graph(desc, in, 44100, 2, Mode::Count);
    ASSERT_TRUE(keep.ok) << desc << ": " << keep.err;
    ASSERT_TRUE(count.ok) << desc << ": " << count.err;
    EXPECT_EQ(count.frames, keep.frames) << desc;
  }
}

TEST(Graph, ASinkFailureStopsTheRunAndIsPassedOn) {
  // The second output frame is refused: in the push when the graph gives
  // output as it goes, in the finish when it holds everything back.
  for (const char *desc : {"anull", "areverse"}) {
    PcmGraph g;
    ASSERT_TRUE(g.setup(desc, 8000, 1).ok());
    int calls = 0;
    const PcmSink sink = [&calls](const float *, int64_t, int) -> Status {
      return ++calls == 2 ? Status(fail("disk full")) : Status();
    };
    const std::vector<float> in = ramp(20000, 1);
    Status st = g.push(in.data(), 20000, sink);
    if (std::string(desc) == "anull") {
      EXPECT_EQ(st.message(), "disk full");
    } else {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(g.finish(sink).message(), "disk full");
    }
    EXPECT_EQ(calls, 2) << desc;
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

// Collects what PcmGraph::copy_out hands on.
struct Collected {
  std::vector<float> samples;
  int calls = 0;
  PcmSink sink() {
    return [this](const float *s, int64_t frames, int k) -> Status {
      ++calls;
      samples.insert(samples.end(), s, s + frames * k);
      return {};
    };
  }
};

} // namespace

TEST(Graph, FramesOfAnotherChannelCountAreConvertedAtTheRunsCount) {
  FramePtr stereo = make_frame(AV_SAMPLE_FMT_S16, 2, 3);
  FramePtr six = make_frame(AV_SAMPLE_FMT_S16, 6, 2);
  FramePtr mono = make_frame(AV_SAMPLE_FMT_S16, 1, 2);
  FramePtr ten = make_frame(AV_SAMPLE_FMT_S16, 10, 1);
  fill_s16(stereo.get(), 1000);
  fill_s16(six.get(), 2000);
  fill_s16(mono.get(), 3000);
  fill_s16(ten.get(), 4000);

  PcmGraph g;
  ASSERT_TRUE(g.setup("anull", 8000, 2).ok());
  Collected got;
  for (AVFrame *f : {stereo.get(), six.get(), mono.get(), ten.get()})
    ASSERT_TRUE(g.copy_out(f, got.sink()).ok());
  EXPECT_EQ(g.run_channels(), 2);
  EXPECT_EQ(g.out_frames(), 8);
  const std::vector<float> want = from16({1000, 1001, 1002, 1003, 1004, 1005, // stereo
                                          2000, 2001, 2006, 2007,             // first two of six
                                          3000, 3000, 3001, 3001,             // mono doubled
                                          4000, 4001});                       // first two of ten
  EXPECT_EQ(got.samples, want);

  // A first frame of more than eight channels sets the run to the graph's
  // input count.
  PcmGraph g1;
  ASSERT_TRUE(g1.setup("anull", 8000, 1).ok());
  Collected one;
  ASSERT_TRUE(g1.copy_out(ten.get(), one.sink()).ok());
  EXPECT_EQ(g1.run_channels(), 1);
  EXPECT_EQ(one.samples.size(), 1u);

  // Without a sink a frame is only counted.
  PcmGraph gc;
  ASSERT_TRUE(gc.setup("anull", 8000, 2).ok());
  ASSERT_TRUE(gc.copy_out(stereo.get(), {}).ok());
  EXPECT_EQ(gc.out_frames(), 3);

  // A frame without samples passes whatever its format and reaches no
  // sink; with samples an unknown format is refused before the sink sees
  // it.
  FramePtr empty_u8p = make_frame(AV_SAMPLE_FMT_U8P, 2, 0);
  FramePtr u8p = make_frame(AV_SAMPLE_FMT_U8P, 2, 4);
  PcmGraph gu;
  ASSERT_TRUE(gu.setup("anull", 8000, 2).ok());
  Collected none;
  EXPECT_TRUE(gu.copy_out(empty_u8p.get(), none.sink()).ok());
  EXPECT_EQ(gu.out_frames(), 0);
  EXPECT_EQ(gu.copy_out(u8p.get(), none.sink()).message(), "unsupported filter output format 5");
  EXPECT_EQ(none.calls, 0);
  EXPECT_EQ(gu.out_frames(), 0);
}

TEST(Graph, GraphsOnTwoThreadsRunIndependently) {
  const std::vector<float> in = ramp(50000, 2);
  const RunResult a_alone = run_graph("aresample=48000", in, 44100, 2);
  const RunResult b_alone = run_graph("areverse,volume=0.5", in, 44100, 2, Mode::Keep, {777});
  ASSERT_TRUE(a_alone.ok && b_alone.ok);
  RunResult a, b;
  std::thread ta([&] { a = run_graph("aresample=48000", in, 44100, 2, Mode::Keep, {1000}); });
  std::thread tb([&] { b = run_graph("areverse,volume=0.5", in, 44100, 2, Mode::Keep, {777}); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a.out == a_alone.out);
  EXPECT_TRUE(b.out == b_alone.out);
}

TEST(Graph, CapturedRunKeepsOnlyItsOwnCallsMessages) {
  // ebur128 prints its summary while it is torn down, in finish.
  const std::vector<float> in = ramp(8000, 1);
  CapturedRun run;
  ASSERT_TRUE(run.setup("ebur128", 8000, 1).ok());
  const int old_level = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);
  av_log(nullptr, AV_LOG_ERROR, "between the run's calls\n");
  av_log_set_level(old_level);
  ASSERT_TRUE(run.push(in.data(), 3000).ok());
  ASSERT_TRUE(run.push(in.data() + 3000, 5000).ok());
  EXPECT_EQ(run.text().find("Summary:"), std::string::npos);
  ASSERT_TRUE(run.finish().ok());
  EXPECT_NE(run.text().find("Summary:"), std::string::npos) << run.text();
  EXPECT_EQ(run.text().find("between the run's calls"), std::string::npos);
  EXPECT_EQ(current_capture(), nullptr);
  const std::string taken = run.take_text();
  EXPECT_NE(taken.find("Integrated loudness:"), std::string::npos);

  // A failed run keeps what FFmpeg said about it: here the parser names the
  // unknown filter.
  CapturedRun bad;
  EXPECT_EQ(bad.setup("nosuchfilter", 8000, 1).message(), "filtergraph parse failed: nosuchfilter");
  EXPECT_NE(bad.text().find("nosuchfilter"), std::string::npos) << bad.text();

  // A run that fails while input is pushed is torn down there, inside its
  // capture, and refuses to go on.
  CapturedRun refused;
  ASSERT_TRUE(refused.setup("ebur128,aformat=sample_fmts=u8p", 8000, 1).ok());
  EXPECT_EQ(refused.push(in.data(), 8000).message(), "unsupported filter output format 5");
  EXPECT_NE(refused.text().find("Summary:"), std::string::npos) << refused.text();
  EXPECT_FALSE(refused.finish().ok());
}

TEST(Graph, FirstOutputTraceIsWrittenOncePerProcess) {
  BVTEST_RUN_IN_DEBUG_CHILD(false, true);
  bvtest::StderrCapture cap;
  RunResult a = run_graph("anull", ramp(100, 2), 44100, 2);
  RunResult b = run_graph("aformat=sample_fmts=flt:channel_layouts=mono", ramp(100, 1), 8000, 1);
  const std::string text = cap.text();
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(count_of(text, "[BV] first out"), 1) << text;
  EXPECT_NE(text.find("[BV] first out fmt=3 och=2 nf=100 sr=44100\n"), std::string::npos) << text;
}
