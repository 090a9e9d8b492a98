#include "media/writer.h"

#include "media/hooks.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "media/ff_compat.h"
#include "media/ff_holders.h"
#include "media/metadata.h"
#include "media/output_file.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace bv {

PacketTap::~PacketTap() = default;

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

bool is(const char *encoder, const char *name) { return std::strcmp(encoder, name) == 0; }

// The bit rate of the lossy encoders: the stereo figure, scaled by the
// channel count above stereo so that a surround file is not coded with a
// stereo file's budget spread thin.
int64_t bit_rate_for(const char *encoder, int channels) {
  int64_t stereo = 192000;
  if (is(encoder, "libopus"))
    stereo = 96000;
  else if (is(encoder, "libvorbis"))
    stereo = 160000;
  return channels > 2 ? stereo * channels / 2 : stereo;
}

// The sample format the encoder is given: floats for the lossy encoders
// (bits 0), which all take them, so that nothing is clipped on the way in;
// 16-bit, 24-bit (in 32-bit words) or float samples for a lossless one.
// Packed before planar; otherwise the first format the encoder lists.
AVSampleFormat choose_sample_format(const AVCodec *codec, int bits) {
  const AVSampleFormat *list = encoder_sample_formats(codec);
  if (!list || *list == AV_SAMPLE_FMT_NONE)
    return bits == 0 || bits == 32 ? AV_SAMPLE_FMT_FLT
                                   : (bits == 24 ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S16);
  AVSampleFormat packed = AV_SAMPLE_FMT_S16;
  if (bits == 0 || bits == 32)
    packed = AV_SAMPLE_FMT_FLT;
  else if (bits == 24)
    packed = AV_SAMPLE_FMT_S32;
  for (AVSampleFormat want : {packed, av_get_planar_sample_fmt(packed)})
    for (const AVSampleFormat *f = list; *f != AV_SAMPLE_FMT_NONE; ++f)
      if (*f == want)
        return want;
  return list[0];
}

// Sets up an encoder context for rate and layout mask as the writer runs
// it. libvorbis at its bit rate refuses some pairs of rate and channel
// count (mono below 32 kHz, stereo below 16 kHz, rates above 48 kHz); the
// rate search below finds the nearest it takes.
void configure_encoder(AVCodecContext *ctx, const AVCodec *codec, const char *encoder, int rate,
                       uint64_t mask, int channels, int bitrate_kbps, int bits) {
  ctx->sample_rate = rate;
  av_channel_layout_uninit(&ctx->ch_layout);
  if (mask != 0)
    av_channel_layout_from_mask(&ctx->ch_layout, mask);
  else
    av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->bit_rate = encoder_bit_rate(encoder, rate, channels, bitrate_kbps);
  ctx->sample_fmt = choose_sample_format(codec, bits);
  // FLAC and ALAC take 24-bit samples in 32-bit words, told by this.
  if (bits == 24)
    ctx->bits_per_raw_sample = 24;
  ctx->time_base = AVRational{1, rate};
  // In its default mapping FFmpeg's libopus wrapper hands five and seven
  // channels to libopus in an order its own header does not state, so
  // they decode in the wrong places (the centre of 5.0 in the right
  // surround). Mapping family 1 takes them in Vorbis order as stated.
  if (is(encoder, "libopus") && (channels == 5 || channels == 7))
    av_opt_set_int(ctx->priv_data, "mapping_family", 1, 0);
}

// Whether the encoder opens at rate with the layout (a trial, closed again).
// 0 when the encoder opens at rate with the layout (a trial, closed again),
// else the error of its open.
int encoder_open_error(const AVCodec *codec, const char *encoder, int rate, uint64_t mask,
                       int channels, int bitrate_kbps, int bits) {
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx)
    return AVERROR(ENOMEM);
  configure_encoder(ctx.get(), codec, encoder, rate, mask, channels, bitrate_kbps, bits);
  const int ret = avcodec_open2(ctx.get(), codec, nullptr);
  return ret < 0 ? ret : 0;
}

bool encoder_opens(const AVCodec *codec, const char *encoder, int rate, uint64_t mask, int channels,
                   int bitrate_kbps, int bits) {
  return encoder_open_error(codec, encoder, rate, mask, channels, bitrate_kbps, bits) == 0;
}

// The rates tried for an encoder that does not list the rates it takes.
constexpr int kCommonRates[] = {8000,   11025,  12000,  16000,  22050,  24000,
                                32000,  44100,  48000,  64000,  88200,  96000,
                                176400, 192000, 352800, 384000, 705600, 768000};

