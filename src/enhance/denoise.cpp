// Denoise stage: RNNoise at 48 kHz, mixed with the untouched signal.
//
// This file is compiled with -ffp-contract=off: the mix rounds each product
// before the sum, so that a result does not depend on whether the compiler
// fuses them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <rnnoise.h>

#include "base/fs.h"
#include "enhance/stages.h"
#include "graph/graph.h"

namespace bv {
namespace {

constexpr int kRnRate = 48000;
// RNNoise expects the 16-bit range (it treats a frame whose band energies
// sum below 0.04 as silence and passes it through untouched), so its frames
// are scaled by 32768 on the way in and back on the way out; both factors
// are powers of two and exact.
constexpr float kToUnit = 1.0f / 32768.0f;
constexpr float kToRn = 32768.0f;

// Sample frames of the spill held in memory at a time while a channel is
// suppressed: a whole number of RNNoise frames, more than its lag.
constexpr int64_t kWindowFrames = kRnFrame * 128;

struct DenoiseStateDeleter {
  void operator()(DenoiseState *st) const { rnnoise_destroy(st); }
};
using DenoiseStatePtr = std::unique_ptr<DenoiseState, DenoiseStateDeleter>;

// Two consecutive windows of a spill file in memory, written back as the
// reading moves past them. Reads move forward; writes trail the reads by
// the suppressor's lag, which is shorter than a window, so a position is
// always in one of the two windows when it is touched.
class SpillWindows {
public:
  SpillWindows(SpillFile &spill, int64_t len) : spill_(spill), len_(len) {}

  // The sample of frame i (0 <= i < len), channel c.
  Result<float *> at(int64_t i, int c) {
    const int64_t w = i / kWindowFrames;
    if (w != index_[0] && w != index_[1])
      BV_TRY(load(w));
    const int slot = w == index_[0] ? 0 : 1;
    return &buf_[slot][static_cast<std::size_t>((i - w * kWindowFrames) * spill_.channels() + c)];
  }

  // Writes back what is still held.
  Status flush() {
    for (int s = 0; s < 2; ++s)
      BV_TRY(store(s));
    return {};
  }

private:
  Status load(int64_t w) {
    // The older window leaves: write it back first.
    const int slot = index_[0] <= index_[1] ? 0 : 1;
    BV_TRY(store(slot));
    const int64_t start = w * kWindowFrames;
    const int64_t n = std::min(kWindowFrames, len_ - start);
    buf_[slot].resize(static_cast<std::size_t>(kWindowFrames * spill_.channels()));
    Result<int64_t> got = spill_.read(start, buf_[slot].data(), n);
    if (!got.ok())
      return got.error();
    index_[slot] = w;
    frames_[slot] = *got;
    return {};
  }

  Status store(int slot) {
    if (index_[slot] < 0)
      return {};
    BV_TRY(spill_.overwrite(index_[slot] * kWindowFrames, buf_[slot].data(), frames_[slot]));
    index_[slot] = -1;
    return {};
  }

