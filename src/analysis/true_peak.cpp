#include "analysis/true_peak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "graph/graph.h"

namespace bv {

namespace {

// The rate the filter resamples to, and the most it takes back from the
// resampler per step (what stays inside is never read, as in the filter).
constexpr int kPeakRate = 192000;
constexpr int kMostOut = 19200;

} // namespace

Status TruePeak::start(int sample_rate, int channels) {
  channels_ = channels;
  step_ = sample_rate / 10 > 1 ? sample_rate / 10 : 1;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  SwrContext *raw = nullptr;
  const int err = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_DBL, kPeakRate, &layout,
                                      AV_SAMPLE_FMT_DBL, sample_rate, 0, nullptr);
  av_channel_layout_uninit(&layout);
  if (err < 0 || !raw || swr_init(raw) < 0) {
    swr_free(&raw);
    return fail("cannot set up the true peak resampler");
  }
  swr_.reset(raw);
  staged_.assign(static_cast<std::size_t>(step_) * channels, 0.0);
  out_.assign(static_cast<std::size_t>(kMostOut) * channels, 0.0);
  peaks_.assign(static_cast<std::size_t>(channels), 0.0);
  return {};
}

Status TruePeak::push(const float *samples, int64_t frames) {
  frames_ += frames;
  while (frames > 0) {
    const int take = static_cast<int>(std::min<int64_t>(step_ - staged_frames_, frames));
    double *to = staged_.data() + static_cast<std::size_t>(staged_frames_) * channels_;
    for (int64_t i = 0, n = static_cast<int64_t>(take) * channels_; i < n; ++i)
      to[i] = samples[i];
    staged_frames_ += take;
    samples += static_cast<int64_t>(take) * channels_;
    frames -= take;
    if (staged_frames_ == step_)
      BV_TRY(convert(step_));
  }
  return {};
}

Status TruePeak::convert(int frames) {
  const uint8_t *in = reinterpret_cast<const uint8_t *>(staged_.data());
  uint8_t *out = reinterpret_cast<uint8_t *>(out_.data());
  const int got = swr_convert(swr_.get(), &out, kMostOut, &in, frames);
  staged_frames_ = 0;
  if (got < 0)
    return fail("true peak resampling failed");
  // Folded as the filter folds them: a sample that is not a number is kept
  // until the next one replaces it.
  const double *y = out_.data();
  for (int i = 0; i < got; ++i)
    for (int c = 0; c < channels_; ++c, ++y) {
      const double a = std::fabs(*y);
      double &p = peaks_[static_cast<std::size_t>(c)];
      p = p > a ? p : a;
    }
  return {};
}

Result<double> TruePeak::finish() {
  if (frames_ > 0 && frames_ < kShortRunFrames) {
    const std::vector<float> silence(static_cast<std::size_t>(kShortRunFrames - frames_) *
                                         static_cast<std::size_t>(channels_),
                                     0.0f);
    BV_TRY(push(silence.data(), kShortRunFrames - frames_));
  }
  if (staged_frames_ > 0)
    BV_TRY(convert(staged_frames_));
  double loudest = 0.0;
  for (double p : peaks_)
    loudest = loudest > p ? loudest : p;
  char text[64];
  std::snprintf(text, sizeof text, "%5.1f", 20 * std::log10(loudest));
  return std::strtod(text, nullptr);
}

} // namespace bv