// The rate the encoder runs at: the input's when the encoder takes it, else
// the nearest it takes, preferring the lowest rate above the input's (no
// bandwidth is lost) over the highest below it. Taken from the encoder's
// own list when it has one, else found by trying the common rates. 0 when
// none opens.
int choose_encoder_rate(const AVCodec *codec, const char *encoder, int rate, uint64_t mask,
                        int channels, int bitrate_kbps, int bits) {
  std::vector<int> rates;
  if (const int *list = encoder_sample_rates(codec)) {
    for (const int *r = list; *r != 0; ++r)
      rates.push_back(*r);
  } else {
    if (encoder_opens(codec, encoder, rate, mask, channels, bitrate_kbps, bits))
      return rate;
    rates.assign(std::begin(kCommonRates), std::end(kCommonRates));
  }
  const bool listed = encoder_sample_rates(codec) != nullptr;
  if (listed && std::find(rates.begin(), rates.end(), rate) != rates.end())
    return rate;
  // Above the input's, lowest first; then below, highest first.
  std::sort(rates.begin(), rates.end(), [rate](int a, int b) {
    if ((a > rate) != (b > rate))
      return a > rate;
    return a > rate ? a < b : a > b;
  });
  for (int r : rates)
    if (r != rate &&
        (listed || encoder_opens(codec, encoder, r, mask, channels, bitrate_kbps, bits)))
      return r;
  return 0;
}

// Layouts as AV_CH_* masks.
constexpr uint64_t kMono = AV_CH_LAYOUT_MONO, kStereo = AV_CH_LAYOUT_STEREO,
                   k21 = AV_CH_LAYOUT_2POINT1, kSurround = AV_CH_LAYOUT_SURROUND,
                   k40 = AV_CH_LAYOUT_4POINT0, kQuad = AV_CH_LAYOUT_QUAD,
                   k50 = AV_CH_LAYOUT_5POINT0_BACK, k51 = AV_CH_LAYOUT_5POINT1_BACK,
                   k61 = AV_CH_LAYOUT_6POINT1, k71 = AV_CH_LAYOUT_7POINT1;

// The layouts a format states, for the formats that state only some (0
// ends a list). Vorbis and Opus (Vorbis channel order) have one layout per
// count and label any other input with it; AAC in MP4 decodes other
// layouts as unknown positions. WAV (WAVEFORMATEXTENSIBLE) and FLAC (its
// own channel assignments, or the channel-mask comment the muxer writes)
// state every layout. MP3 takes what its encoder lists.
constexpr uint64_t kVorbisLayouts[] = {kMono, kStereo, kSurround, kQuad, k50, k51, k61, k71, 0};
constexpr uint64_t kAacLayouts[] = {kMono, kStereo, k21, kSurround, k40, kQuad, k50, k51, k71, 0};

// FFmpeg's default layout for a channel count, as a mask.
uint64_t default_mask(int channels) {
  AVChannelLayout d{};
  av_channel_layout_default(&d, channels);
  const uint64_t m = d.order == AV_CHANNEL_ORDER_NATIVE ? d.u.mask : 0;
  av_channel_layout_uninit(&d);
  return m;
}

// The layout the encoder is given for the input's layout (mask, 0 when the
// input states none). A layout the format states is kept. An input without
// one is labelled with the format's layout for the count, its samples as
// they are; an input with a layout the format cannot state is remixed to
// the format's layout for the count. A count the format has no layout for
// is written with the input's layout or the default (decoders then see
// unknown positions), except where the encoder lists the layouts it takes:
// there it is refused (0).
uint64_t choose_encoder_layout(const AVCodec *codec, const char *encoder, uint64_t mask,
                               int channels, int *max_channels) {
  *max_channels = 8;
  std::vector<uint64_t> allowed;
  bool listed = false;
  if (is(encoder, "libvorbis") || is(encoder, "libopus")) {
    allowed.assign(std::begin(kVorbisLayouts), std::end(kVorbisLayouts) - 1);
  } else if (is(encoder, "aac")) {
    allowed.assign(std::begin(kAacLayouts), std::end(kAacLayouts) - 1);
  } else if (const AVChannelLayout *list = encoder_channel_layouts(codec)) {
    listed = true;
    *max_channels = 0;
    for (const AVChannelLayout *l = list; l->nb_channels != 0; ++l) {
      *max_channels = std::max(*max_channels, l->nb_channels);
      if (l->order == AV_CHANNEL_ORDER_NATIVE)
        allowed.push_back(l->u.mask);
    }
  } else {
    return mask != 0 ? mask : default_mask(channels);
  }
  if (mask != 0 && std::find(allowed.begin(), allowed.end(), mask) != allowed.end())
    return mask;
  for (uint64_t m : allowed)
    if (__builtin_popcountll(m) == channels)
      return m;
  if (listed)
    return 0;
  return mask != 0 ? mask : default_mask(channels);
}

