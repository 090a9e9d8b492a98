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

#include "media/ff_compat.h"
#include "media/ff_holders.h"

extern "C" {
#include <libavutil/audio_fifo.h>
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
// renamed over the target. A target that is a character device (/dev/null)
// is written directly: there is nothing in it to protect, and renaming over
// it would replace the node itself. Any other target that is not a regular
// file (a pipe, a socket, a directory, a block device) is refused before
// anything is opened: opening a pipe for writing waits for a reader
// forever, and the others cannot hold a media file.
class OutputFile {
public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile() { discard(); }

  // Removes the temporary unless it was put in place.
  void discard() {
    if (!temp_.empty())
      unlink(temp_.c_str());
    temp_.clear();
  }

  // Makes the temporary (or decides to write directly). Fails when the
  // target cannot be written.
  Status prepare(const char *out_path) {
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
    if (exists && S_ISCHR(ts.st_mode)) {
      url_ = out_path;
      direct_ = out_path;
      return {};
    }
    if (exists && !S_ISREG(ts.st_mode))
      return fail("cannot write output file %s: %s", out_path, node_kind(ts.st_mode));
    if (exists && access(target_.c_str(), W_OK) != 0)
      return cannot_open(out_path);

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
        return cannot_open(out_path);
      }
      temp_ = std::move(name);
      if (exists)
        (void)fchmod(fd, ts.st_mode & 07777);
      close(fd);
      // The explicit protocol keeps a name with a ":" from being taken
      // for a URL.
      url_ = "file:" + temp_;
      return {};
    }
    return cannot_open(out_path);
  }

  // What FFmpeg opens.
  const char *url() const { return url_.c_str(); }
  // The file being written: the temporary, or the target itself when it
  // is written directly.
  const std::string &path() const { return temp_.empty() ? direct_ : temp_; }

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
  static Error cannot_open(const char *out_path) {
    return fail("cannot open output file %s", out_path);
  }

  // What a target that is not a regular file is, for the message.
  static const char *node_kind(mode_t mode) {
    if (S_ISDIR(mode))
      return "it is a directory";
    if (S_ISFIFO(mode))
      return "it is a pipe";
    if (S_ISSOCK(mode))
      return "it is a socket";
    if (S_ISBLK(mode))
      return "it is a block device";
    return "it is not a regular file";
  }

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
  std::string direct_;
};

// Input sample frames converted per call of the resampler, which bounds the
// conversion space whatever size of block is written.
constexpr int kConvertChunk = 4096;

} // namespace

// One output file from open() to commit(). Members are released in the
// reverse order of making them: frame, packet, FIFO and converter, then
// the file (closed, and its temporary removed unless it was put in place),
// then the encoder and the format context.
struct Writer::Impl {
  enum class State { Closed, Open, Written, Done, Failed };

  State state = State::Closed;
  Error failure; // the first failure, given again by later calls
  const OutputRow *row = nullptr;
  std::string out_path;
  std::string written;
  int rate = 0;
  int channels = 0;
  int enc_rate = 0;
  int frame_len = 0;
  int64_t pts = 0;     // sample frames sent to the encoder
  int64_t packets = 0; // packets handed to the muxer (for the fault hook)
  int64_t buffers = 0; // frame buffers asked for (for the fault hook)
  int64_t drains = 0;  // drains started (for the fault hook)

  OutputContextPtr fmt;
  CodecContextPtr ctx;
  OutputFile file;
  bool file_open = false;
  SwrPtr swr;
  AudioFifoPtr fifo;
  PacketPtr pkt;
  FramePtr frame;
  // Converter output before it goes into the FIFO.
  uint8_t *conv[8] = {};
  int conv_cap = 0;

  ~Impl() { release(); }

  void free_conversion() {
    av_freep(&conv[0]);
    for (uint8_t *&p : conv)
      p = nullptr;
    conv_cap = 0;
  }

  // Frees the per-frame objects, which the trailer no longer needs.
  void free_encoding_state() {
    frame.reset();
    pkt.reset();
    free_conversion();
    fifo.reset();
    swr.reset();
  }

  void close_file() {
    if (file_open && fmt && fmt->pb)
      avio_closep(&fmt->pb);
    file_open = false;
  }

