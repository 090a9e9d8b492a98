// The first loudness pass, fast where it can be: loudnorm's own meter run
// without its dynamic processing, and loudnorm's whole measuring pass run
// beside it, on its own thread and at its own pace, for the files whose
// second pass is dynamic and needs the offset only that pass finds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/progress_tracker.h"
#include "base/worker.h"
#include "enhance/loudnorm_dynamic.h"
#include "enhance/loudnorm_r128.h"
#include "graph/graph.h"
#include "graph/log_capture.h"
#include "media/spill.h"

namespace bv {

// loudnorm's input figures (integrated loudness, range, threshold and the
// peak at 192 kHz) of audio pushed in blocks, equal to those of its
// measuring pass (loudnorm_first_pass_text), in about a quarter of its time.
//
// The measuring pass resamples the audio to 192 kHz, meters it, and
// processes it dynamically; its meter sees the resampled input and, on an
// input of 3 s or more at 192 kHz, the last 2.9 s of it once more (the
// dynamic processing hands its look-ahead buffer back through itself at the
// end). This run resamples the audio with the same resampler, hands it to
// loudnorm's meter computed here (LoudnormR128), frame by frame as the
// filter would get it, and sends the same last 2.9 s again at the end. Its
// text is the summary loudnorm prints in its linear mode at a gain of one:
// the offset in it is that mode's, not the measuring pass's; only the input
// figures are to be read.
class LoudnormMeter {
public:
  LoudnormMeter() = default;
  ~LoudnormMeter();
  LoudnormMeter(const LoudnormMeter &) = delete;
  LoudnormMeter &operator=(const LoudnormMeter &) = delete;

  // level_pieces, when not empty, run first (as in the measuring pass).
  // The resampling runs on the pushing thread, the meter on a thread of
  // its own (joined by finish() or the destructor), or with own_thread
  // false on the pushing thread too.
  Status setup(const char *level_pieces, int sample_rate, int channels, uint64_t channel_mask,
               bool own_thread = true);
  Status push(const float *samples, int64_t frames);
  // Ends the input; the summary is then in text().
  Status finish();
  const std::string &text() const { return text_; }

private:
  Status hand_over(AVFrame *frame);
  Status run();
  Status end_meter();
  Status meter(AVFrame *frame);
  Status send_tail();
  void stop();

  LogCapture resample_log_;             // the resampler's messages, dropped
  PcmGraph resample_;                   // the audio at 192 kHz, as doubles
  std::unique_ptr<LoudnormR128> meter_; // loudnorm's meter
  std::string text_;                    // its summary, once ended
  int channels_ = 0;
  bool own_thread_ = true;
  // The last kTail sample frames sent to the meter, as a ring.
  std::vector<double> tail_;
  int64_t tail_at_ = 0; // where the next frame goes in the ring
  int64_t sent_ = 0;    // sample frames sent to the meter
  // Resampled frames on their way to the meter's thread.
  BoundedQueue<FramePtr> queue_{8};
  Worker worker_; // declared last: stopped and joined first
};

// loudnorm's whole measuring pass (the level pieces, when not empty, then
// loudnorm_first_pass_text) computed by the library: the same resampler as
// LoudnormMeter, then loudnorm's dynamic mode (LoudnormDynamic) with both
// meters. Its text is the summary the filter prints, to the digit, offset
// included.
class MeasuringPass {
public:
  MeasuringPass() = default;
  ~MeasuringPass();
  MeasuringPass(const MeasuringPass &) = delete;
  MeasuringPass &operator=(const MeasuringPass &) = delete;

  Status setup(const char *level_pieces, int sample_rate, int channels, uint64_t channel_mask,
               double target, double ceiling);
  Status push(const float *samples, int64_t frames);
  // Ends the input; the summary is then in text().
  Status finish();
  const std::string &text() const { return text_; }
  std::string take_text() { return std::move(text_); }

private:
  LogCapture resample_log_; // the resampler's messages, dropped
  PcmGraph resample_;       // the audio at 192 kHz, as doubles
  std::unique_ptr<LoudnormDynamic> pass_;
  std::string text_;
  int channels_ = 0;
};

// What MeasuringPass measures.
struct MeasuringJob {
  std::string level_pieces;
  double target = 0;
  double ceiling = 0;
};

// The text of a whole run of LoudnormMeter over a spill file, telling the
// tracker (when given) how far it got; own_thread as for setup().
Result<std::string> loudnorm_meter_text(const SpillFile &work, int sample_rate, int channels,
                                        const char *level_pieces = nullptr,
                                        ProgressTracker *progress = nullptr,
                                        bool own_thread = true);

// A captured graph run over a spill file on a thread of its own, reading
// the frames the producer says are written as they come: it keeps its own
// pace, so a slow graph never holds the producer back. The producer calls
// publish() after each append and end() after the last; finish() waits for
// the run, cancel() stops it. The destructor cancels. The spill must
// outlive the follower.
class SpillFollower {
public:
  SpillFollower() = default;
  ~SpillFollower();
  SpillFollower(const SpillFollower &) = delete;
  SpillFollower &operator=(const SpillFollower &) = delete;

  void start(const SpillFile *spill, std::string description, int sample_rate, int channels,
             uint64_t channel_mask);
  bool started() const { return worker_.started(); }
  void publish(int64_t frames);
  void end();
  // start() over a spill file that is already complete.
  void start_complete(const SpillFile *spill, std::string description, int sample_rate,
                      int channels, uint64_t channel_mask);
  // start() or start_complete() with MeasuringPass as the run.
  void start_measuring(const SpillFile *spill, MeasuringJob job, int sample_rate, int channels,
                       uint64_t channel_mask, bool complete);
  // Waits for the run; its status, and the captured text in *text.
  Status finish(std::string *text);
  // Waits up to `ms` milliseconds for the run to end (after end()); true
  // when it has.
  bool wait_for(int ms);
  // Sample frames the run has been given so far.
  int64_t done() const { return done_.load(); }
  void cancel();

private:
  Status run();
  template <class Run> Status follow(Run &run);

  const SpillFile *spill_ = nullptr;
  std::string description_;
  std::optional<MeasuringJob> measuring_; // runs MeasuringPass instead
  int rate_ = 0;
  int channels_ = 0;
  uint64_t mask_ = 0;
  Watermark written_; // the sample frames the producer says are written
  std::atomic<int64_t> done_{0};
  std::string text_;
  Status start_failure_; // no thread could be started
  Worker worker_;        // declared last: stopped and joined first
};

} // namespace bv