// What an output file is written with, worked out before anything is
// opened.
struct EncoderSetup {
  const OutputRow *row = nullptr;
  const char *encoder = nullptr; // the row's, or the one chosen
  OutputChoices choices;
  const AVOutputFormat *ofmt = nullptr;
  const AVCodec *codec = nullptr;
  int rate = 0;          // the encoder's
  uint64_t in_mask = 0;  // the samples' layout as the converter sees it
  uint64_t enc_mask = 0; // the encoder's
  int bits = 0;          // the samples written: 16, 24 or 32 (float); 0 for a lossy codec
  bool dither = false;   // a reduction to 16 bits, with triangular dither
  // The choices written otherwise than asked (OutputPlan::warnings).
  std::vector<std::string> warnings;
};

const OutputRow *row_for(const char *out_path) {
  const char *dot = std::strrchr(out_path, '.');
  const char *ext = dot ? dot + 1 : "";
  for (const OutputRow &r : kOutputRows)
    if (std::strcmp(ext, r.ext) == 0)
      return &r;
  return nullptr;
}

// The codecs that may be chosen, their encoders, and the formats whose
// container holds them.
struct CodecChoice {
  const char *name;
  const char *encoder;
  const char *formats; // space-separated, each between spaces
  bool lossless;
};
constexpr CodecChoice kCodecChoices[] = {
    {"aac", "aac", " m4a mp4 ", false},           {"alac", "alac", " m4a mp4 ", true},
    {"libmp3lame", "libmp3lame", " mp3 ", false}, {"flac", "flac", " flac ogg ", true},
    {"pcm", "pcm_s16le", " wav ", true},          {"libopus", "libopus", " opus ogg ", false},
    {"libvorbis", "libvorbis", " ogg ", false},
};

// The depth a lossless output is written at: the one asked for, else the
// source's (16-bit sources at 16; deeper integer ones at 24; float ones as
// float in wav and at 24 bits elsewhere). WAV's encoder follows the depth.
Status choose_bits(EncoderSetup *e, bool lossless) {
  const OutputChoices &c = e->choices;
  if (!lossless) {
    e->bits = 0;
    return {};
  }
  const bool wav = is(e->encoder, "pcm_s16le");
  if (c.bit_depth == 32 && !wav)
    return fail(ErrorKind::Unsupported, "bit_depth 32 (float) is written in wav only, not in %s",
                e->row->ext);
  int bits = c.bit_depth;
  if (bits == 0)
    bits = c.source_float && wav ? 32 : (c.source_bits > 16 || c.source_float ? 24 : 16);
  e->bits = bits;
  e->dither = bits == 16 && c.dither && (c.source_bits > 16 || c.source_float);
  if (wav)
    e->encoder = bits == 32 ? "pcm_f32le" : (bits == 24 ? "pcm_s24le" : "pcm_s16le");
  return {};
}

// The bit rate asked for, as the message of an encoder that will not open
// names it (the likeliest cause): " at N kb/s", or "" when none was.
std::string asked_bitrate(const OutputChoices &c) {
  return c.bitrate_kbps > 0 ? " at " + std::to_string(c.bitrate_kbps) + " kb/s" : std::string();
}

// The bit rates of MPEG audio layer III at a rate, in kb/s, rising: MPEG-1
// from 32 kHz, MPEG-2 from 16 kHz, MPEG-2.5 below.
std::vector<int> mp3_bit_rates(int rate) {
  if (rate >= 32000)
    return {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  if (rate >= 16000)
    return {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  return {8, 16, 24, 32, 40, 48, 56, 64};
}

// The bit rate libmp3lame codes at when asked for kbps: the nearest of the
// layer's at the rate, the lower of two as near.
int mp3_bit_rate(int kbps, int rate) {
  int best = 0;
  for (int b : mp3_bit_rates(rate))
    if (best == 0 || std::abs(b - kbps) < std::abs(best - kbps))
      best = b;
  return best;
}

// A bit rate in b/s as kb/s: "264.6", "48".
std::string kbps_text(int64_t bps) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(bps) / 1000.0);
  std::string out = text;
  while (out.back() == '0')
    out.pop_back();
  if (out.back() == '.')
    out.pop_back();
  return out;
}