  void release() {
    free_encoding_state();
    close_file();
    file.discard();
    ctx.reset();
    fmt.reset();
  }

  // Records the failure: everything is released, so the temporary goes and
  // the target stays as it was.
  Error failed(Error e) {
    release();
    state = State::Failed;
    failure = e;
    return e;
  }

  Status open(const char *path, int in_rate, int in_channels);
  Status write(const int16_t *samples, int64_t frames);
  Status close();
  Status commit();

  Status convert(const int16_t *src, int n);
  Status flush_converter();
  Status ensure_conversion_space(int frames);
  Status send_whole_frames();
  Status send_from_fifo(int n);
  Status write_packets(const char *message);
  Status drain();
};

namespace {

bool fault(WriterStep step, int64_t *index) {
  const int64_t i = (*index)++;
  return g_writer_fault && g_writer_fault(step, i);
}

const OutputRow *row_for(const char *out_path) {
  const char *dot = std::strrchr(out_path, '.');
  const char *ext = dot ? dot + 1 : "";
  for (const OutputRow &r : kOutputRows)
    if (std::strcmp(ext, r.ext) == 0)
      return &r;
  return nullptr;
}

} // namespace

Status Writer::Impl::open(const char *path, int in_rate, int in_channels) {
  row = row_for(path);
  if (!row) {
    const char *dot = std::strrchr(path, '.');
    return failed(fail("unsupported output extension .%s (use wav/m4a/mp3/ogg/opus/flac)",
                       dot ? dot + 1 : ""));
  }
  out_path = path;
  rate = in_rate;
  channels = in_channels;

  const AVOutputFormat *ofmt = av_guess_format(row->muxer, nullptr, nullptr);
  if (!ofmt)
    return failed(fail("unknown container %s", row->muxer));
  const AVCodec *codec = avcodec_find_encoder_by_name(row->encoder);
  if (!codec)
    return failed(fail("encoder %s not available in this ffmpeg build", row->encoder));

  AVFormatContext *raw_fmt = nullptr;
  if (avformat_alloc_output_context2(&raw_fmt, ofmt, nullptr, path) < 0 || !raw_fmt) {
    avformat_free_context(raw_fmt);
    return failed(fail("cannot alloc output context for %s", path));
  }
  fmt.reset(raw_fmt);
  AVStream *stream = avformat_new_stream(fmt.get(), nullptr);
  if (!stream)
    return failed(fail("oom"));

  // The encoder, at the buffer's rate (or 48 kHz for opus at a rate it does
  // not take) in the format chosen for it.
  ctx.reset(avcodec_alloc_context3(codec));
  if (!ctx)
    return failed(fail("oom"));
  enc_rate = choose_encoder_rate(codec, row->encoder, rate);
  ctx->sample_rate = enc_rate;
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->bit_rate = bit_rate_for(row->encoder);
  ctx->sample_fmt = choose_sample_format(codec);
  stream->time_base = AVRational{1, enc_rate};
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
    return failed(fail("cannot open encoder %s at %d Hz with %d channel%s", row->encoder, enc_rate,
                       channels, channels == 1 ? "" : "s"));
  (void)avcodec_parameters_from_context(stream->codecpar, ctx.get());
  frame_len = ctx->frame_size != 0 ? ctx->frame_size : 1024;

  // The temporary beside the target, and the header.
  if (!(ofmt->flags & AVFMT_NOFILE)) {
    if (Status s = file.prepare(path); !s.ok())
      return failed(s.error());
    if (avio_open(&fmt->pb, file.url(), AVIO_FLAG_WRITE) < 0)
      return failed(fail("cannot open output file %s", path));
    file_open = true;
  }
  if (avformat_write_header(fmt.get(), nullptr) < 0)
    return failed(fail("write_header failed for %s", path));

  // A converter to the encoder's sample format, and for opus at an
  // unsupported rate also to its rate. Mono and stereo use their native
  // layouts, which are the encoder's; wider buffers use the encoder's layout
  // on both sides too.
  if (ctx->sample_fmt != AV_SAMPLE_FMT_S16 || enc_rate != rate) {
    SwrContext *raw = nullptr;
    if (swr_alloc_set_opts2(&raw, &ctx->ch_layout, ctx->sample_fmt, enc_rate, &ctx->ch_layout,
                            AV_SAMPLE_FMT_S16, rate, 0, nullptr) < 0 ||
        !raw) {
      swr_free(&raw);
      return failed(fail("oom"));
    }
    swr.reset(raw);
    if (swr_init(swr.get()) < 0)
      return failed(fail("swr_init failed"));
  }

  fifo.reset(av_audio_fifo_alloc(ctx->sample_fmt, channels, frame_len));
  frame.reset(av_frame_alloc());
  pkt.reset(av_packet_alloc());
  if (!fifo || !frame || !pkt)
    return failed(fail("oom"));
  state = State::Open;
  return {};
}