  SpillFile &spill_;
  int64_t len_;
  std::vector<float> buf_[2];
  int64_t index_[2] = {-1, -1};
  int64_t frames_[2] = {0, 0};
};

// Suppresses channel c of the first len frames of the spill in place and
// mixes: each sample x becomes rn * s + x * rest, where rn is the
// suppressor's output for that very sample. The suppressor runs over the
// channel followed by zeros until its output has caught up with the last
// sample; output sample k of the suppressor belongs to input sample
// k - kRnLag. Writes stay behind the frame being read.
Status suppress_channel(DenoiseState *st, SpillFile &spill, int64_t len, int c, float s, float rest,
                        ProgressTracker *progress, int64_t progress_base, double scale) {
  SpillWindows win(spill, len);
  float in[kRnFrame];
  float out[kRnFrame];
  int64_t next_report = 0;
  for (int64_t k = 0; k - kRnLag < len; k += kRnFrame) {
    const int64_t have = std::clamp<int64_t>(len - k, 0, kRnFrame);
    if (have > 0) {
      // An RNNoise frame never straddles two windows (both are whole
      // numbers of frames), so one look-up serves the frame.
      Result<float *> x = win.at(k, c);
      if (!x.ok())
        return x.error();
      const int stride = spill.channels();
      for (int64_t j = 0; j < have; ++j)
        in[j] = (*x)[j * stride] * kToRn;
    }
    std::fill(in + have, in + kRnFrame, 0.0f);
    rnnoise_process_frame(st, out, in);
    const int64_t o = k - kRnLag;
    if (o >= 0) {
      const int64_t n = std::min<int64_t>(kRnFrame, len - o);
      Result<float *> x = win.at(o, c);
      if (!x.ok())
        return x.error();
      const int stride = spill.channels();
      for (int64_t j = 0; j < n; ++j) {
        float &v = (*x)[j * stride];
        const float wet = out[j] * kToUnit * s;
        const float dry = v * rest;
        v = wet + dry;
      }
    }
    if (progress && k >= next_report) {
      BV_TRY(
          progress->advance(progress_base + static_cast<int64_t>(static_cast<double>(k) * scale)));
      next_report = k + kRnRate / 2;
    }
  }
  return win.flush();
}

// Runs a resampler from one spill into a new one (made in dir). A failure of the resampler itself
// is graph_failure; one of the spill files (a full disk) keeps its own message.
Result<SpillFile> resample_spill(const SpillFile &in, int64_t frames, int in_rate, int out_rate,
                                 int channels, const std::string &dir, const char *graph_failure,
                                 ProgressTracker *progress, int64_t progress_base, double scale) {
  Result<SpillFile> out = SpillFile::create(dir, channels, in.channel_mask());
  if (!out.ok())
    return out;
  char desc[64];
  std::snprintf(desc, sizeof desc, "aresample=%d", out_rate);
  PcmGraph g;
  if (!g.setup(desc, in_rate, channels, in.channel_mask()).ok())
    return fail("%s", graph_failure);
  SpillFile &dst = *out;
  std::optional<Error> spill_error;
  const PcmSink sink = [&](const float *samples, int64_t n, int) -> Status {
    Status st = dst.append(samples, n);
    if (!st.ok())
      spill_error = st.error();
    return st;
  };
  bool graph_failed = false;
  int64_t read = 0;
  Status st = each_block(in, frames, in_rate, [&](const float *samples, int64_t n) -> Status {
    const Status pushed = g.push(samples, n, sink);
    graph_failed = !pushed.ok();
    // A whole pass over the audio: told block by block, so that a cancel
    // is seen within one.
    read += n;
    if (pushed.ok() && progress)
      return progress->advance(progress_base +
                               static_cast<int64_t>(static_cast<double>(read) * scale));
    return pushed;
  });
  if (st.ok()) {
    st = g.finish(sink);
    graph_failed = !st.ok();
  }
  g.release();
  if (st.ok())
    return out;
  if (spill_error)
    return *spill_error;
  if (!graph_failed)
    return st.error(); // reading the source spill failed
  return fail("%s", graph_failure);
}

} // namespace

Status denoise_spill(SpillFile *work, int sample_rate, int channels, int strength,
                     const std::string &spill_dir, AppliedList *applied,
                     ProgressTracker *progress) {
  DenoiseStatePtr st(rnnoise_create(nullptr));
  if (!st)
    return fail("rnnoise_create failed");
  const int size = rnnoise_get_frame_size();
  if (size != kRnFrame)
    return fail("unexpected rnnoise frame size %d", size);

  const int64_t frames = work->frames();
  const int n = channels;
  const bool resample = sample_rate != kRnRate;
  if (progress)
    BV_TRY(progress->begin(Stage::Denoise, frames * (n + (resample ? 2 : 0))));

  // The 48 kHz audio: the input itself at 48 kHz (suppressed in place),
  // otherwise the up-resampler's output.
  SpillFile up;
  int64_t len = frames;
  if (resample) {
    Result<SpillFile> r = resample_spill(*work, frames, sample_rate, kRnRate, n, spill_dir,
                                         "denoise up-resample graph failed", progress, 0, 1.0);
    if (!r.ok())
      return r.error();
    up = std::move(*r);
    len = std::min<int64_t>(frames * kRnRate / sample_rate + 16, up.frames());
  }
  if (len <= 0)
    return fail("denoise produced no samples");
  if (progress)
    BV_TRY(progress->advance(resample ? frames : 0));

  // One channel after the other with the same state: each channel after the
  // first continues from the state the previous one left.
  const float s = static_cast<float>(strength) / 10.0f;
  const float rest = 1.0f - s;
  SpillFile &b = resample ? up : *work;
  const int64_t base = resample ? frames : 0;
  // Progress counts input frames, whatever the working rate.
  const double scale = static_cast<double>(frames) / static_cast<double>(len);
  for (int c = 0; c < n; ++c) {
    BV_TRY(suppress_channel(st.get(), b, len, c, s, rest, progress,
                            base + static_cast<int64_t>(c) * frames, scale));
    if (progress)
      BV_TRY(progress->advance(base + static_cast<int64_t>(c + 1) * frames));
  }
  st.reset();
  if (!resample) {
    if (applied)
      applied->add("denoise");
    return {};
  }

  Result<SpillFile> back = resample_spill(
      up, len, kRnRate, sample_rate, n, spill_dir, "denoise back-resample graph failed", progress,
      frames * (n + 1), static_cast<double>(frames) / static_cast<double>(len));
  if (!back.ok())
    return back.error();
  up = SpillFile();
  if (back->frames() <= 0)
    return fail("no samples after back-resample");
  // The two resamplers may leave the length a sample or so off the
  // input's: the output keeps the input's length exactly, its tail made up
  // with silence where the resampler came out short.
  if (back->frames() < frames) {
    const std::vector<float> zeros(static_cast<std::size_t>((frames - back->frames()) * n), 0.0f);
    BV_TRY(back->append(zeros.data(), frames - back->frames()));
  }
  BV_TRY(back->truncate(frames));
  *work = std::move(*back);
  if (applied)
    applied->add("denoise");
  return {};
}

Status denoise_pcm(PcmBlock *work, int sample_rate, int channels, int strength,
                   AppliedList *applied) {
  Result<SpillFile> spill = spill_of(*work);
  if (!spill.ok())
    return spill.error();
  BV_TRY(denoise_spill(&*spill, sample_rate, channels, strength, "", applied));
  Result<PcmBlock> out = block_of(*spill);
  if (!out.ok())
    return out.error();
  *work = std::move(*out);
  return {};
}

} // namespace bv
