// Faults and observers a test puts into the calls it makes: a per-call
// context, not process-wide state. A HookScope holds them for the calls
// made on its thread while it lives; what runs on a call's own threads
// takes them with it (the writer keeps those in force when it is opened).
// With no scope, every hook is off and nothing is asked.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
struct AVFrame;
}

namespace bv {

// The writer's steps that can fail part-way through a file.
enum class WriterStep { FrameBuffer, WritePacket, Drain };

struct MediaHooks {
  // Asked before each write to a spill file (appends and overwrites
  // alike); true makes that write fail as on a full disk (ENOSPC).
  bool (*spill_write_fault)() = nullptr;
  // Asked before each writer step that can fail part-way through a file;
  // true makes that step fail as if FFmpeg had refused it. index counts the
  // calls for the same step within one write, from 0.
  bool (*writer_fault)(WriterStep step, int64_t index) = nullptr;
  // Sees every media frame just before it is sent to the encoder, with its
  // samples, format, size and timestamp in place.
  void (*writer_frame_observer)(const AVFrame *frame) = nullptr;
  // Told the sample frames of each read from a spill file.
  void (*spill_read_observer)(int64_t frames) = nullptr;
  // Stands in for realloc when a sample block grows.
  void *(*block_realloc)(void *p, std::size_t size) = nullptr;
};

// The hooks of the innermost scope on this thread, or none (all null).
const MediaHooks &current_hooks();

// Keeps its own copy of the hooks, e.g.
//   HookScope scope(MediaHooks{.writer_fault = fail_at});
class HookScope {
public:
  explicit HookScope(const MediaHooks &hooks);
  ~HookScope();
  HookScope(const HookScope &) = delete;
  HookScope &operator=(const HookScope &) = delete;

private:
  MediaHooks hooks_;
  const MediaHooks *outer_;
};

} // namespace bv
