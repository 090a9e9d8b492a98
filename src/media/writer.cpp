#include "media/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "api/error.h"
#include "media/ff_compat.h"
#include "media/ff_holders.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace bv {

WriterFrameObserver g_writer_frame_observer = nullptr;
WriterFault g_writer_fault = nullptr;

namespace {

// Output formats, looked up by the exact extension in this order.
struct OutputRow {
  const char *ext;
  const char *muxer;
  const char *encoder;
};
constexpr OutputRow kOutputRows[] = {
    {"wav", "wav", "pcm_s16le"},  {"m4a", "ipod", "aac"},      {"mp4", "ipod", "aac"},
    {"mp3", "mp3", "libmp3lame"}, {"ogg", "ogg", "libvorbis"}, {"opus", "ogg", "libopus"},
    {"flac", "flac", "flac"},
};

int64_t bit_rate_for(const char *encoder) {
  if (std::strcmp(encoder, "libopus") == 0)
    return 96000;
  if (std::strcmp(encoder, "libvorbis") == 0)
    return 160000;
  return 192000;
}

bool fault(WriterStep step, int64_t index) { return g_writer_fault && g_writer_fault(step, index); }

// Packed 16-bit when the encoder takes it (or does not say what it takes),
// otherwise the first format it lists.
AVSampleFormat choose_sample_format(const AVCodec *codec) {
  const AVSampleFormat *list = encoder_sample_formats(codec);
  if (!list || *list == AV_SAMPLE_FMT_NONE)
    return AV_SAMPLE_FMT_S16;
  for (const AVSampleFormat *f = list; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == AV_SAMPLE_FMT_S16)
      return AV_SAMPLE_FMT_S16;
  return list[0];
}

// The rate the encoder runs at: the buffer's, except for libopus, which
// opens only at a few rates and gets the buffer resampled to 48 kHz when
// its rate is not one of them.
int choose_encoder_rate(const AVCodec *codec, const char *encoder, int rate) {
  if (std::strcmp(encoder, "libopus") != 0)
    return rate;
  static constexpr int kOpusRates[] = {48000, 24000, 16000, 12000, 8000, 0};
  const int *list = encoder_sample_rates(codec);
  if (!list)
    list = kOpusRates;
  for (const int *r = list; *r != 0; ++r)
    if (*r == rate)
      return rate;
  return 48000;
}

// The finished file's place and the temporary that is written instead.
// The temporary is a hidden file beside the target, made exclusively so
// nothing else is overwritten, and removed on destruction unless it was
// renamed over the target. A target that exists and is not a regular file
// (a device, a pipe, a directory) is written directly: there is nothing in
// it to protect, and renaming over it would replace the node itself.
class OutputFile {
public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile() {
    if (!temp_.empty())
      unlink(temp_.c_str());
  }

  // Makes the temporary (or decides to write directly). Returns false when
  // the target cannot be written.
  bool prepare(const char *out_path) {
    target_ = out_path;
    struct stat ls;
    if (lstat(out_path, &ls) == 0 && S_ISLNK(ls.st_mode)) {
      // Write through a link to the file it names, keeping the link.
      if (char *real = realpath(out_path, nullptr)) {
        target_ = real;
        std::free(real);
      }
    }
    struct stat ts;
    const bool exists = stat(target_.c_str(), &ts) == 0;
    if (exists && !S_ISREG(ts.st_mode)) {
      url_ = out_path;
      return true;
    }
    if (exists && access(target_.c_str(), W_OK) != 0)
      return false;

    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    // Keep the name within the file system's limit of 255 bytes.
    const std::string base = target_.substr(dir.size(), 200);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = dir + "." + base + ".bv-" + random_suffix();
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST)
          continue;
        return false;
      }
      temp_ = std::move(name);
      if (exists)
        (void)fchmod(fd, ts.st_mode & 07777);
      close(fd);
      // The explicit protocol keeps a name with a ":" from being taken
      // for a URL.
      url_ = "file:" + temp_;
      return true;
    }
    return false;
  }

  // What FFmpeg opens.
  const char *url() const { return url_.c_str(); }

  // Puts the closed temporary in the target's place.
  bool commit() {
    if (temp_.empty())
      return true;
    if (rename(temp_.c_str(), target_.c_str()) != 0)
      return false;
    temp_.clear();
    return true;
  }

private:
  static std::string random_suffix() {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) ^
                             (static_cast<unsigned long long>(getpid()) << 32) ^
                             reinterpret_cast<uintptr_t>(&ts);
      for (unsigned char &b : bytes) {
        b = static_cast<unsigned char>(v);
        v = v * 6364136223846793005ULL + 1442695040888963407ULL;
      }
    }
    std::string s;
    for (unsigned char b : bytes)
      s += kChars[b % (sizeof kChars - 1)];
    return s;
  }

  std::string target_;
  std::string temp_;
  std::string url_;
};