Status Writer::Impl::ensure_conversion_space(int frames) {
  if (frames <= conv_cap)
    return {};
  free_conversion();
  if (av_samples_alloc(conv, nullptr, channels, frames, ctx->sample_fmt, 0) < 0)
    return fail("oom");
  conv_cap = frames;
  return {};
}

// Puts n input sample frames, converted, into the FIFO.
Status Writer::Impl::convert(const int16_t *src, int n) {
  if (!swr) {
    void *in[1] = {const_cast<int16_t *>(src)};
    if (av_audio_fifo_write(fifo.get(), in, n) < n)
      return fail("oom");
    return {};
  }
  const int cap = swr_get_out_samples(swr.get(), n);
  if (cap < 0)
    return fail("swr_convert failed");
  BV_TRY(ensure_conversion_space(cap));
  const uint8_t *in[1] = {reinterpret_cast<const uint8_t *>(src)};
  const int got = swr_convert(swr.get(), conv, cap, in, n);
  // Without a rate change every sample comes out at once.
  if (got < 0 || (got == 0 && enc_rate == rate))
    return fail("swr_convert failed");
  if (got > 0 && av_audio_fifo_write(fifo.get(), reinterpret_cast<void **>(conv), got) < got)
    return fail("oom");
  return {};
}

// Takes what the resampler still holds at the end of the input.
Status Writer::Impl::flush_converter() {
  if (!swr || enc_rate == rate)
    return {};
  for (;;) {
    const int cap = std::max(swr_get_out_samples(swr.get(), 0), frame_len);
    BV_TRY(ensure_conversion_space(cap));
    const int got = swr_convert(swr.get(), conv, cap, nullptr, 0);
    if (got < 0)
      return fail("swr_convert failed");
    if (got == 0)
      return {};
    if (av_audio_fifo_write(fifo.get(), reinterpret_cast<void **>(conv), got) < got)
      return fail("oom");
  }
}

// Receives every packet the encoder has ready and writes it. Any non-zero
// result of the receive ends the receiving.
Status Writer::Impl::write_packets(const char *message) {
  const AVRational stream_tb = fmt->streams[0]->time_base;
  while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
    av_packet_rescale_ts(pkt.get(), ctx->time_base, stream_tb);
    pkt->stream_index = 0;
    const bool refused = fault(WriterStep::WritePacket, &packets) ||
                         av_interleaved_write_frame(fmt.get(), pkt.get()) < 0;
    av_packet_unref(pkt.get());
    if (refused)
      return fail("%s", message);
  }
  return {};
}

// Sends the next n sample frames of the FIFO as one frame and writes what
// the encoder gives back.
Status Writer::Impl::send_from_fifo(int n) {
  AVFrame *f = frame.get();
  f->nb_samples = n;
  f->format = ctx->sample_fmt;
  f->sample_rate = ctx->sample_rate;
  f->pts = pts;
  if (av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout) < 0 ||
      fault(WriterStep::FrameBuffer, &buffers) || av_frame_get_buffer(f, 0) < 0) {
    av_frame_unref(f);
    return fail("oom");
  }
  if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void **>(f->extended_data), n) < n) {
    av_frame_unref(f);
    return fail("oom");
  }
  pts += n;
  if (g_writer_frame_observer)
    g_writer_frame_observer(f);
  const int ret = avcodec_send_frame(ctx.get(), f);
  av_frame_unref(f);
  if (ret < 0)
    return fail("send_frame failed");
  return write_packets("write_frame failed");
}

Status Writer::Impl::send_whole_frames() {
  while (av_audio_fifo_size(fifo.get()) >= frame_len)
    BV_TRY(send_from_fifo(frame_len));
  return {};
}

