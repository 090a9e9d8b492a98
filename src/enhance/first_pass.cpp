#include "enhance/first_pass.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "enhance/stages.h"

namespace bv {

namespace {

// The rate loudnorm's measuring pass works at.
constexpr int kMeterRate = 192000;

// loudnorm's frame length in sample frames for a length in milliseconds
// (rounded, then made even).
int64_t loudnorm_frame(int rate, int ms) {
  const auto n = static_cast<int64_t>(std::round(rate * (ms / 1000.0)));
  return n + n % 2;
}

// The measuring pass's first frame: an input at least this long is
// processed dynamically, and its meter sees the tail again at the end.
const int64_t kFirstFrame = loudnorm_frame(kMeterRate, 3000);
// The tail it sees again: its 3 s look-ahead buffer less one 100 ms frame.
const int64_t kTail = kFirstFrame - loudnorm_frame(kMeterRate, 100);
// Sample frames per media frame the tail is sent in.
constexpr int kTailChunk = 19200;

// Output nobody reads.
const LoudnormDynamic::Sink discard = [](const double *, int64_t) { return Status(); };

// The target of the summary the meter's figures are written in: loudnorm
// in its linear mode with a gain of one (which the figures
// "I=-24:TP=-2:LRA=11:measured_I=-24:measured_TP=-10:measured_LRA=1:
// measured_thresh=-34:linear=true" make it take whatever the audio) prints
// the measuring pass's input figures, and its offset against this target.
constexpr double kMeterTarget = -24;

// The level pieces, then the audio at loudnorm's rate as doubles: the
// format constraint stands where loudnorm stands in the measuring pass, so
// that FFmpeg puts the same resampler in the same place.
Status setup_resampler(PcmGraph *resample, LogCapture *log, const char *level_pieces,
                       int sample_rate, int channels, uint64_t channel_mask) {
  std::string desc;
  if (level_pieces && *level_pieces)
    desc = std::string(level_pieces) + ",";
  char fmt[96];
  std::snprintf(fmt, sizeof fmt, "aformat=sample_fmts=dbl:sample_rates=%d", kMeterRate);
  desc += fmt;
  LogCapture::Scope scope(*log);
  return resample->setup(desc.c_str(), sample_rate, channels, channel_mask);
}

// Frees the resampler with its messages captured.
void release_resampler(PcmGraph *resample, LogCapture *log) {
  if (!resample->holds_anything())
    return;
  LogCapture::Scope scope(*log);
  resample->release();
}

} // namespace

LoudnormMeter::~LoudnormMeter() { stop(); }

void LoudnormMeter::stop() {
  worker_.stop();
  release_resampler(&resample_, &resample_log_);
}

Status LoudnormMeter::setup(const char *level_pieces, int sample_rate, int channels,
                            uint64_t channel_mask, bool own_thread) {
  BV_TRY(setup_resampler(&resample_, &resample_log_, level_pieces, sample_rate, channels,
                         channel_mask));
  meter_ = std::make_unique<LoudnormR128>(channels, kMeterRate);
  text_.clear();
  channels_ = channels;
  tail_.assign(static_cast<std::size_t>(kTail * channels), 0.0);
  resample_.set_frame_tap([this](AVFrame *f) { return hand_over(f); });
  own_thread_ = own_thread;
  if (!own_thread)
    return {};
  return worker_.start([this] { return run(); }, [this] { queue_.stop(); });
}

Status LoudnormMeter::hand_over(AVFrame *frame) {
  if (frame->format != AV_SAMPLE_FMT_DBL || frame->ch_layout.nb_channels != channels_)
    return fail("loudness meter: unexpected resampler output");
  if (!own_thread_)
    return meter(frame);
  FramePtr ref(av_frame_clone(frame));
  if (!ref)
    return oom_error();
  if (queue_.push(std::move(ref)))
    return {};
  return worker_.join(); // the meter failed
}

Status LoudnormMeter::run() {
  LibraryCall quiet;
  Status st;
  FramePtr frame;
  while (st.ok() && queue_.pop(&frame))
    st = meter(frame.get());
  if (st.ok() && !queue_.stopped())
    return end_meter();
  return st;
}

Status LoudnormMeter::end_meter() {
  BV_TRY(send_tail());
  text_ = meter_->linear_summary(kMeterTarget);
  return {};
}

Status LoudnormMeter::meter(AVFrame *frame) {
  // Keep the last kTail sample frames in the ring.
  const auto *src = reinterpret_cast<const double *>(frame->data[0]);
  int64_t n = frame->nb_samples;
  if (n > kTail) {
    src += (n - kTail) * channels_;
    n = kTail;
  }
  while (n > 0) {
    const int64_t room = std::min(n, kTail - tail_at_);
    std::memcpy(tail_.data() + tail_at_ * channels_, src,
                static_cast<std::size_t>(room * channels_) * sizeof(double));
    src += room * channels_;
    n -= room;
    tail_at_ = (tail_at_ + room) % kTail;
  }
  sent_ += frame->nb_samples;
  meter_->add(reinterpret_cast<const double *>(frame->data[0]), frame->nb_samples);
  return {};
}

Status LoudnormMeter::push(const float *samples, int64_t frames) {
  LogCapture::Scope scope(resample_log_);
  return resample_.push(samples, frames, {});
}

Status LoudnormMeter::send_tail() {
  if (sent_ < kFirstFrame)
    return {};
  // The ring is full (kFirstFrame > kTail); its oldest frame is at tail_at_.
  // It is sent in the measuring pass's frames of kTailChunk.
  std::vector<double> chunk(static_cast<std::size_t>(kTailChunk * channels_));
  for (int64_t done = 0; done < kTail;) {
    const int n = static_cast<int>(std::min<int64_t>(kTailChunk, kTail - done));
    for (int64_t i = 0; i < n;) {
      const int64_t at = (tail_at_ + done + i) % kTail;
      const int64_t run = std::min<int64_t>(n - i, kTail - at);
      std::memcpy(chunk.data() + i * channels_, tail_.data() + at * channels_,
                  static_cast<std::size_t>(run * channels_) * sizeof(double));
      i += run;
    }
    meter_->add(chunk.data(), n);
    done += n;
  }
  return {};
}

Status LoudnormMeter::finish() {
  Status st;
  {
    LogCapture::Scope scope(resample_log_);
    st = resample_.finish({});
    resample_.release();
  }
  if (!own_thread_)
    return st.ok() ? end_meter() : st;
  queue_.close();
  const Status metered = worker_.join();
  return st.ok() ? metered : st;
}

MeasuringPass::~MeasuringPass() { release_resampler(&resample_, &resample_log_); }

Status MeasuringPass::setup(const char *level_pieces, int sample_rate, int channels,
                            uint64_t channel_mask, double target, double ceiling) {
  const LoudnormDynamicSettings settings = loudnorm_measuring_settings(target, ceiling);
  BV_TRY(check_settings(settings));
  BV_TRY(setup_resampler(&resample_, &resample_log_, level_pieces, sample_rate, channels,
                         channel_mask));
  pass_ = std::make_unique<LoudnormDynamic>(channels, kMeterRate, settings, true);
  channels_ = channels;
  text_.clear();
  resample_.set_frame_tap([this](AVFrame *f) -> Status {
    if (f->format != AV_SAMPLE_FMT_DBL || f->ch_layout.nb_channels != channels_)
      return fail("loudness measuring pass: unexpected resampler output");
    return pass_->push(reinterpret_cast<const double *>(f->data[0]), f->nb_samples, discard);
  });
  return {};
}

Status MeasuringPass::push(const float *samples, int64_t frames) {
  LogCapture::Scope scope(resample_log_);
  return resample_.push(samples, frames, {});
}

Status MeasuringPass::finish() {
  {
    LogCapture::Scope scope(resample_log_);
    BV_TRY(resample_.finish({}));
  }
  release_resampler(&resample_, &resample_log_);
  BV_TRY(pass_->finish(discard));
  text_ = pass_->summary();
  return {};
}

Result<std::string> loudnorm_meter_text(const SpillFile &work, int sample_rate, int channels,
                                        const char *level_pieces, ProgressTracker *progress,
                                        bool own_thread) {
  LoudnormMeter meter;
  BV_TRY(meter.setup(level_pieces, sample_rate, channels, work.channel_mask(), own_thread));
  BV_TRY(each_block(
      work, work.frames(), sample_rate,
      [&meter](const float *s, int64_t n) { return meter.push(s, n); }, progress));
  BV_TRY(meter.finish());
  return meter.text();
}

SpillFollower::~SpillFollower() { cancel(); }

void SpillFollower::start(const SpillFile *spill, std::string description, int sample_rate,
                          int channels, uint64_t channel_mask) {
  spill_ = spill;
  description_ = std::move(description);
  rate_ = sample_rate;
  channels_ = channels;
  mask_ = channel_mask;
  if (Status st = worker_.start([this] { return run(); }, [this] { written_.cancel(); }); !st.ok())
    start_failure_ = st;
}

void SpillFollower::start_complete(const SpillFile *spill, std::string description, int sample_rate,
                                   int channels, uint64_t channel_mask) {
  start(spill, std::move(description), sample_rate, channels, channel_mask);
  publish(spill->frames());
  end();
}

void SpillFollower::start_measuring(const SpillFile *spill, MeasuringJob job, int sample_rate,
                                    int channels, uint64_t channel_mask, bool complete) {
  measuring_ = std::move(job);
  if (complete)
    start_complete(spill, std::string(), sample_rate, channels, channel_mask);
  else
    start(spill, std::string(), sample_rate, channels, channel_mask);
}

void SpillFollower::publish(int64_t frames) { written_.publish(frames); }

void SpillFollower::end() { written_.end(); }

Status SpillFollower::finish(std::string *text) {
  end();
  if (!start_failure_.ok())
    return start_failure_;
  if (!worker_.started())
    return fail("follower not started");
  const Status st = worker_.join();
  *text = std::move(text_);
  return st;
}

bool SpillFollower::wait_for(int ms) { return !worker_.started() || worker_.wait_for(ms); }

void SpillFollower::cancel() { worker_.stop(); }

Status SpillFollower::run() {
  LibraryCall quiet;
  if (measuring_) {
    MeasuringPass pass;
    BV_TRY(pass.setup(measuring_->level_pieces.c_str(), rate_, channels_, mask_, measuring_->target,
                      measuring_->ceiling));
    return follow(pass);
  }
  CapturedRun run;
  BV_TRY(run.setup(description_.c_str(), rate_, channels_, mask_));
  return follow(run);
}

template <class Run> Status SpillFollower::follow(Run &run) {
  const int64_t block = pass_block_frames(rate_);
  std::vector<float> buf(static_cast<std::size_t>(block * channels_));
  for (int64_t at = 0;;) {
    const int64_t upto = written_.wait_beyond(at);
    if (upto < 0)
      return cancelled_error(); // the run is dropped with its graph, inside its capture
    if (upto <= at)
      break; // the input ended
    const int64_t n = std::min(block, upto - at);
    BV_TRY(spill_->read_written(at, buf.data(), n));
    BV_TRY(run.push(buf.data(), n));
    at += n;
    done_.store(at);
  }
  BV_TRY(run.finish());
  text_ = run.take_text();
  return {};
}

} // namespace bv
