#include "segmented_encode.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/guard.h"
#include "base/worker.h"
#include "media/ff_holders.h"
#include "media/hooks.h"
#include "media/metadata.h"
#include "media/output_file.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace bv {

namespace {

bool ends_with(const char *s, const char *suffix) {
  const std::size_t n = std::strlen(s), m = std::strlen(suffix);
  return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

// What every segment's encoder is opened with.
struct EncoderParams {
  const AVCodec *codec = nullptr;
  int rate = 0;
  int channels = 0;
  uint64_t in_mask = 0;  // the samples' layout
  uint64_t enc_mask = 0; // the encoder's (a remix when it differs)
  int64_t bit_rate = 0;
};

// An encoder configured as the writer configures its AAC encoder, opened.
Result<CodecContextPtr> open_encoder(const EncoderParams &p) {
  CodecContextPtr ctx(avcodec_alloc_context3(p.codec));
  if (!ctx)
    return oom_error();
  ctx->sample_rate = p.rate;
  av_channel_layout_uninit(&ctx->ch_layout);
  av_channel_layout_from_mask(&ctx->ch_layout, p.enc_mask);
  ctx->bit_rate = p.bit_rate;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->time_base = AVRational{1, p.rate};
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), p.codec, nullptr) < 0)
    return fail(ErrorKind::Io, "cannot open encoder aac at %d Hz with %d channel%s", p.rate,
                p.channels, p.channels == 1 ? "" : "s");
  return ctx;
}

// Packets decoded before a candidate join, so that the frame at the join
// is decoded with the overlap of the one before it.
constexpr int kJoinWarmup = 2;

// Where a segment's packets go: buffered, or written at once.
using PacketSink = std::function<Status(AVPacket *pkt)>;

// Encodes one segment: from `preroll` encoder frames before seg.begin (or
// the start) on, until the first packet past the segment comes out (or,
// for the last one, to the end and the drain). Packets before the segment's
// are dropped. Adds the segment's frames sent to *done; ends early when
// *stop is set.
Status encode_segment(const EncoderParams &p, const Segment &seg, bool last, int preroll,
                      int search, int64_t total, const FloatReader &read,
                      const std::atomic<bool> &stop, std::atomic<int64_t> *done,
                      const PacketSink &sink) {
  Result<CodecContextPtr> opened = open_encoder(p);
  if (!opened.ok())
    return opened.error();
  CodecContextPtr ctx = std::move(*opened);
  AVChannelLayout in_layout{};
  av_channel_layout_from_mask(&in_layout, p.in_mask);
  SwrContext *raw = nullptr;
  if (swr_alloc_set_opts2(&raw, &ctx->ch_layout, AV_SAMPLE_FMT_FLTP, p.rate, &in_layout,
                          AV_SAMPLE_FMT_FLT, p.rate, 0, nullptr) < 0 ||
      !raw) {
    swr_free(&raw);
    return oom_error();
  }
  SwrPtr swr(raw);
  if (swr_init(swr.get()) < 0)
    return fail("swr_init failed");
  FramePtr frame(av_frame_alloc());
  PacketPtr pkt(av_packet_alloc());
  if (!frame || !pkt)
    return oom_error();
  std::vector<float> buf(static_cast<std::size_t>(kAacFrame) * p.channels);

  // Packets are kept from `search` frames before the segment's first one
  // to `search` frames after its last, so that the join can be made at the
  // best of the frames both encoders cover.
  const int64_t reach = int64_t{search} * kAacFrame;
  const int64_t keep_from =
      seg.begin == 0 ? INT64_MIN : seg.begin - kAacFrame - reach - kJoinWarmup * kAacFrame;
  const int64_t keep_to = last ? INT64_MAX : seg.end - kAacFrame + reach + kAacFrame;
  int64_t pos = std::max<int64_t>(0, seg.begin - int64_t{preroll} * kAacFrame);
  bool draining = false;
  for (;;) {
    if (stop.load(std::memory_order_relaxed))
      return cancelled_error();
    int sent;
    if (pos < total) {
      const int n = static_cast<int>(std::min<int64_t>(kAacFrame, total - pos));
      for (int64_t got = 0; got < n;) {
        Result<int64_t> r = read(pos + got, buf.data() + got * p.channels, n - got);
        if (!r.ok())
          return r.error();
        if (*r <= 0)
          return fail(ErrorKind::Io, "the audio ended at frame %lld of %lld",
                      static_cast<long long>(pos + got), static_cast<long long>(total));
        got += *r;
      }
      AVFrame *f = frame.get();
      f->nb_samples = n;
      f->format = AV_SAMPLE_FMT_FLTP;
      f->sample_rate = p.rate;
      f->pts = pos;
      if (av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout) < 0 ||
          av_frame_get_buffer(f, 0) < 0) {
        av_frame_unref(f);
        return oom_error();
      }
      const uint8_t *in[1] = {reinterpret_cast<const uint8_t *>(buf.data())};
      if (swr_convert(swr.get(), f->extended_data, n, in, n) != n) {
        av_frame_unref(f);
        return fail("swr_convert failed");
      }
      sent = avcodec_send_frame(ctx.get(), f);
      av_frame_unref(f);
      const int64_t inside = std::min(pos + n, seg.end) - std::max(pos, seg.begin);
      if (inside > 0)
        done->fetch_add(inside, std::memory_order_relaxed);
      pos += n;
    } else {
      sent = avcodec_send_frame(ctx.get(), nullptr);
      draining = true;
    }
    if (sent < 0)
      return fail("send_frame failed: %s", av_err_text(sent).c_str());
    for (;;) {
      const int ret = avcodec_receive_packet(ctx.get(), pkt.get());
      if (ret == AVERROR(EAGAIN) && !draining)
        break;
      if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN))
        return {};
      if (ret < 0)
        return fail("receive_packet: %s", av_err_text(ret).c_str());
      if (pkt->pts >= keep_to) {
        // The rest is the next segment's: the encoder is drained of it
        // unread, so that it closes with nothing left in its queue.
        av_packet_unref(pkt.get());
        if (avcodec_send_frame(ctx.get(), nullptr) >= 0)
          while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0)
            av_packet_unref(pkt.get());
        return {};
      }
      if (pkt->pts >= keep_from)
        BV_TRY(sink(pkt.get()));
      av_packet_unref(pkt.get());
    }
  }
}