// Closes the format context's file, if it has one open, on the way out.
struct FileCloser {
  AVFormatContext *fmt = nullptr;
  ~FileCloser() {
    if (fmt && fmt->pb)
      avio_closep(&fmt->pb);
  }
};

// Receives every packet the encoder has ready and writes it. Any non-zero
// result of the receive ends the receiving. Returns -1 with the message
// recorded when the muxer refuses a packet.
int write_packets(AVCodecContext *ctx, AVFormatContext *fmt, AVPacket *pkt, int64_t *written,
                  const char *message) {
  const AVRational stream_tb = fmt->streams[0]->time_base;
  while (avcodec_receive_packet(ctx, pkt) == 0) {
    av_packet_rescale_ts(pkt, ctx->time_base, stream_tb);
    pkt->stream_index = 0;
    const bool refused =
        fault(WriterStep::WritePacket, (*written)++) || av_interleaved_write_frame(fmt, pkt) < 0;
    av_packet_unref(pkt);
    if (refused) {
      set_err("%s", message);
      return -1;
    }
  }
  return 0;
}

// Gives the frame its settings and sample storage for n sample frames.
int prepare_frame(AVFrame *frame, const AVCodecContext *ctx, int n, int64_t pts, int64_t *buffers) {
  frame->nb_samples = n;
  frame->format = ctx->sample_fmt;
  frame->sample_rate = ctx->sample_rate;
  frame->pts = pts;
  if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0 ||
      fault(WriterStep::FrameBuffer, (*buffers)++) || av_frame_get_buffer(frame, 0) < 0) {
    av_frame_unref(frame);
    set_err("oom");
    return -1;
  }
  return 0;
}

// Sends the filled frame, releases its data and writes what the encoder
// gives back.
int send_frame(AVCodecContext *ctx, AVFormatContext *fmt, AVFrame *frame, AVPacket *pkt,
               int64_t *written) {
  if (g_writer_frame_observer)
    g_writer_frame_observer(frame);
  const int ret = avcodec_send_frame(ctx, frame);
  av_frame_unref(frame);
  if (ret < 0) {
    set_err("send_frame failed");
    return -1;
  }
  return write_packets(ctx, fmt, pkt, written, "write_frame failed");
}

} // namespace