std::string channels_text(int channels) {
  return std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

// The bit rate asked for as the encoder changes it: libmp3lame codes at
// the nearest of its layer's bit rates, and AAC at most 6144 bits per
// channel in a frame of 1024 samples. "" when it is coded as asked.
std::string bit_rate_change(const EncoderSetup &e, int channels) {
  const int kbps = e.choices.bitrate_kbps;
  if (kbps <= 0)
    return {};
  const std::string asked = "\"bitrate_kbps\" " + std::to_string(kbps);
  const std::string at = " at " + std::to_string(e.rate) + " Hz";
  if (is(e.encoder, "libmp3lame")) {
    const int used = mp3_bit_rate(kbps, e.rate);
    if (used == kbps)
      return {};
    const std::vector<int> all = mp3_bit_rates(e.rate);
    std::string why = " is not one of libmp3lame's bit rates" + at;
    if (kbps > all.back())
      why = " is above libmp3lame's " + std::to_string(all.back()) + " kb/s" + at;
    else if (kbps < all.front())
      why = " is below libmp3lame's " + std::to_string(all.front()) + " kb/s" + at;
    return asked + why + ": " + std::to_string(used) + " kb/s used";
  }
  const int64_t used = encoder_bit_rate(e.encoder, e.rate, channels, kbps);
  if (is(e.encoder, "aac") && used < int64_t{1000} * kbps)
    return asked + " is above aac's " + kbps_text(used) + " kb/s" + at + " with " +
           channels_text(channels) + ": " + kbps_text(used) + " kb/s used";
  return {};
}

// Notes in e->warnings what is written otherwise than asked: a bit depth a
// lossy format has no use for, a bit rate a lossless one has none for, a
// bit rate the encoder changes, and a rate the encoder does not take
// (asked for, or the one of the input where the bit rate asked for cannot
// be coded at it).
void note_changes(EncoderSetup *e, const OutputChoices &asked, bool lossless, int rate,
                  int channels) {
  const std::string format =
      std::string(e->row->ext) + (asked.codec.empty() ? "" : " with " + asked.codec);
  if (asked.bit_depth != 0 && !lossless)
    e->warnings.push_back("\"bit_depth\" " + std::to_string(asked.bit_depth) +
                          " sets the samples of a lossless format, and " + format +
                          " is lossy: ignored");
  if (asked.bitrate_kbps > 0 && lossless)
    e->warnings.push_back("\"bitrate_kbps\" " + std::to_string(asked.bitrate_kbps) +
                          " sets the bit rate of a lossy format, and " + format +
                          " is lossless: ignored");
  if (std::string change = bit_rate_change(*e, channels); !change.empty())
    e->warnings.push_back(std::move(change));
  const std::string used = ": " + std::to_string(e->rate) + " Hz used";
  if (asked.sample_rate > 0 && e->rate != asked.sample_rate) {
    // An encoder without a list of rates was tried at them, with the bit
    // rate and channels it runs with.
    std::string with;
    if (!encoder_sample_rates(e->codec))
      with = " with " + channels_text(channels) + " at " +
             kbps_text(encoder_bit_rate(e->encoder, asked.sample_rate, channels,
                                        e->choices.bitrate_kbps)) +
             " kb/s";
    e->warnings.push_back("\"sample_rate\" " + std::to_string(asked.sample_rate) +
                          " is not a rate " + e->encoder + " takes" + with + used);
  } else if (asked.sample_rate == 0 && e->choices.bitrate_kbps > 0 && e->rate != rate &&
             choose_encoder_rate(e->codec, e->encoder, rate, e->enc_mask, channels, 0, e->bits) !=
                 e->rate) {
    // The rate moved because of the bit rate: at the format's own bit rate
    // the encoder would have run at another.
    e->warnings.push_back("\"bitrate_kbps\" " + std::to_string(e->choices.bitrate_kbps) +
                          " is not a bit rate " + e->encoder + " codes at " + std::to_string(rate) +
                          " Hz with " + channels_text(channels) + used);
  }
}

Result<EncoderSetup> setup_for(const char *path, int rate, int channels, uint64_t mask,
                               const OutputChoices &choices) {
  if (channels < 1 || channels > 8 || rate <= 0)
    return fail(ErrorKind::Unsupported, "unsupported output settings: %d Hz, %d channels", rate,
                channels);
  EncoderSetup e;
  e.row = row_for(path);
  if (!e.row) {
    const char *dot = std::strrchr(path, '.');
    return fail(ErrorKind::Unsupported,
                "unsupported output extension .%s (use wav/m4a/mp3/ogg/opus/flac)",
                dot ? dot + 1 : "");
  }
  e.ofmt = av_guess_format(e.row->muxer, nullptr, nullptr);
  if (!e.ofmt)
    return fail(ErrorKind::Unsupported, "unknown container %s", e.row->muxer);
  e.encoder = e.row->encoder;
  e.choices = choices;
  bool lossless = is(e.encoder, "pcm_s16le") || is(e.encoder, "flac");
  if (!choices.codec.empty()) {
    const CodecChoice *c = nullptr;
    for (const CodecChoice &k : kCodecChoices)
      if (choices.codec == k.name)
        c = &k;
    if (!c) {
      // Shown whole: a NUL byte inside must not cut it to a known name.
      std::string name;
      for (char ch : choices.codec)
        name += ch == '\0' ? std::string("\\0") : std::string(1, ch);
      return fail(ErrorKind::Unsupported,
                  "unknown codec %s (aac, alac, libmp3lame, flac, pcm, libopus, libvorbis)",
                  name.c_str());
    }
    if (!std::strstr(c->formats, (std::string(" ") + e.row->ext + " ").c_str()))
      return fail(ErrorKind::Unsupported, "codec %s cannot be written in %s (it goes in %s)",
                  c->name, e.row->ext,
                  std::string(c->formats + 1, std::strlen(c->formats) - 2).c_str());
    e.encoder = c->encoder;
    lossless = c->lossless;
    if (c->lossless)
      e.choices.bitrate_kbps = 0;
  }
  BV_TRY(choose_bits(&e, lossless));
  e.codec = avcodec_find_encoder_by_name(e.encoder);
  if (!e.codec)
    return fail(ErrorKind::Unsupported, "encoder %s not available in this ffmpeg build", e.encoder);

  // A mask that does not name one position per channel says nothing.
  if (mask != 0 && __builtin_popcountll(mask) != channels)
    mask = 0;
  int max_channels = 8;
  e.enc_mask = choose_encoder_layout(e.codec, e.encoder, mask, channels, &max_channels);
  if (e.enc_mask == 0 && max_channels < channels)
    return fail(ErrorKind::Unsupported, "%s output holds at most %d channel%s, not %d", e.row->ext,
                max_channels, max_channels == 1 ? "" : "s", channels);
  e.in_mask = mask != 0 ? mask : e.enc_mask;
  const int wanted = choices.sample_rate > 0 ? choices.sample_rate : rate;
  e.rate = choose_encoder_rate(e.codec, e.encoder, wanted, e.enc_mask, channels,
                               e.choices.bitrate_kbps, e.bits);
  if (e.rate == 0)
    return fail(ErrorKind::Io, "cannot open encoder %s at %d Hz with %d channel%s%s", e.encoder,
                wanted, channels, channels == 1 ? "" : "s", asked_bitrate(e.choices).c_str());
  // An encoder with a list of rates was not tried at the one chosen: one
  // that refuses the bit rate asked for (libopus above 256 kb/s a channel)
  // fails the plan with the message of the open, before any audio is made.
  if (e.choices.bitrate_kbps > 0 && encoder_sample_rates(e.codec))
    if (const int err = encoder_open_error(e.codec, e.encoder, e.rate, e.enc_mask, channels,
                                           e.choices.bitrate_kbps, e.bits);
        err < 0)
      return fail(ErrorKind::Io, "cannot open encoder %s at %d Hz with %d channel%s%s: %s",
                  e.encoder, e.rate, channels, channels == 1 ? "" : "s",
                  asked_bitrate(e.choices).c_str(), av_err_text(err).c_str());
  note_changes(&e, choices, lossless, rate, channels);
  return e;
}

// Input sample frames converted per call of the resampler, which bounds the
// conversion space whatever size of block is written.
constexpr int kConvertChunk = 4096;

// The largest magnitude a lossy encoder is given (+48 dBFS). Far above full
// scale they fail in their own ways: libopus codes silence from about +66
// dBFS, libmp3lame ends the process on a failed assertion and FFmpeg's aac
// encoder all but stops from about +160 dBFS. Overs of real recordings stay
// well under it and pass unchanged.
constexpr float kLossyLimit = 256.0f;

// Float samples as an encoder is given them: a value that is not a number
// becomes 0, one beyond the limit the limit of its sign.
void bound_floats(AVFrame *f, int channels, float limit) {
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
  const int planes = planar ? channels : 1;
  const int64_t per_plane = static_cast<int64_t>(f->nb_samples) * (planar ? 1 : channels);
  for (int p = 0; p < planes; ++p) {
    float *s = reinterpret_cast<float *>(f->extended_data[p]);
    for (int64_t i = 0; i < per_plane; ++i) {
      if (!std::isfinite(s[i]))
        s[i] = 0.0f;
      else if (s[i] > limit)
        s[i] = limit;
      else if (s[i] < -limit)
        s[i] = -limit;
    }
  }
}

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
  int links_broken = 0; // of the file commit() replaced
  int rate = 0;
  int channels = 0;
  int enc_rate = 0;
  uint64_t enc_mask = 0;
  int frame_len = 0;
  int64_t pts = 0; // sample frames sent to the encoder
  // Where the encoder takes integer samples, the values beyond which the
  // conversion clips (clip_high 0: it takes floats), and the samples that
  // were clipped.
  float clip_high = 0;
  float clip_low = 0;
  int64_t clipped = 0;
  // Where the encoder takes floats, the largest magnitude it is given
  // (bound_floats); 0 where it takes integers.
  float float_limit = 0;
  int64_t packets = 0; // packets handed to the muxer (for the fault hook)
  int64_t buffers = 0; // frame buffers asked for (for the fault hook)
  int64_t drains = 0;  // drains started (for the fault hook)
  PacketTap *tap = nullptr;
  EncodedStream stream_info;
  // A test's hooks in force when the writer was opened: the encoding may
  // run on another thread.
  MediaHooks hooks;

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

  Status open(const char *path, int in_rate, int in_channels, const WriteExtras &extras);
  // The steps of open(), in order.
  Status open_encoder(const EncoderSetup &e, AVStream *stream);
  Status open_file(const char *path, const WriteExtras &extras, AVStream *stream);
  Status open_converter(const EncoderSetup &e);
  Status write(const float *samples, int64_t frames);
  Status close();
  Status commit();

  Status convert(const float *src, int n);
  void count_clipped(const float *src, int n);
  Status flush_converter();
  Status ensure_conversion_space(int frames);
  Status send_whole_frames();
  Status send_from_fifo(int n);
  Status write_packets(const char *message);
  Status drain();
  bool hand_over(AVPacket *p);
};