// Chooses where two segments' encodes are joined. Both encoders cover the
// frames around the planned join; at each frame of the search the packets
// of the segment before up to it and the segment's own from it on are
// decoded together, and the join is made where the one frame whose samples
// come from both encoders (the overlap of their windows) is closest to the
// input, against what the two encoders' own decodes of that frame differ
// from it by. A join where the encoders chose windows that do not overlap
// as they should, or where one of them is still settling, is so avoided.
class JoinChooser {
public:
  Status open(const AVCodecParameters *par) {
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
      return fail(ErrorKind::Unsupported, "decoder aac not available in this ffmpeg build");
    dec_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    if (!dec_ || !frame_ || avcodec_parameters_to_context(dec_.get(), par) < 0)
      return oom_error();
    dec_->thread_count = 1;
    if (avcodec_open2(dec_.get(), codec, nullptr) < 0)
      return fail("cannot open decoder aac");
    return {};
  }

  // The join: at the pts of the first packet to take from `after`,
  // `planned` unless a frame within lo frames before it or hi frames after
  // it joins better, and its figure (NaN when no frame of the search
  // decoded).
  JoinMade choose(const std::vector<PacketPtr> &before, const std::vector<PacketPtr> &after,
                  int64_t planned, int lo, int hi, int channels, const FloatReader &read) {
    int64_t best = planned;
    double best_score = HUGE_VAL;
    std::vector<float> input(static_cast<std::size_t>(kAacFrame) * channels);
    for (int k = -lo; k <= hi; ++k) {
      const int64_t c = planned + int64_t{k} * kAacFrame;
      if (c < 0)
        continue;
      Result<int64_t> got = read(c, input.data(), kAacFrame);
      if (!got.ok() || *got != kAacFrame)
        continue;
      std::vector<const AVPacket *> joined, own_before, own_after;
      bool whole = true;
      for (int w = kJoinWarmup; w >= 0; --w) {
        const AVPacket *a = find(before, c - int64_t{w} * kAacFrame);
        const AVPacket *b = find(after, c - int64_t{w} * kAacFrame);
        whole = whole && a && b;
        joined.push_back(w > 0 ? a : b);
        own_before.push_back(a);
        own_after.push_back(b);
      }
      if (!whole)
        continue;
      const double e = block_error(joined, input, channels);
      const double ea = block_error(own_before, input, channels);
      const double eb = block_error(own_after, input, channels);
      if (e < 0 || ea < 0 || eb < 0)
        continue;
      // Against the encoders' own difference there, with a floor for
      // near-silent frames.
      const double score = e / (std::sqrt((ea * ea + eb * eb) / 2) + 1e-7);
      if (score < best_score) {
        best = c;
        best_score = score;
      }
    }
    return {best, std::isfinite(best_score) ? best_score : NAN};
  }

private:
  static const AVPacket *find(const std::vector<PacketPtr> &v, int64_t pts) {
    auto it = std::lower_bound(v.begin(), v.end(), pts,
                               [](const PacketPtr &p, int64_t t) { return p->pts < t; });
    return it != v.end() && (*it)->pts == pts ? it->get() : nullptr;
  }