int write_output(const int16_t *samples, int64_t frames, int rate, int channels,
                 const char *out_path) {
  const char *dot = std::strrchr(out_path, '.');
  const char *ext = dot ? dot + 1 : "";
  const OutputRow *row = nullptr;
  for (const OutputRow &r : kOutputRows)
    if (std::strcmp(ext, r.ext) == 0) {
      row = &r;
      break;
    }
  if (!row) {
    set_err("unsupported output extension .%s (use wav/m4a/mp3/ogg/opus/flac)", ext);
    return -1;
  }

  const AVOutputFormat *ofmt = av_guess_format(row->muxer, nullptr, nullptr);
  if (!ofmt) {
    set_err("unknown container %s", row->muxer);
    return -1;
  }
  const AVCodec *codec = avcodec_find_encoder_by_name(row->encoder);
  if (!codec) {
    set_err("encoder %s not available in this ffmpeg build", row->encoder);
    return -1;
  }

  // Made in this order and, through the destructors, released in the
  // reverse one: frame, packet, resampler, file, encoder, format context.
  OutputContextPtr fmt;
  {
    AVFormatContext *raw = nullptr;
    if (avformat_alloc_output_context2(&raw, ofmt, nullptr, out_path) < 0 || !raw) {
      avformat_free_context(raw);
      set_err("cannot alloc output context for %s", out_path);
      return -1;
    }
    fmt.reset(raw);
  }
  AVStream *stream = avformat_new_stream(fmt.get(), nullptr);
  if (!stream) {
    set_err("oom");
    return -1;
  }

  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) {
    set_err("oom");
    return -1;
  }
  const int enc_rate = choose_encoder_rate(codec, row->encoder, rate);
  ctx->sample_rate = enc_rate;
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->bit_rate = bit_rate_for(row->encoder);
  ctx->sample_fmt = choose_sample_format(codec);
  stream->time_base = AVRational{1, enc_rate};

  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    set_err("cannot open encoder %s", row->encoder);
    return -1;
  }
  (void)avcodec_parameters_from_context(stream->codecpar, ctx.get());

  OutputFile file;
  FileCloser closer;
  if (!(ofmt->flags & AVFMT_NOFILE)) {
    if (!file.prepare(out_path) || avio_open(&fmt->pb, file.url(), AVIO_FLAG_WRITE) < 0) {
      set_err("cannot open output file %s", out_path);
      return -1;
    }
    closer.fmt = fmt.get();
  }

  if (avformat_write_header(fmt.get(), nullptr) < 0) {
    set_err("write_header failed for %s", out_path);
    return -1;
  }

  // A resampler converts the buffer to the encoder's sample format, and
  // for libopus at an unsupported rate also to its rate. Without a rate
  // change mono and stereo use their native layouts, which are the
  // encoder's; wider buffers use the encoder's layout on both sides too.
  const bool resample_rate = enc_rate != rate;
  SwrPtr swr;
  if (ctx->sample_fmt != AV_SAMPLE_FMT_S16 || resample_rate) {
    SwrContext *raw = nullptr;
    if (swr_alloc_set_opts2(&raw, &ctx->ch_layout, ctx->sample_fmt, enc_rate, &ctx->ch_layout,
                            AV_SAMPLE_FMT_S16, rate, 0, nullptr) < 0 ||
        !raw) {
      swr_free(&raw);
      set_err("oom");
      return -1;
    }
    swr.reset(raw);
    if (swr_init(swr.get()) < 0) {
      set_err("swr_init failed");
      return -1;
    }
  }

  // Declared packet first so that the frame is released first.
  PacketPtr pkt;
  FramePtr frame(av_frame_alloc());
  pkt.reset(av_packet_alloc());
  if (!frame || !pkt) {
    set_err("oom");
    return -1;
  }

  const int frame_len = ctx->frame_size != 0 ? ctx->frame_size : 1024;
  int64_t written = 0;
  int64_t buffers = 0;
  if (!resample_rate) {
    for (int64_t start = 0; start < frames; start += frame_len) {
      const int n = static_cast<int>(std::min<int64_t>(frame_len, frames - start));
      if (prepare_frame(frame.get(), ctx.get(), n, start, &buffers) < 0)
        return -1;
      const int16_t *src = samples + start * channels;
      if (!swr) {
        std::memcpy(frame->data[0], src, static_cast<size_t>(n) * channels * sizeof(int16_t));
      } else {
        const uint8_t *in[1] = {reinterpret_cast<const uint8_t *>(src)};
        if (swr_convert(swr.get(), frame->extended_data, n, in, n) <= 0) {
          av_frame_unref(frame.get());
          set_err("swr_convert failed");
          return -1;
        }
      }
      if (send_frame(ctx.get(), fmt.get(), frame.get(), pkt.get(), &written) < 0)
        return -1;
    }
  } else {
    // The resampler keeps what it has not yet put out; it is fed about one
    // frame's worth of input at a time and flushed once the buffer is
    // used up, and every frame but the last gets frame_len sample frames
    // at the encoder's rate.
    const bool planar = av_sample_fmt_is_planar(ctx->sample_fmt) != 0;
    const int bps = av_get_bytes_per_sample(ctx->sample_fmt);
    const int64_t feed = av_rescale_rnd(frame_len, rate, enc_rate, AV_ROUND_UP);
    int64_t pos = 0;
    int64_t pts = 0;
    for (bool last = false; !last;) {
      if (prepare_frame(frame.get(), ctx.get(), frame_len, pts, &buffers) < 0)
        return -1;
      int got = 0;
      while (got < frame_len) {
        uint8_t *out[8];
        for (int c = 0; c < (planar ? channels : 1); ++c)
          out[c] =
              frame->extended_data[c] + static_cast<size_t>(got) * bps * (planar ? 1 : channels);
        int r;
        if (pos < frames) {
          const int n = static_cast<int>(std::min<int64_t>(feed, frames - pos));
          const uint8_t *in[1] = {reinterpret_cast<const uint8_t *>(samples + pos * channels)};
          r = swr_convert(swr.get(), out, frame_len - got, in, n);
          pos += n;
        } else {
          r = swr_convert(swr.get(), out, frame_len - got, nullptr, 0);
          if (r == 0)
            last = true;
        }
        if (r < 0) {
          av_frame_unref(frame.get());
          set_err("swr_convert failed");
          return -1;
        }
        if (last)
          break;
        got += r;
      }
      if (got == 0) {
        av_frame_unref(frame.get());
        break;
      }
      frame->nb_samples = got;
      pts += got;
      if (send_frame(ctx.get(), fmt.get(), frame.get(), pkt.get(), &written) < 0)
        return -1;
    }
  }

  // Drain the encoder; the end of the stream and an error both end it.
  (void)avcodec_send_frame(ctx.get(), nullptr);
  if (write_packets(ctx.get(), fmt.get(), pkt.get(), &written, "write_frame (flush) failed") < 0)
    return -1;

  frame.reset();
  pkt.reset();
  swr.reset();
  if (av_write_trailer(fmt.get()) < 0) {
    set_err("trailer failed");
    return -1;
  }
  if (closer.fmt) {
    closer.fmt = nullptr;
    if (avio_closep(&fmt->pb) < 0) {
      set_err("cannot write output file %s", out_path);
      return -1;
    }
  }
  if (!file.commit()) {
    set_err("cannot write output file %s", out_path);
    return -1;
  }
  ctx.reset();
  fmt.reset();
  return 0;
}

} // namespace bv
