// The options document of an enhance call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace bv {

struct EnhanceOptions {
  int denoise = 0;            // 0..10, 0: no denoising
  int loudnorm = 1;           // flag
  double target_lufs = -14.0; // -70..0
  int repair_clicks = 0;      // flag
  char eq[32] = "none";       // "podcast", "music", "voice" or "none"
  int normalize_peak = 0;     // flag
  // How many threads one call may work on: 1 runs every stage in turn on
  // the calling thread; more lets independent passes overlap (1..16). A
  // call starts at most this many threads besides the calling one.
  int threads = 4;
  // The document gave "threads" (a batch then keeps it as it is, rather
  // than sharing the machine's cores between its jobs).
  bool threads_given = false;
  // 2: loudnorm measures in a pass of its own before the second pass; 1:
  // the second pass takes its measured figures from the loudness
  // measurement the call makes anyway.
  int loudness_passes = 2;
  // Files a batch enhances at once (1..16).
  int jobs = 1;
  // False when the document's target_lufs was not a number (target_lufs
  // then holds 0.0), so that a refusal can say what was given.
  bool target_is_number = true;
  // The true-peak ceiling in dBTP of both loudness passes (-9..0). The peak
  // gain puts the true peak at it when the document gives it
  // (true_peak_given), else at -0.1 dBTP.
  double true_peak = -1.5;
  bool true_peak_given = false;
  // When set (LU, 0 or more): a file whose loudness is already within this
  // much of the target, with its true peak under the ceiling, is copied
  // instead of normalized.
  std::optional<double> skip_within_lu;
  // Copy the input's metadata into the output (flag).
  bool keep_metadata = false;
  // Batch album mode (flag): the files of a batch get one gain together.
  // An enhance call of one file ignores it.
  bool album = false;
  // Album mode where the album gain would put a file over the true-peak
  // ceiling: "album" (the default) lowers the gain of every file alike, so
  // the files keep their differences; "track" ("album_limit") lowers only
  // that file's gain.
  bool album_limit_track = false;
  // Not read from the document; set by a batch in album mode. With loudnorm
  // on, the second pass applies exactly this gain in dB (limited by the
  // true-peak ceiling) instead of loudnorm, and no measuring pass runs.
  std::optional<double> gain_db;
  // Where the working audio goes when the destination's folder has no room
  // for it ("spill_dir"; empty: $TMPDIR, or /tmp).
  std::string spill_dir;

  // The document's target_lufs as given, before it is clamped, so that a
  // refusal quotes what the caller wrote.
  double target_lufs_given = -14.0;
  // Output choices; empty or 0: the format's default. "codec" names the
  // encoder within the output's container ("aac" or "alac" in m4a/mp4,
  // "libmp3lame", "flac", "pcm", "libopus", "libvorbis"), "bitrate_kbps"
  // the bit rate of a lossy encoder (8..512), "sample_rate" the rate the
  // output is resampled to (8000..384000).
  std::string codec;
  int bitrate_kbps = 0;
  int sample_rate = 0;
  // The depth of a wav or flac output ("bit_depth": 16, 24, or 32 for
  // float in wav); 0: the source's. A reduction to 16 bits is dithered
  // (triangular) unless "dither" is false.
  int bit_depth = 0;
  bool dither = true;
  // Batch listing: extensions match in any case ("extensions_any_case",
  // off by default), and at most max_files names are handled ("max_files",
  // 1..1048576, default 512); the names over it are reported as skipped.
  bool extensions_any_case = false;
  int max_files = 512;

  // What the document held that was ignored: unknown keys, values of the
  // wrong kind, a key given twice. One short line each, in document order;
  // past the first 100, one last line counts the others ("N more warnings
  // not listed").
  std::vector<std::string> warnings;
  // The speech leveler's strength, 0 (off) to 10 ("level_speech"): brings
  // the speech loudness of a recording's parts towards one level, before
  // the loudness stage.
  int level_speech = 0;
  // Mains hum removal ("dehum"): 0 off (false), 50 or 60 Hz, or kDehumAuto
  // ("auto": the fundamental is looked for in the audio).
  int dehum = 0;
  // Silence trimming ("trim_silence", flag): leading and trailing audio
  // more than trim_threshold_lu ("trim_threshold_lu", 10..70) below the
  // programme's loudness is cut, keeping trim_margin_s ("trim_margin_s",
  // 0..10 s) next to the programme. max_pause_s ("max_pause_s", 0.1..60,
  // unset: inner pauses stay) shortens every inner pause longer than it to
  // that length.
  bool trim_silence = false;
  double trim_threshold_lu = 30;
  double trim_margin_s = 0.5;
  std::optional<double> max_pause_s;
};

inline constexpr int kDehumAuto = -1;

// Fills *opts from the JSON text (NULL or "" gives the defaults). Fails when
// the text is not strict JSON or its root is not an object; *opts holds the
// defaults or the parsed values either way.
Status parse_options(const char *text, EnhanceOptions *opts);

} // namespace bv