namespace {

bool fault(const MediaHooks &hooks, WriterStep step, int64_t *index) {
  const int64_t i = (*index)++;
  return hooks.writer_fault && hooks.writer_fault(step, i);
}

} // namespace

Status Writer::Impl::open(const char *path, int in_rate, int in_channels,
                          const WriteExtras &extras) {
  Result<EncoderSetup> planned =
      setup_for(path, in_rate, in_channels, extras.channel_mask, extras.choices);
  if (!planned.ok())
    return failed(planned.error());
  const EncoderSetup &e = *planned;
  hooks = current_hooks();
  row = e.row;
  out_path = path;
  rate = in_rate;
  channels = in_channels;

  AVFormatContext *raw_fmt = nullptr;
  if (avformat_alloc_output_context2(&raw_fmt, e.ofmt, nullptr, path) < 0 || !raw_fmt) {
    avformat_free_context(raw_fmt);
    return failed(fail("cannot alloc output context for %s", path));
  }
  fmt.reset(raw_fmt);
  AVStream *stream = avformat_new_stream(fmt.get(), nullptr);
  if (!stream)
    return failed(oom_error());
  if (Status st = open_encoder(e, stream); !st.ok())
    return failed(st.error());
  if (Status st = open_file(path, extras, stream); !st.ok())
    return failed(st.error());
  if (Status st = open_converter(e); !st.ok())
    return failed(st.error());

  stream_info.format = row->ext;
  stream_info.codecpar = stream->codecpar;
  stream_info.time_base = stream->time_base;
  stream_info.initial_padding = ctx->initial_padding;
  stream_info.sample_rate = enc_rate;
  stream_info.channels = channels;
  stream_info.channel_mask = enc_mask;

  fifo.reset(av_audio_fifo_alloc(ctx->sample_fmt, channels, frame_len));
  frame.reset(av_frame_alloc());
  pkt.reset(av_packet_alloc());
  if (!fifo || !frame || !pkt)
    return failed(oom_error());
  state = State::Open;
  return {};
}

