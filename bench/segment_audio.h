// What the segmented-encode benchmarks share: a deterministic programme of
// speech and music, decoding a file to interleaved float, the difference
// of two decodes in a window, and a file's loudness by ffmpeg's ebur128.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace bvseg {

// Decodes the audio of path to interleaved float at `rate` with
// `channels` (the file's own when 0); empty on failure.
inline std::vector<float> decode_float(const std::string &path, int rate = 0, int channels = 0) {
  std::vector<float> out;
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
    return out;
  avformat_find_stream_info(fmt, nullptr);
  const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (si < 0) {
    avformat_close_input(&fmt);
    return out;
  }
  const AVCodec *codec = avcodec_find_decoder(fmt->streams[si]->codecpar->codec_id);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, fmt->streams[si]->codecpar);
  avcodec_open2(ctx, codec, nullptr);
  if (rate == 0)
    rate = ctx->sample_rate;
  if (channels == 0)
    channels = ctx->ch_layout.nb_channels;
  AVChannelLayout out_layout{};
  av_channel_layout_default(&out_layout, channels);
  SwrContext *swr = nullptr;
  swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, rate, &ctx->ch_layout, ctx->sample_fmt,
                      ctx->sample_rate, 0, nullptr);
  swr_init(swr);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  auto take = [&](AVFrame *f) {
    const int cap = swr_get_out_samples(swr, f ? f->nb_samples : 0) + 64;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(cap) * channels);
    uint8_t *dst[1] = {reinterpret_cast<uint8_t *>(out.data() + at)};
    const int got =
        swr_convert(swr, dst, cap, f ? const_cast<const uint8_t **>(f->extended_data) : nullptr,
                    f ? f->nb_samples : 0);
    out.resize(at + static_cast<std::size_t>(std::max(got, 0)) * channels);
  };
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      take(frame);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == si && avcodec_send_packet(ctx, pkt) >= 0)
      receive();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  take(nullptr);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  swr_free(&swr);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return out;
}

// A deterministic stereo programme at 48 kHz: 20 s of speech (the alsa
// prompts, one after the other, panned and at changing levels) and 20 s of
// music (chords of harmonic tones whose notes change every half second,
// with a noise-burst beat every quarter second), in turn.
inline std::vector<float> make_programme(double seconds) {
  constexpr int kRate = 48000;
  const char *names[] = {"Front_Center", "Front_Left", "Front_Right", "Rear_Center",
                         "Rear_Left",    "Rear_Right", "Side_Left",   "Side_Right"};
  std::vector<float> speech;
  for (const char *n : names) {
    std::vector<float> s =
        decode_float(std::string("/usr/share/sounds/alsa/") + n + ".wav", kRate, 1);
    speech.insert(speech.end(), s.begin(), s.end());
    speech.insert(speech.end(), kRate / 3, 0.0f);
  }
  if (speech.empty())
    speech.assign(kRate, 0.0f);
  const int64_t frames = static_cast<int64_t>(seconds * kRate);
  std::vector<float> out(static_cast<std::size_t>(frames) * 2);
  uint32_t lcg = 12345;
  double env = 0;
  std::size_t sp = 0;
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const int64_t block = i / (20 * kRate);
    float l = 0, r = 0;
    if (block % 2 == 0) {
      const double gain = 0.5 + 0.4 * std::sin(0.37 * static_cast<double>(block));
      const float v = static_cast<float>(speech[sp] * gain);
      sp = (sp + 1) % speech.size();
      const double pan = 0.5 + 0.3 * std::sin(t * 0.2);
      l = static_cast<float>(v * (1.0 - pan) * 1.4);
      r = static_cast<float>(v * pan * 1.4);
    } else {
      const int64_t note = i / (kRate / 2);
      const double base = 110.0 * std::pow(2.0, static_cast<double>((note * 7) % 24) / 12.0);
      double a = 0, b = 0;
      for (int h = 1; h <= 6; ++h) {
        a += std::sin(2 * M_PI * base * h * t) / h;
        b += std::sin(2 * M_PI * base * 1.5 * h * t + 0.3 * h) / h;
      }
      if (i % (kRate / 4) == 0)
        env = 1.0;
      env *= 0.9995;
      lcg = lcg * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(lcg >> 8) / 8388608.0 - 1.0) * env;
      l = static_cast<float>(0.12 * a + 0.06 * b + 0.2 * noise);
      r = static_cast<float>(0.06 * a + 0.12 * b + 0.2 * noise);
    }
    out[static_cast<std::size_t>(i) * 2] = l;
    out[static_cast<std::size_t>(i) * 2 + 1] = r;
  }
  return out;
}

// The RMS of a - b over frames [from, to) of two interleaved signals of
// `channels` (frames past either's end count as silence).
inline double rms_diff(const std::vector<float> &a, const std::vector<float> &b, int channels,
                       int64_t from, int64_t to) {
  double sum = 0;
  int64_t n = 0;
  for (int64_t i = std::max<int64_t>(from, 0) * channels; i < to * channels; ++i, ++n) {
    const std::size_t k = static_cast<std::size_t>(i);
    const double x = k < a.size() ? a[k] : 0.0, y = k < b.size() ? b[k] : 0.0;
    sum += (x - y) * (x - y);
  }
  return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// Integrated loudness and true peak of a file as ffmpeg's ebur128 filter
// prints them; the tool is run without a shell, so no character of the
// path is taken as a command. -1000 when they cannot be read.
struct Ebur128 {
  double integrated = -1000, true_peak = -1000;
};

inline Ebur128 ebur128_of(const std::string &path) {
  Ebur128 l;
  int fds[2];
  if (pipe(fds) != 0)
    return l;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", path.c_str(), "-af",
           "ebur128=peak=true", "-f", "null", "-", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  if (pid > 0)
    waitpid(pid, nullptr, 0);
  const std::size_t summary = text.rfind("Summary:");
  if (summary == std::string::npos)
    return l;
  const std::size_t i = text.find("I:", summary), p = text.find("Peak:", summary);
  if (i != std::string::npos)
    std::sscanf(text.c_str() + i + 2, "%lf", &l.integrated);
  if (p != std::string::npos)
    std::sscanf(text.c_str() + p + 5, "%lf", &l.true_peak);
  return l;
}

inline double db(double x) { return 20.0 * std::log10(std::max(x, 1e-12)); }

} // namespace bvseg
