// The few places where the FFmpeg versions the library supports differ
// (bookworm's 5.1 and 8.x). Everything else uses the common API directly.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/samplefmt.h>
}

namespace bv {

// The sample formats an encoder accepts, terminated by AV_SAMPLE_FMT_NONE,
// or nullptr when it does not say.
inline const AVSampleFormat *encoder_sample_formats(const AVCodec *codec) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
  const void *list = nullptr;
  int n = 0;
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &list, &n) < 0)
    return nullptr;
  return static_cast<const AVSampleFormat *>(list);
#else
  return codec->sample_fmts;
#endif
}

// The sample rates an encoder accepts, terminated by 0, or nullptr when any.
inline const int *encoder_sample_rates(const AVCodec *codec) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
  const void *list = nullptr;
  int n = 0;
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_RATE, 0, &list, &n) < 0)
    return nullptr;
  return static_cast<const int *>(list);
#else
  return codec->supported_samplerates;
#endif
}

// The channel layouts an encoder accepts, terminated by a zeroed layout, or
// nullptr when any.
inline const AVChannelLayout *encoder_channel_layouts(const AVCodec *codec) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
  const void *list = nullptr;
  int n = 0;
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_CHANNEL_LAYOUT, 0, &list, &n) <
      0)
    return nullptr;
  return static_cast<const AVChannelLayout *>(list);
#else
  return codec->ch_layouts;
#endif
}

} // namespace bv