// The encoder, at the rate and layout planned for it, in the sample format
// chosen for it.
Status Writer::Impl::open_encoder(const EncoderSetup &e, AVStream *stream) {
  ctx.reset(avcodec_alloc_context3(e.codec));
  if (!ctx)
    return oom_error();
  enc_rate = e.rate;
  enc_mask = e.enc_mask;
  configure_encoder(ctx.get(), e.codec, e.encoder, enc_rate, e.enc_mask, channels,
                    e.choices.bitrate_kbps, e.bits);
  stream->time_base = AVRational{1, enc_rate};
  if (const int ret = avcodec_open2(ctx.get(), e.codec, nullptr); ret < 0)
    return fail(ErrorKind::Io, "cannot open encoder %s at %d Hz with %d channel%s%s: %s", e.encoder,
                enc_rate, channels, channels == 1 ? "" : "s", asked_bitrate(e.choices).c_str(),
                av_err_text(ret).c_str());
  (void)avcodec_parameters_from_context(stream->codecpar, ctx.get());
  frame_len = ctx->frame_size != 0 ? ctx->frame_size : 1024;
  return {};
}

// The temporary beside the target and the header, with the tags, chapters
// and picture of the source where the container holds them.
Status Writer::Impl::open_file(const char *path, const WriteExtras &extras, AVStream *stream) {
  MetadataCopy extra_streams;
  if (extras.metadata_from)
    extra_streams = copy_metadata(fmt.get(), stream, extras.metadata_from, extras.move_frame,
                                  extras.timeline_rate);
  if (!(fmt->oformat->flags & AVFMT_NOFILE)) {
    BV_TRY(file.prepare(path));
    if (const int err = avio_open(&fmt->pb, file.url(), AVIO_FLAG_WRITE); err < 0)
      return fail(ErrorKind::Io, "cannot open output file %s: %s", path, av_err_text(err).c_str());
    file_open = true;
  }
  if (avformat_write_header(fmt.get(), nullptr) < 0)
    return fail("write_header failed for %s", path);
  return write_metadata_packets(fmt.get(), &extra_streams);
}

