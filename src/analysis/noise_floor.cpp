#include "analysis/noise_floor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "analysis/measure.h"
#include "graph/graph.h"

namespace bv {

namespace {

// The filter's window, in seconds, and its histogram's highest step.
constexpr double kWindowSeconds = 0.05;
constexpr int kTopStep = 8191;

// The histogram step of a sample's magnitude: rounded to the nearest of
// kTopStep steps of full scale, ties to even as the filter's lrint rounds,
// anything above full scale in the top one and a sample that is not a
// number in the bottom one. The product of a float and kTopStep is exact
// in a double, and adding and taking away 1.5 * 2^52 leaves the integer
// nearest to it.
inline uint16_t step_of(float x) {
  double a = std::fabs(static_cast<double>(x));
  a = a > 0.0 ? a : 0.0; // also a sample that is not a number
  a = a < 1.0 ? a : 1.0;
  constexpr double kRound = 0x1.8p52;
  return static_cast<uint16_t>((a * kTopStep + kRound) - kRound);
}

void steps_of(const float *x, int64_t n, uint16_t *to) {
  for (int64_t i = 0; i < n; ++i)
    to[i] = step_of(x[i]);
}

// The figure as the filter's summary line prints it, read back.
double as_printed_db(double linear) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", std::log10(linear) * 20);
  return std::strtod(text, nullptr);
}

// The test signal the method is found with: stereo at 8 kHz, 0.4 s, with
// silence at the start and magnitudes from a short list, so that equal
// magnitudes leave the window often and the histogram's rounding shows.
constexpr int kProbeRate = 8000;
constexpr int kProbeFrames = 3200;

std::vector<float> method_test_signal() {
  std::vector<float> s(static_cast<std::size_t>(kProbeFrames) * 2, 0.0f);
  uint32_t state = 12345;
  for (int i = 300; i < kProbeFrames; ++i) {
    for (int c = 0; c < 2; ++c) {
      state = state * 1664525u + 1013904223u;
      const int level = static_cast<int>(state >> 28); // 0..15
      const float sign = (state >> 27) & 1 ? 1.0f : -1.0f;
      // The second half is quieter: the floor is found there.
      const float scale = i < 1800 ? 1.0f / 16 : 1.0f / 512;
      s[static_cast<std::size_t>(i) * 2 + c] = sign * static_cast<float>(level) * scale;
    }
  }
  return s;
}

std::optional<NoiseFloorMethod> find_method() {
  const std::vector<float> signal = method_test_signal();
  CapturedRun run;
  if (!run.setup("aformat=sample_fmts=dbl,astats=metadata=0", kProbeRate, 2).ok() ||
      !run.push(signal.data(), kProbeFrames).ok() || !run.finish().ok())
    return std::nullopt;
  double filter = -999;
  parse_noise_floor(run.text().c_str(), run.text().size(), &filter);
  if (!std::isfinite(filter) || filter <= -900)
    return std::nullopt;
  for (NoiseFloorMethod m : {NoiseFloorMethod::Histogram, NoiseFloorMethod::Window}) {
    NoiseFloor own(m, kProbeRate, 2);
    own.push(signal.data(), kProbeFrames);
    if (own.finish() == filter)
      return m;
  }
  return std::nullopt;
}

} // namespace

std::optional<NoiseFloorMethod> astats_noise_floor_method() {
  static std::once_flag once;
  static std::optional<NoiseFloorMethod> method;
  std::call_once(once, [] { method = find_method(); });
  return method;
}

NoiseFloor::NoiseFloor(NoiseFloorMethod method, int sample_rate, int channels)
    : method_(method), channels_(channels),
      window_(static_cast<int>(std::max(kWindowSeconds * sample_rate + .5, 1.0))),
      per_channel_(static_cast<std::size_t>(channels)) {
  for (Channel &c : per_channel_) {
    c.floor = NAN;
    if (method_ == NoiseFloorMethod::Histogram) {
      c.block.assign(static_cast<std::size_t>(window_), 0);
      c.from_here.assign(static_cast<std::size_t>(window_), 0);
    } else {
      c.window.assign(static_cast<std::size_t>(window_), 0.0f);
      c.queue.assign(static_cast<std::size_t>(window_), -1.0);
    }
  }
}

