#include "media/sample_convert.h"

#include <cmath>
#include <limits>

namespace bv {

namespace {

// A value that is not a finite number, or that no float can hold (a double
// beyond 3.4e38, which would become an infinity), becomes 0: a damaged file
// must not poison a meter, a filter's state or an encoder.
inline float finish(double y) {
  return std::fabs(y) <= std::numeric_limits<float>::max() ? static_cast<float>(y) : 0.0f;
}

// Each source sample type and its value at full scale 1.0.
// `sample` is the same value as finish(value(x)), worked out in float where
// that is exact: an integer scaled by a power of two is rounded once either
// way, and is always finite.
struct U8 {
  using T = uint8_t;
  static double value(T x) { return (x - 128.0) / 128.0; }
  static float sample(T x) { return static_cast<float>(x - 128) * (1.0f / 128.0f); }
};
struct S16 {
  using T = int16_t;
  static double value(T x) { return x / 32768.0; }
  static float sample(T x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
};
struct S32 {
  using T = int32_t;
  static double value(T x) { return x / 2147483648.0; }
  static float sample(T x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }
};
struct Flt {
  using T = float;
  static double value(T x) { return static_cast<double>(x); }
  static float sample(T x) { return std::isfinite(x) ? x : 0.0f; }
};
struct Dbl {
  using T = double;
  static double value(T x) { return x; }
  static float sample(T x) { return finish(x); }
};

template <class Fmt, bool Planar> void convert(const AVFrame *f, int src_ch, float *dst, int ch) {
  using T = typename Fmt::T;
  const int n = f->nb_samples;
  auto at = [&](int i, int c) -> T {
    if constexpr (Planar)
      return reinterpret_cast<const T *>(f->extended_data[c])[i];
    else
      return reinterpret_cast<const T *>(f->extended_data[0])[static_cast<int64_t>(i) * src_ch + c];
  };
  if (ch == src_ch) {
    if constexpr (!Planar) {
      const T *src = reinterpret_cast<const T *>(f->extended_data[0]);
      const int64_t total = static_cast<int64_t>(n) * ch;
      for (int64_t j = 0; j < total; ++j)
        dst[j] = Fmt::sample(src[j]);
    } else {
      for (int c = 0; c < ch; ++c) {
        const T *src = reinterpret_cast<const T *>(f->extended_data[c]);
        for (int i = 0; i < n; ++i)
          dst[static_cast<int64_t>(i) * ch + c] = Fmt::sample(src[i]);
      }
    }
    return;
  }
  if (ch == 1) {
    for (int i = 0; i < n; ++i) {
      double sum = 0;
      for (int c = 0; c < src_ch; ++c)
        sum += Fmt::value(at(i, c));
      dst[i] = finish(sum / src_ch);
    }
    return;
  }
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < ch; ++k)
      dst[static_cast<int64_t>(i) * ch + k] = Fmt::sample(at(i, k < src_ch ? k : k % src_ch));
}

} // namespace

bool convertible_format(int format) {
  switch (format) {
  case AV_SAMPLE_FMT_U8:
  case AV_SAMPLE_FMT_S16:
  case AV_SAMPLE_FMT_S32:
  case AV_SAMPLE_FMT_FLT:
  case AV_SAMPLE_FMT_DBL:
  case AV_SAMPLE_FMT_S16P:
  case AV_SAMPLE_FMT_S32P:
  case AV_SAMPLE_FMT_FLTP:
  case AV_SAMPLE_FMT_DBLP: return true;
  default: return false;
  }
}

bool convert_frame(const AVFrame *f, int src_ch, float *dst, int ch) {
  if (src_ch < 1)
    src_ch = 1;
  switch (f->format) {
  case AV_SAMPLE_FMT_U8: convert<U8, false>(f, src_ch, dst, ch); return true;
  case AV_SAMPLE_FMT_S16: convert<S16, false>(f, src_ch, dst, ch); return true;
  case AV_SAMPLE_FMT_S32: convert<S32, false>(f, src_ch, dst, ch); return true;
  case AV_SAMPLE_FMT_FLT: convert<Flt, false>(f, src_ch, dst, ch); return true;
  case AV_SAMPLE_FMT_DBL: convert<Dbl, false>(f, src_ch, dst, ch); return true;
  case AV_SAMPLE_FMT_S16P: convert<S16, true>(f, src_ch, dst, ch); return true;
  case AV_SAMPLE_FMT_S32P: convert<S32, true>(f, src_ch, dst, ch); return true;
  case AV_SAMPLE_FMT_FLTP: convert<Flt, true>(f, src_ch, dst, ch); return true;
  case AV_SAMPLE_FMT_DBLP: convert<Dbl, true>(f, src_ch, dst, ch); return true;
  default: return false;
  }
}

} // namespace bv