// A converter to the encoder's sample format, rate and layout: the input's
// layout (or, when it states none, the encoder's, so the samples stay as
// they are) remixed to the encoder's when the format cannot state it.
Status Writer::Impl::open_converter(const EncoderSetup &e) {
  clip_high = 0;
  float_limit = 0;
  switch (av_get_packed_sample_fmt(ctx->sample_fmt)) {
  case AV_SAMPLE_FMT_S16:
    // A value rounds to 32768 from half a step below it.
    clip_high = 32767.5f / 32768.0f;
    clip_low = -32768.5f / 32768.0f;
    break;
  case AV_SAMPLE_FMT_S32:
    clip_high = 1.0f;
    clip_low = -1.0f;
    break;
  case AV_SAMPLE_FMT_FLT: float_limit = e.bits == 0 ? kLossyLimit : FLT_MAX; break;
  default: break;
  }
  if (ctx->sample_fmt == AV_SAMPLE_FMT_FLT && enc_rate == rate && e.in_mask == e.enc_mask)
    return {};
  AVChannelLayout in_layout{};
  av_channel_layout_from_mask(&in_layout, e.in_mask);
  SwrContext *raw = nullptr;
  if (swr_alloc_set_opts2(&raw, &ctx->ch_layout, ctx->sample_fmt, enc_rate, &in_layout,
                          AV_SAMPLE_FMT_FLT, rate, 0, nullptr) < 0 ||
      !raw) {
    swr_free(&raw);
    return oom_error();
  }
  // A rate asked for is reached with a longer, sharper filter than the
  // default conversion.
  if (e.choices.sample_rate > 0 && enc_rate != rate) {
    av_opt_set_int(raw, "filter_size", 64, 0);
    av_opt_set_int(raw, "phase_shift", 12, 0);
    av_opt_set_double(raw, "cutoff", 0.97, 0);
  }
  if (e.dither)
    av_opt_set_int(raw, "dither_method", SWR_DITHER_TRIANGULAR, 0);
  swr.reset(raw);
  if (swr_init(swr.get()) < 0)
    return fail("swr_init failed");
  return {};
}

Status Writer::Impl::ensure_conversion_space(int frames) {
  if (frames <= conv_cap)
    return {};
  free_conversion();
  if (av_samples_alloc(conv, nullptr, channels, frames, ctx->sample_fmt, 0) < 0)
    return oom_error();
  conv_cap = frames;
  return {};
}

// Puts n input sample frames, converted, into the FIFO.
Status Writer::Impl::convert(const float *src, int n) {
  if (!swr) {
    void *in[1] = {const_cast<float *>(src)};
    if (av_audio_fifo_write(fifo.get(), in, n) < n)
      return oom_error();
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
    return oom_error();
  return {};
}

void Writer::Impl::count_clipped(const float *src, int n) {
  int64_t count = 0;
  const int64_t total = static_cast<int64_t>(n) * channels;
  for (int64_t i = 0; i < total; ++i)
    count += (src[i] >= clip_high) | (src[i] < clip_low);
  clipped += count;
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
      return oom_error();
  }
}

// Writes one packet of the encoder (in its time base) into the stream,
// showing it to the tap first; false when the muxer refuses it.
bool Writer::Impl::hand_over(AVPacket *p) {
  av_packet_rescale_ts(p, ctx->time_base, fmt->streams[0]->time_base);
  p->stream_index = 0;
  if (tap)
    tap->packet(p);
  const bool refused = fault(hooks, WriterStep::WritePacket, &packets) ||
                       av_interleaved_write_frame(fmt.get(), p) < 0;
  av_packet_unref(p);
  return !refused;
}