// Drains the encoder: the end-of-stream marker, then every packet it still
// holds. A refused marker, a receive error or a refused packet fails it.
Status Writer::Impl::drain() {
  const int sent =
      fault(WriterStep::Drain, &drains) ? AVERROR_EXTERNAL : avcodec_send_frame(ctx.get(), nullptr);
  if (sent < 0)
    return fail("send_frame (flush) failed: %s", av_err_text(sent).c_str());
  const AVRational stream_tb = fmt->streams[0]->time_base;
  for (;;) {
    const int ret = avcodec_receive_packet(ctx.get(), pkt.get());
    if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN))
      return {};
    if (ret < 0)
      return fail("receive_packet (flush): %s", av_err_text(ret).c_str());
    av_packet_rescale_ts(pkt.get(), ctx->time_base, stream_tb);
    pkt->stream_index = 0;
    const bool refused = fault(WriterStep::WritePacket, &packets) ||
                         av_interleaved_write_frame(fmt.get(), pkt.get()) < 0;
    av_packet_unref(pkt.get());
    if (refused)
      return fail("write_frame (flush) failed");
  }
}

Status Writer::Impl::write(const int16_t *samples, int64_t frames) {
  for (int64_t pos = 0; pos < frames; pos += kConvertChunk) {
    const int n = static_cast<int>(std::min<int64_t>(kConvertChunk, frames - pos));
    BV_TRY(convert(samples + pos * channels, n));
    BV_TRY(send_whole_frames());
  }
  return {};
}

Status Writer::Impl::close() {
  BV_TRY(flush_converter());
  BV_TRY(send_whole_frames());
  if (const int rest = av_audio_fifo_size(fifo.get()); rest > 0)
    BV_TRY(send_from_fifo(rest));
  BV_TRY(drain());
  free_encoding_state();
  if (av_write_trailer(fmt.get()) < 0)
    return fail("trailer failed");
  if (file_open) {
    file_open = false;
    if (avio_closep(&fmt->pb) < 0)
      return fail("cannot write output file %s", out_path.c_str());
  }
  written = file.path();
  return {};
}

Status Writer::Impl::commit() {
  if (!file.commit())
    return fail("cannot write output file %s", out_path.c_str());
  written = out_path;
  release();
  return {};
}

Writer::Writer() : impl_(std::make_unique<Impl>()) {}
Writer::~Writer() = default;

Status Writer::open(const char *out_path, int rate, int channels) {
  if (impl_->state != Impl::State::Closed)
    return fail("writer already opened");
  if (channels < 1 || channels > 8 || rate <= 0)
    return impl_->failed(fail("unsupported output settings: %d Hz, %d channels", rate, channels));
  return impl_->open(out_path, rate, channels);
}

Status Writer::write(const int16_t *samples, int64_t frames) {
  if (impl_->state == Impl::State::Failed)
    return impl_->failure;
  if (impl_->state != Impl::State::Open)
    return fail("writer not open for writing");
  if (frames < 0 || (frames > 0 && !samples))
    return impl_->failed(fail("invalid sample block"));
  if (Status s = impl_->write(samples, frames); !s.ok())
    return impl_->failed(s.error());
  return {};
}

Status Writer::close() {
  if (impl_->state == Impl::State::Failed)
    return impl_->failure;
  if (impl_->state != Impl::State::Open)
    return fail("writer not open for writing");
  if (Status s = impl_->close(); !s.ok())
    return impl_->failed(s.error());
  impl_->state = Impl::State::Written;
  return {};
}

const std::string &Writer::written_path() const { return impl_->written; }

Status Writer::commit() {
  if (impl_->state == Impl::State::Failed)
    return impl_->failure;
  if (impl_->state != Impl::State::Written)
    return fail("writer not closed");
  if (Status s = impl_->commit(); !s.ok())
    return impl_->failed(s.error());
  impl_->state = Impl::State::Done;
  return {};
}

Status Writer::finish() {
  BV_TRY(close());
  return commit();
}

int Writer::encoder_rate() const { return impl_->enc_rate; }

Status write_output(const int16_t *samples, int64_t frames, int rate, int channels,
                    const char *out_path) {
  Writer w;
  BV_TRY(w.open(out_path, rate, channels));
  BV_TRY(w.write(samples, frames));
  return w.finish();
}

} // namespace bv