  // The RMS difference from input of the last packet's decoded frame, the
  // packets decoded from a fresh state; negative when they do not decode.
  double block_error(const std::vector<const AVPacket *> &seq, const std::vector<float> &input,
                     int channels) {
    avcodec_flush_buffers(dec_.get());
    bool have = false;
    double sum = 0;
    for (const AVPacket *p : seq) {
      if (avcodec_send_packet(dec_.get(), p) < 0)
        return -1;
      have = false;
      while (avcodec_receive_frame(dec_.get(), frame_.get()) == 0) {
        have = frame_->nb_samples == kAacFrame && frame_->ch_layout.nb_channels == channels &&
               frame_->format == AV_SAMPLE_FMT_FLTP;
        if (have) {
          sum = 0;
          for (int ch = 0; ch < channels; ++ch) {
            const float *d = reinterpret_cast<const float *>(frame_->extended_data[ch]);
            for (int i = 0; i < kAacFrame; ++i) {
              const double x = d[i] - input[static_cast<std::size_t>(i) * channels + ch];
              sum += x * x;
            }
          }
        }
        av_frame_unref(frame_.get());
      }
    }
    return have ? std::sqrt(sum / (double{kAacFrame} * channels)) : -1;
  }

  CodecContextPtr dec_;
  FramePtr frame_;
};

// The packets of one segment, held until the segments before it are
// written.
struct SegmentSlot {
  std::vector<PacketPtr> packets;
  bool done = false;
};

} // namespace

std::vector<Segment> plan_segments(int64_t frames, int rate, int channels, int64_t bit_rate,
                                   const SegmentSettings &s) {
  (void)channels;
  const int64_t min_frames = s.min_frames > 0 ? s.min_frames : int64_t{600} * rate;
  if (s.threads < 2 || frames < min_frames || frames <= 0)
    return {Segment{0, std::max<int64_t>(frames, 0)}};
  int64_t longest = s.max_segment_frames;
  if (longest <= 0) {
    const double seconds =
        std::max(60.0, 32e6 / static_cast<double>(std::max<int64_t>(bit_rate, 1)));
    longest = static_cast<int64_t>(seconds * rate);
  }
  const int64_t grid = (frames + kAacFrame - 1) / kAacFrame;
  const int64_t longest_grid = std::max<int64_t>(1, longest / kAacFrame);
  // A whole number of segments per thread, so that no thread is left with
  // one last segment while the others wait.
  const int64_t needed = (grid + longest_grid - 1) / longest_grid;
  int64_t count = (needed + s.threads - 1) / s.threads * s.threads;
  count = std::min(count, grid);
  std::vector<Segment> segs;
  segs.reserve(static_cast<std::size_t>(count));
  for (int64_t k = 0; k < count; ++k) {
    const int64_t b = grid * k / count * kAacFrame;
    const int64_t e = k + 1 == count ? frames : grid * (k + 1) / count * kAacFrame;
    segs.push_back({b, e});
  }
  return segs;
}