void NoiseFloor::push(const float *samples, int64_t frames) {
  frames_ += frames;
  if (method_ == NoiseFloorMethod::Histogram) {
    // Every channel's steps at once, in pieces.
    constexpr int64_t kPiece = 4096;
    for (int64_t done = 0; done < frames; done += kPiece) {
      const int64_t n = std::min(kPiece, frames - done);
      steps_.resize(static_cast<std::size_t>(n * channels_));
      steps_of(samples + done * channels_, n * channels_, steps_.data());
      for (int ch = 0; ch < channels_; ++ch)
        push_histogram(per_channel_[static_cast<std::size_t>(ch)], steps_.data() + ch, n);
    }
    return;
  }
  for (int ch = 0; ch < channels_; ++ch) {
    Channel &c = per_channel_[static_cast<std::size_t>(ch)];
    const float *p = samples + ch;
    for (int64_t i = 0; i < frames; ++i, p += channels_)
      add_window(c, *p);
  }
}

void NoiseFloor::push_histogram(Channel &c, const uint16_t *p, int64_t frames) const {
  // The windows are those of the filter's ring: each window_ samples long,
  // one ending at every sample from the window_-th on.
  const int last = window_ - 1;
  uint16_t *block = c.block.data();
  uint16_t *from_here = c.from_here.data();
  int at = c.pos;
  int top = c.block_top;
  int least = c.least;
  for (int64_t i = 0; i < frames; ++i, p += channels_) {
    const int step = *p;
    top = at == 0 ? step : std::max(top, step);
    block[at] = static_cast<uint16_t>(step);
    if (at < last) {
      if (c.count > 0) {
        const int loudest = std::max(top, static_cast<int>(from_here[at + 1]));
        least = least < 0 ? loudest : std::min(least, loudest);
      }
      ++at;
      continue;
    }
    // The block is whole: it is the window ending here, and the next
    // windows start in it.
    least = least < 0 ? top : std::min(least, top);
    int m = 0;
    for (int k = last; k >= 0; --k) {
      m = std::max(m, static_cast<int>(block[k]));
      from_here[k] = static_cast<uint16_t>(m);
    }
    at = 0;
    ++c.count;
  }
  c.pos = at;
  c.block_top = top;
  c.least = least;
  c.floor = least < 0 ? NAN : least / static_cast<double>(kTopStep);
}

void NoiseFloor::add_window(Channel &c, float x) const {
  const float leaving = c.window[static_cast<std::size_t>(c.pos)];
  c.window[static_cast<std::size_t>(c.pos)] = x;
  if (++c.pos >= window_)
    c.pos = 0;
  ++c.count;

  // The queue runs from its front (the loudest) down to its back (the
  // newest), its slots counted downwards around the ring; a slot of -1 is
  // free.
  double *q = c.queue.data();
  const int n = window_;
  auto older = [n](int i) { return i + 1 >= n ? 0 : i + 1; };
  auto newer = [n](int i) { return i == 0 ? n - 1 : i - 1; };
  const double mag = std::fabs(static_cast<double>(x));
  int front = c.front;
  int back = c.back;
  bool empty = front == back && q[front] == -1.0;
  // The front goes when a sample of its magnitude leaves the window.
  if (!empty && std::fabs(static_cast<double>(leaving)) == q[front]) {
    q[front] = -1.0;
    if (back != front)
      front = newer(front);
    empty = front == back;
  }
  // A magnitude at or above the front empties the queue...
  if (!empty && mag >= q[front]) {
    for (;;) {
      q[front] = -1.0;
      if (back == front) {
        empty = true;
        break;
      }
      front = newer(front);
    }
  }
  // ...else it takes the place of every quieter one at the back.
  while (!empty && mag >= q[back]) {
    q[back] = -1.0;
    if (back == front) {
      empty = true;
      break;
    }
    back = older(back);
  }
  if (!empty)
    back = newer(back);
  q[back] = mag;
  c.front = front;
  c.back = back;

  if (c.count >= static_cast<uint64_t>(window_)) {
    const double loudest = q[front];
    if (std::isnan(c.floor) || loudest < c.floor)
      c.floor = loudest;
  }
}

double NoiseFloor::finish() {
  const std::vector<float> silence = short_run_padding(frames_, channels_);
  if (!silence.empty())
    push(silence.data(), static_cast<int64_t>(silence.size()) / channels_);
  // The loudest channel's, as the filter folds them (a channel without a
  // figure passes it on).
  double overall = 0;
  for (const Channel &c : per_channel_)
    overall = overall > c.floor ? overall : c.floor;
  return as_printed_db(overall);
}

} // namespace bv
