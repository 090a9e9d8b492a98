// Denoise stage: RNNoise at 48 kHz, mixed with the untouched signal.
//
// This file is compiled with -ffp-contract=off: the mix rounds each product
// before the sum, so that a result does not depend on whether the compiler
// fuses them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <rnnoise.h>

#include "api/error.h"
#include "enhance/rn_state.h"
#include "enhance/stages.h"
#include "graph/graph.h"

namespace bv {
namespace {

constexpr int kRnRate = 48000;
// The mix works on samples split to -1..1 (v / 32768) and joins them back
// by 32767. RNNoise expects the 16-bit range (it treats a frame whose band
// energies sum below 0.04 as silence and passes it through untouched), so
// its frames are scaled by 32768 on the way in and back on the way out; both
// factors are powers of two and exact.
constexpr float kToUnit = 1.0f / 32768.0f;
constexpr float kToRn = 32768.0f;

float split(int16_t v) { return static_cast<float>(v) * kToUnit; }

int16_t join(float x) {
  const float y = x * 32767.0f;
  if (y > 32767.0f)
    return 32767;
  if (std::isnan(y))
    return 0;
  if (y < -32768.0f)
    return -32768;
  return static_cast<int16_t>(y); // truncates toward zero
}

// Suppresses channel c of an interleaved block of len frames in place and
// mixes: each sample x becomes rn * s + x * rest, where rn is the
// suppressor's output for that very sample. The suppressor runs over the
// channel followed by zeros until its output has caught up with the last
// sample; output sample k of the suppressor belongs to input sample
// k - kRnLag. Each sample is split to -1..1 as it is read and joined as it
// is written; writes stay behind the frame being read, so the block can be
// its own output and no whole-channel float plane is needed.
void suppress_channel(DenoiseState *st, int16_t *block, int64_t len, int stride, int c, float s,
                      float rest) {
  float in[kRnFrame];
  float out[kRnFrame];
  for (int64_t k = 0; k - kRnLag < len; k += kRnFrame) {
    const int64_t have = std::clamp<int64_t>(len - k, 0, kRnFrame);
    for (int64_t j = 0; j < have; ++j)
      in[j] = split(block[(k + j) * stride + c]) * kToRn;
    std::fill(in + have, in + kRnFrame, 0.0f);
    rnnoise_process_frame(st, out, in);
    const int64_t o = k - kRnLag;
    if (o < 0)
      continue;
    const int64_t n = std::min<int64_t>(kRnFrame, len - o);
    for (int64_t j = 0; j < n; ++j) {
      int16_t &x = block[(o + j) * stride + c];
      const float wet = out[j] * kToUnit * s;
      const float dry = split(x) * rest;
      x = join(wet + dry);
    }
  }
}

} // namespace

int denoise_pcm(PcmBuffer *work, int sample_rate, int channels, int strength,
                AppliedList *applied) {
  if (!g_rn) {
    g_rn = rnnoise_create(nullptr);
    if (!g_rn) {
      set_err("rnnoise_create failed");
      return -1;
    }
    const int size = rnnoise_get_frame_size();
    if (size != kRnFrame) {
      set_err("unexpected rnnoise frame size %d", size);
      release_denoiser();
      return -1;
    }
  }
  const int64_t frames = work->frames;
  const int n = channels;
  const bool resample = sample_rate != kRnRate;

  // The 48 kHz block, interleaved: the input itself at 48 kHz (suppressed in
  // place: nothing can fail after that), otherwise the up-resampler's output.
  // At other rates the input is rebuilt in place as it comes back from
  // -1..1 (each non-zero sample one step nearer to zero) and released once
  // resampled, so that at most two whole blocks exist at a time.
  SampleBlock up;
  int64_t len = frames;
  if (resample) {
    int16_t *src = work->samples.get();
    for (int64_t i = 0; i < frames * n; ++i)
      src[i] = join(split(src[i]));
    int16_t *out = nullptr;
    int64_t out_frames = 0;
    if (run_filter("aresample=48000", src, frames, sample_rate, n, &out, &out_frames) != 0) {
      set_err("denoise up-resample graph failed");
      return -1;
    }
    up.reset(out);
    work->samples.reset();
    work->frames = 0;
    len = std::min<int64_t>(frames * kRnRate / sample_rate + 16, out_frames);
  }
  if (len <= 0) {
    set_err("denoise produced no samples");
    return -1;
  }

  // One channel after the other with the same state: each channel after the
  // first continues from the state the previous one left.
  const float s = static_cast<float>(strength) / 10.0f;
  const float rest = 1.0f - s;
  int16_t *b = resample ? up.get() : work->samples.get();
  for (int c = 0; c < n; ++c)
    suppress_channel(g_rn, b, len, n, c, s, rest);
  if (!resample) {
    if (applied)
      applied->add("denoise");
    return 0;
  }

  char desc[64];
  std::snprintf(desc, sizeof desc, "aresample=%d", sample_rate);
  int16_t *back = nullptr;
  int64_t back_frames = 0;
  if (run_filter(desc, up.get(), len, kRnRate, n, &back, &back_frames) != 0) {
    set_err("denoise back-resample graph failed");
    return -1;
  }
  SampleBlock result(back);
  up.reset();
  const int64_t out_frames = std::min<int64_t>(frames + 64, back_frames);
  if (out_frames <= 0) {
    set_err("no samples after back-resample");
    return -1;
  }
  work->samples = std::move(result);
  work->frames = out_frames;
  if (applied)
    applied->add("denoise");
  return 0;
}

} // namespace bv