bool segmented_encode_fits(const char *out_path, int rate, int channels, uint64_t mask,
                           const OutputChoices &choices) {
  if (!out_path || !(ends_with(out_path, ".m4a") || ends_with(out_path, ".mp4")))
    return false;
  if (!choices.codec.empty() && choices.codec != "aac")
    return false;
  Result<OutputPlan> plan = plan_output(out_path, rate, channels, mask, choices);
  return plan.ok() && plan->encoder_rate == rate;
}

// One output from open() to commit(). Members are released in the reverse
// order of making them: the file (closed, its temporary removed unless it
// was put in place), then the format context.
struct SegmentedEncoder::Impl {
  enum class State { Closed, Open, Written, Done, Failed };
  State state = State::Closed;
  Error failure;
  std::string out_path;
  std::string written;
  int links_broken = 0;
  EncoderParams params;
  int initial_padding = 0;
  PacketTap *tap = nullptr;
  EncodedStream stream_info;
  MediaHooks hooks;
  int64_t packets = 0; // handed to the muxer (for the fault hook)

  OutputContextPtr fmt;
  OutputFile file;
  bool file_open = false;

  ~Impl() { release(); }

  void release() {
    if (file_open && fmt && fmt->pb)
      avio_closep(&fmt->pb);
    file_open = false;
    file.discard();
    fmt.reset();
  }

  Error failed(Error e) {
    release();
    state = State::Failed;
    failure = e;
    return e;
  }

  Status open(const char *path, int rate, int channels, const WriteExtras &extras);
  Status encode(int64_t frames, const FloatReader &read, const SegmentSettings &s);
  Status encode_inline(const Segment &seg, int64_t frames, const FloatReader &read,
                       const SegmentSettings &s);
  Status encode_parallel(const std::vector<Segment> &segs, int64_t frames, const FloatReader &read,
                         const SegmentSettings &s);
  Status mux(AVPacket *p);
  Status write_segment(const std::vector<Segment> &segs, std::size_t k,
                       std::vector<PacketPtr> packets, JoinChooser *joiner, int search,
                       const FloatReader &read, std::vector<PacketPtr> *held,
                       std::vector<JoinMade> *joins_made);
  Status finish_file();
};