// Receives every packet the encoder has ready and writes it. Any non-zero
// result of the receive ends the receiving.
Status Writer::Impl::write_packets(const char *message) {
  while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0)
    if (!hand_over(pkt.get()))
      return fail("%s", message);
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
      fault(hooks, WriterStep::FrameBuffer, &buffers) || av_frame_get_buffer(f, 0) < 0) {
    av_frame_unref(f);
    return oom_error();
  }
  if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void **>(f->extended_data), n) < n) {
    av_frame_unref(f);
    return oom_error();
  }
  pts += n;
  if (float_limit > 0)
    bound_floats(f, channels, float_limit);
  if (hooks.writer_frame_observer)
    hooks.writer_frame_observer(f);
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
  const int sent = fault(hooks, WriterStep::Drain, &drains)
                       ? AVERROR_EXTERNAL
                       : avcodec_send_frame(ctx.get(), nullptr);
  if (sent < 0)
    return fail("send_frame (flush) failed: %s", av_err_text(sent).c_str());
  for (;;) {
    const int ret = avcodec_receive_packet(ctx.get(), pkt.get());
    if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN)) {
      if (tap)
        tap->end();
      return {};
    }
    if (ret < 0)
      return fail("receive_packet (flush): %s", av_err_text(ret).c_str());
    if (!hand_over(pkt.get()))
      return fail("write_frame (flush) failed");
  }
}

Status Writer::Impl::write(const float *samples, int64_t frames) {
  for (int64_t pos = 0; pos < frames; pos += kConvertChunk) {
    const int n = static_cast<int>(std::min<int64_t>(kConvertChunk, frames - pos));
    if (clip_high > 0)
      count_clipped(samples + pos * channels, n);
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
      return fail(ErrorKind::Io, "cannot write output file %s", out_path.c_str());
  }
  written = file.path();
  return {};
}

Status Writer::Impl::commit() {
  if (!file.commit()) {
    const int err = errno; // the rename's
    return fail(ErrorKind::Io, "cannot write output file %s: %s", out_path.c_str(),
                std::strerror(err));
  }
  links_broken = file.links_broken();
  written = out_path;
  release();
  return {};
}

Writer::Writer() : impl_(std::make_unique<Impl>()) {}
Writer::~Writer() = default;

Status Writer::open(const char *out_path, int rate, int channels, const WriteExtras &extras) {
  if (impl_->state != Impl::State::Closed)
    return fail("writer already opened");
  return impl_->open(out_path, rate, channels, extras);
}

uint64_t Writer::channel_mask() const { return impl_->enc_mask; }

int64_t Writer::clipped_samples() const { return impl_->clipped; }

const EncodedStream *Writer::encoded_stream() const {
  const Impl::State st = impl_->state;
  return st == Impl::State::Open || st == Impl::State::Written ? &impl_->stream_info : nullptr;
}

void Writer::set_packet_tap(PacketTap *tap) { impl_->tap = tap; }

int64_t encoder_bit_rate(const char *encoder, int rate, int channels, int bitrate_kbps) {
  const int64_t b =
      bitrate_kbps > 0 ? int64_t{1000} * bitrate_kbps : bit_rate_for(encoder, channels);
  // AAC codes at most 6144 bits per channel in a frame of 1024: at low
  // rates the budget is what the encoder would clamp it to anyway.
  return is(encoder, "aac") ? std::min<int64_t>(b, int64_t{6} * rate * channels) : b;
}

OutputChoices output_choices(const EnhanceOptions &opts, int source_bits, bool source_float) {
  OutputChoices c;
  c.codec = opts.codec;
  c.bitrate_kbps = opts.bitrate_kbps;
  c.sample_rate = opts.sample_rate;
  c.bit_depth = opts.bit_depth;
  c.dither = opts.dither;
  c.source_bits = source_bits;
  c.source_float = source_float;
  return c;
}

Result<OutputPlan> plan_output(const char *path, int rate, int channels, uint64_t mask,
                               const OutputChoices &choices) {
  Result<EncoderSetup> e = setup_for(path, rate, channels, mask, choices);
  if (!e.ok())
    return e.error();
  OutputPlan plan;
  plan.encoder_rate = e->rate;
  plan.channel_mask = e->enc_mask;
  plan.remixed = e->in_mask != e->enc_mask;
  plan.warnings = std::move(e->warnings);
  return plan;
}

Status Writer::write(const float *samples, int64_t frames) {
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

int Writer::links_broken() const { return impl_->links_broken; }

int Writer::links_to_break() const { return impl_->file.links_to_break(); }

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

bool Writer::writes_directly() const { return impl_->file.direct(); }

int Writer::encoder_rate() const { return impl_->enc_rate; }

Status write_output(const float *samples, int64_t frames, int rate, int channels,
                    const char *out_path) {
  Writer w;
  BV_TRY(w.open(out_path, rate, channels));
  BV_TRY(w.write(samples, frames));
  return w.finish();
}

} // namespace bv
