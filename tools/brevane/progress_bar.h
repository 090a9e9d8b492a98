// The progress bar on standard error, and cancelling by SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "core/brevane_core.h"

namespace bv::cli {

// Makes SIGINT and SIGTERM set the cancel flag. A second signal of the same
// kind ends the process the default way.
void install_cancel_handlers();

// True once SIGINT or SIGTERM arrived, or standard output was lost.
bool cancel_requested();

// Standard output could not be written (error is the write's errno). When
// its reader went away (EPIPE) the work under way is stopped as a cancel
// stops it, so that the library removes its temporaries.
void note_output_lost(int error);
// The errno of the first write to standard output that failed, or 0.
int output_lost();
// True when a signal, not a lost output, asked to stop.
bool cancelled_by_signal();

// Reports progress on standard error when drawing is on, and cancels the
// call (returns false) once a signal asked for it, drawing or not.
class ProgressBar final : public bv::core::Progress {
public:
  // batch: the line also says which file is under way.
  ProgressBar(bool draw, bool batch);
  ~ProgressBar() override { clear(); }

  bool update(const bv::core::ProgressInfo &info) override;
  // Erases the bar, so that what follows starts on a clean line.
  void clear();
  // Verbose: each stage (of each file) gets a line on standard error as it
  // begins.
  void set_verbose(bool verbose) { verbose_ = verbose; }
  // Prints a whole line on standard output, the bar erased first and drawn
  // again at the next update; safe from any thread.
  void print(const std::string &line);

private:
  using Clock = std::chrono::steady_clock;
  std::string line(const bv::core::ProgressInfo &info, double elapsed_s) const;

  bool draw_;
  bool batch_;
  bool verbose_ = false;
  std::mutex mu_;
  bool shown_ = false;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  bv::core::Stage last_stage_ = bv::core::Stage::Decode;
  int last_file_ = -2;
  bool told_ = false; // verbose: a stage line was printed
};

// "m:ss" below an hour, else "h:mm:ss".
std::string clock_text(double seconds);

} // namespace bv::cli