Status SegmentedEncoder::Impl::open(const char *path, int rate, int channels,
                                    const WriteExtras &extras) {
  if (!segmented_encode_fits(path, rate, channels, extras.channel_mask, extras.choices)) {
    // The writer's own message where it refuses the output too.
    Result<OutputPlan> plan =
        plan_output(path ? path : "", rate, channels, extras.channel_mask, extras.choices);
    if (!plan.ok())
      return failed(plan.error());
    return failed(fail(ErrorKind::Unsupported,
                       "a segmented encode writes AAC in m4a or mp4 at the input's rate"));
  }
  Result<OutputPlan> plan = plan_output(path, rate, channels, extras.channel_mask, extras.choices);
  if (!plan.ok())
    return failed(plan.error());
  hooks = current_hooks();
  out_path = path;
  uint64_t mask = extras.channel_mask;
  if (mask != 0 && __builtin_popcountll(mask) != channels)
    mask = 0;
  params.codec = avcodec_find_encoder_by_name("aac");
  if (!params.codec)
    return failed(fail(ErrorKind::Unsupported, "encoder aac not available in this ffmpeg build"));
  params.rate = rate;
  params.channels = channels;
  params.enc_mask = plan->channel_mask;
  params.in_mask = mask != 0 ? mask : plan->channel_mask;
  params.bit_rate = encoder_bit_rate("aac", rate, channels, extras.choices.bitrate_kbps);

  AVFormatContext *raw_fmt = nullptr;
  if (avformat_alloc_output_context2(&raw_fmt, nullptr, "ipod", path) < 0 || !raw_fmt) {
    avformat_free_context(raw_fmt);
    return failed(fail("cannot alloc output context for %s", path));
  }
  fmt.reset(raw_fmt);
  AVStream *stream = avformat_new_stream(fmt.get(), nullptr);
  if (!stream)
    return failed(oom_error());
  {
    // The stream's parameters are those of every segment's encoder.
    Result<CodecContextPtr> ctx = open_encoder(params);
    if (!ctx.ok())
      return failed(ctx.error());
    stream->time_base = AVRational{1, rate};
    if (avcodec_parameters_from_context(stream->codecpar, ctx->get()) < 0)
      return failed(oom_error());
    initial_padding = (*ctx)->initial_padding;
  }
  MetadataCopy extra_streams;
  if (extras.metadata_from)
    extra_streams = copy_metadata(fmt.get(), stream, extras.metadata_from, extras.move_frame,
                                  extras.timeline_rate);
  if (Status st = file.prepare(path); !st.ok())
    return failed(st.error());
  if (avio_open(&fmt->pb, file.url(), AVIO_FLAG_WRITE) < 0)
    return failed(fail(ErrorKind::Io, "cannot open output file %s", path));
  file_open = true;
  if (avformat_write_header(fmt.get(), nullptr) < 0)
    return failed(fail("write_header failed for %s", path));
  if (Status st = write_metadata_packets(fmt.get(), &extra_streams); !st.ok())
    return failed(st.error());

  stream_info.format = ends_with(path, ".mp4") ? "mp4" : "m4a";
  stream_info.codecpar = stream->codecpar;
  stream_info.time_base = stream->time_base;
  stream_info.initial_padding = initial_padding;
  stream_info.sample_rate = rate;
  stream_info.channels = channels;
  stream_info.channel_mask = params.enc_mask;
  state = State::Open;
  return {};
}

// Writes one packet (timestamps in the encoder's time base) into the
// stream, showing it to the tap first.
Status SegmentedEncoder::Impl::mux(AVPacket *p) {
  av_packet_rescale_ts(p, AVRational{1, params.rate}, fmt->streams[0]->time_base);
  p->stream_index = 0;
  if (tap)
    tap->packet(p);
  const int64_t i = packets++;
  const bool refused = (hooks.writer_fault && hooks.writer_fault(WriterStep::WritePacket, i)) ||
                       av_interleaved_write_frame(fmt.get(), p) < 0;
  av_packet_unref(p);
  if (refused)
    return fail("write_frame failed");
  return {};
}

// Writes segment k's packets: joins them to the packets held from the
// segment before (at the frame the joiner chooses, or as planned), and
// holds back those the next join may still drop.
Status SegmentedEncoder::Impl::write_segment(const std::vector<Segment> &segs, std::size_t k,
                                             std::vector<PacketPtr> packets, JoinChooser *joiner,
                                             int search, const FloatReader &read,
                                             std::vector<PacketPtr> *held,
                                             std::vector<JoinMade> *joins_made) {
  std::size_t from = 0;
  if (k > 0) {
    const int64_t planned = segs[k].begin - kAacFrame;
    JoinMade made{planned, NAN};
    if (joiner) {
      auto half = [](const Segment &g) {
        return static_cast<int>(std::min<int64_t>(INT32_MAX, (g.end - g.begin) / kAacFrame / 2));
      };
      made = joiner->choose(*held, packets, planned, std::min(search, half(segs[k - 1])),
                            std::min(search, half(segs[k])), params.channels, read);
    }
    if (joins_made)
      joins_made->push_back(made);
    const int64_t join = made.at;
    for (PacketPtr &p : *held)
      if (p->pts < join)
        BV_TRY(mux(p.get()));
    held->clear();
    while (from < packets.size() && packets[from]->pts < join)
      ++from;
  }
  const int64_t tail = k + 1 == segs.size() ? INT64_MAX
                                            : segs[k + 1].begin - kAacFrame -
                                                  int64_t{search + kJoinWarmup} * kAacFrame;
  for (; from < packets.size(); ++from) {
    if (packets[from]->pts >= tail)
      held->push_back(std::move(packets[from]));
    else
      BV_TRY(mux(packets[from].get()));
  }
  return {};
}

Status SegmentedEncoder::Impl::finish_file() {
  if (tap)
    tap->end();
  if (av_write_trailer(fmt.get()) < 0)
    return fail("trailer failed");
  file_open = false;
  if (avio_closep(&fmt->pb) < 0)
    return fail(ErrorKind::Io, "cannot write output file %s", out_path.c_str());
  written = file.path();
  return {};
}

// One segment on the calling thread, its packets written as they come.
Status SegmentedEncoder::Impl::encode_inline(const Segment &seg, int64_t frames,
                                             const FloatReader &read, const SegmentSettings &s) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  int64_t told = 0;
  const int64_t every = std::max(params.rate / 4, 1);
  BV_TRY(encode_segment(params, seg, true, 0, 0, frames, read, stop, &done,
                        [&](AVPacket *p) -> Status {
                          BV_TRY(mux(p));
                          if (s.progress && done.load() - told >= every) {
                            told = done.load();
                            BV_TRY(s.progress(told));
                          }
                          return Status();
                        }));
  if (s.progress)
    BV_TRY(s.progress(done.load()));
  return {};
}

// Segments on worker threads, taken in order; the calling thread writes
// each segment's packets once the ones before it are written, and reports
// progress. At most twice as many segments as workers are taken ahead of
// the one being written, which bounds the packets held.
Status SegmentedEncoder::Impl::encode_parallel(const std::vector<Segment> &segs, int64_t frames,
                                               const FloatReader &read, const SegmentSettings &s) {
  const std::size_t n = segs.size();
  const std::size_t workers_n = std::min<std::size_t>(static_cast<std::size_t>(s.threads), n);
  const std::size_t ahead = 2 * workers_n;
  const int search = std::max(s.join_search, 0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SegmentSlot> slots(n);
  std::size_t next = 0;  // the next segment to take
  std::size_t muxed = 0; // segments written
  std::optional<Error> first_failure;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};

  auto halt = [&] {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
    cv.notify_all();
  };
  auto work = [&]() -> Status {
    Status st = guarded([&]() -> Status {
      for (;;) {
        std::size_t k;
        {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return stop.load() || next >= n || next < muxed + ahead; });
          if (stop.load() || next >= n)
            return {};
          k = next++;
        }
        std::vector<PacketPtr> packets;
        Status seg = encode_segment(params, segs[k], k + 1 == n, s.preroll, search, frames, read,
                                    stop, &done, [&packets](AVPacket *p) -> Status {
                                      PacketPtr copy(av_packet_alloc());
                                      if (!copy)
                                        return oom_error();
                                      av_packet_move_ref(copy.get(), p);
                                      packets.push_back(std::move(copy));
                                      return {};
                                    });
        if (!seg.ok())
          return stop.load() ? Status() : seg;
        std::lock_guard<std::mutex> lock(mu);
        slots[k].packets = std::move(packets);
        slots[k].done = true;
        cv.notify_all();
      }
    });
    if (!st.ok()) {
      std::lock_guard<std::mutex> lock(mu);
      if (!first_failure && !stop.load())
        first_failure = st.error();
      stop = true;
      cv.notify_all();
    }
    return st;
  };

  // Declared after everything their work uses: stopped and joined first on
  // every way out.
  std::vector<Worker> workers(workers_n);
  Status result;
  for (Worker &w : workers)
    if (Status st = w.start(work, halt); !st.ok()) {
      result = st;
      break;
    }

  JoinChooser joiner;
  // The joiner decodes the frames around each join against the input,
  // which it can read only where the encoder takes the input's layout.
  const bool decodes =
      params.in_mask == params.enc_mask && joiner.open(fmt->streams[0]->codecpar).ok();
  std::vector<PacketPtr> held;
  while (result.ok()) {
    std::vector<PacketPtr> ready;
    bool got = false;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(100),
                  [&] { return first_failure || stop.load() || slots[muxed].done; });
      if (first_failure) {
        result = *first_failure;
        break;
      }
      if (stop.load()) {
        result = fail("segmented encode stopped");
        break;
      }
      if (slots[muxed].done) {
        ready = std::move(slots[muxed].packets);
        got = true;
      }
    }
    if (got)
      if (Status st = write_segment(segs, muxed, std::move(ready), decodes ? &joiner : nullptr,
                                    search, read, &held, s.joins_made);
          !st.ok()) {
        result = st;
        break;
      }
    {
      std::lock_guard<std::mutex> lock(mu);
      if (slots[muxed].done) {
        slots[muxed].done = false;
        ++muxed;
        cv.notify_all();
      }
    }
    if (s.progress)
      if (Status st = s.progress(muxed == n ? frames : done.load()); !st.ok()) {
        result = st;
        break;
      }
    if (muxed == n)
      break;
  }
  halt();
  for (Worker &w : workers)
    (void)w.join();
  if (result.ok() && first_failure)
    result = *first_failure;
  return result;
}

Status SegmentedEncoder::Impl::encode(int64_t frames, const FloatReader &read,
                                      const SegmentSettings &s) {
  const std::vector<Segment> segs =
      plan_segments(frames, params.rate, params.channels, params.bit_rate, s);
  if (segs.size() == 1)
    BV_TRY(encode_inline(segs[0], frames, read, s));
  else
    BV_TRY(encode_parallel(segs, frames, read, s));
  return finish_file();
}

SegmentedEncoder::SegmentedEncoder() : impl_(std::make_unique<Impl>()) {}
SegmentedEncoder::~SegmentedEncoder() = default;

Status SegmentedEncoder::open(const char *out_path, int rate, int channels,
                              const WriteExtras &extras) {
  if (impl_->state != Impl::State::Closed)
    return fail("encoder already opened");
  if (!out_path)
    return fail(ErrorKind::InvalidOptions, "no output path");
  return impl_->open(out_path, rate, channels, extras);
}

void SegmentedEncoder::set_packet_tap(PacketTap *tap) { impl_->tap = tap; }

const EncodedStream *SegmentedEncoder::encoded_stream() const {
  const Impl::State st = impl_->state;
  return st == Impl::State::Open || st == Impl::State::Written ? &impl_->stream_info : nullptr;
}

int SegmentedEncoder::encoder_rate() const { return impl_->params.rate; }

uint64_t SegmentedEncoder::channel_mask() const { return impl_->params.enc_mask; }

Status SegmentedEncoder::encode(int64_t frames, const FloatReader &read,
                                const SegmentSettings &settings) {
  if (impl_->state == Impl::State::Failed)
    return impl_->failure;
  if (impl_->state != Impl::State::Open)
    return fail("encoder not open for writing");
  if (frames < 0 || !read)
    return impl_->failed(fail(ErrorKind::InvalidOptions, "invalid sample source"));
  if (Status st = impl_->encode(frames, read, settings); !st.ok())
    return impl_->failed(st.error());
  impl_->state = Impl::State::Written;
  return {};
}

const std::string &SegmentedEncoder::written_path() const { return impl_->written; }

Status SegmentedEncoder::commit() {
  if (impl_->state == Impl::State::Failed)
    return impl_->failure;
  if (impl_->state != Impl::State::Written)
    return fail("encoder not closed");
  if (!impl_->file.commit())
    return impl_->failed(
        fail(ErrorKind::Io, "cannot write output file %s", impl_->out_path.c_str()));
  impl_->links_broken = impl_->file.links_broken();
  impl_->written = impl_->out_path;
  impl_->release();
  impl_->state = Impl::State::Done;
  return {};
}

int SegmentedEncoder::links_broken() const { return impl_->links_broken; }

int SegmentedEncoder::links_to_break() const { return impl_->file.links_to_break(); }

Status segmented_encode(const char *out_path, int rate, int channels, int64_t frames,
                        const FloatReader &read, const SegmentSettings &settings,
                        const WriteExtras &extras) {
  SegmentedEncoder enc;
  BV_TRY(enc.open(out_path, rate, channels, extras));
  BV_TRY(enc.encode(frames, read, settings));
  return enc.commit();
}

} // namespace bv
