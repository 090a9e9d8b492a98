// The internal C++ API: what every in-process host (the exported C
// functions, the command-line tool, tests, benchmarks) calls. Plain structs
// in, plain structs out; failures as Error values with the library's
// messages; JSON only at the edges (report_json.h).
//
// Calls may overlap on different threads: the core keeps no mutable
// process-wide state (FFmpeg's log handler, installed once, writes into the
// calling thread's capture).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/curve.h"
#include "analysis/probe.h"
#include "base/error.h"
#include "base/progress.h"
#include "batch/batch.h"
#include "options/options.h"

namespace bv::core {

// Stages, progress reports and cancelling (base/progress.h).
using bv::Progress;
using bv::ProgressInfo;
using bv::Stage;
using bv::stage_name;

// The reports: each layer's own result type (analysis/probe.h,
// enhance/report.h, batch/batch.h), written as JSON by report_json.h.
using ProbeReport = bv::ProbeReport;
using EnhanceReport = bv::EnhanceReport;

// One file of a batch report (in, ok, out, size_bytes, error, and the rank
// and resumed marks used to put shard reports back together), and the part
// of a directory a batch works on (shard, shards, resume): the batch
// layer's own types (batch/batch.h).
using BatchEntry = bv::BatchFile;
using BatchSelection = bv::BatchSelection;
// A successful entry's loudness figures (before_lufs, after_lufs,
// before_peak, after_peak), written after its other keys.
using FileFigures = bv::FileFigures;
// Album mode's figures (loudness_lufs, true_peak_db, gain_db).
using AlbumFigures = bv::AlbumFigures;

using BatchReport = bv::BatchReport;

// One accepted file of a batch plan.
struct BatchPlanEntry {
  std::string in;       // the name in the input directory
  int rank = 0;         // position in the sorted listing
  std::string in_path;  // src_dir/in
  std::string out;      // output name
  std::string out_path; // dst_dir/out
  std::string error;    // set when the file fails without being read
  bool resumed = false; // its output is kept (resume)
};

// What batch would do with the same arguments, nothing enhanced.
struct BatchPlan {
  std::vector<BatchPlanEntry> files; // the shard's accepted files, in listing order
  std::vector<int> skipped_ranks;    // as in BatchReport
  std::vector<int> order;
  std::string names_digest;
  // As in BatchReport: the sorted names, and the shard's skipped names
  // with their reasons.
  std::vector<std::string> names;
  std::vector<bv::SkippedFile> skipped_files;
  // Set as in BatchReport when no name of the listing is an accepted file.
  std::optional<Error> error;
};

// The loudness curve of a file (momentary, short-term and true peak per
// 100 ms step, with its integrated loudness and range), for pictures.
using LoudnessCurve = bv::LoudnessCurve;
Result<LoudnessCurve> loudness_curve(const std::string &path);

// The version text, e.g. "1.0.2 (libavformat 59.27.100, RNNoise)".
const char *version();

// Decodes and measures the file at path. With progress, reports "decode"
// at least once per second of audio and "measure" at the end, and fails
// with "cancelled" when progress says stop (analysis/probe.h). threads
// bounds the threads the measurement starts (1: none, the calling thread
// alone); the report is the same whatever it is.
Result<ProbeReport> probe(const std::string &path, Progress *progress = nullptr,
                          int threads = kProbeThreads);

// ready, when given, is called with the finished report just before the
// output is put in place: a host makes what it hands out there, so that
// nothing can fail once the destination is replaced (a failure it returns
// fails the call, the destination as it was).
// planned, when given, is called before any audio is decoded with the
// output choices the writer changes or ignores (the report's "warnings"
// after the options document's); a failure it returns fails the call.
using ReportReady = std::function<Status(const EnhanceReport &)>;
using OutputPlanned = std::function<Status(const std::vector<std::string> &)>;
Result<EnhanceReport> enhance(const std::string &src, const std::string &dst,
                              const EnhanceOptions &options, Progress *progress = nullptr,
                              const ReportReady &ready = nullptr,
                              const OutputPlanned &planned = nullptr);

// Enhances every audio file of src_dir (of the selection's shard) into
// dst_dir with the options document options_json (nullptr or "" for the
// defaults; a document that does not parse fails each file with its
// message). jobs > 1 enhances that many files at once; the report is the
// same as with one job. An output that would replace another input of the
// batch (dst_dir is src_dir), or that another input of the batch also
// writes, fails that file and nothing is written for it.
Result<BatchReport> batch(const std::string &src_dir, const std::string &dst_dir,
                          const char *options_json, Progress *progress = nullptr, int jobs = 1,
                          const BatchSelection &selection = {});

// The plan of batch: listing, skipping, naming, collisions, the shard and
// resume, with dst_dir created; fails where batch would fail before
// enhancing. Given the options document, it also fails as batch does for
// album mode with more than one shard.
Result<BatchPlan> batch_plan(const std::string &src_dir, const std::string &dst_dir,
                             const BatchSelection &selection = {},
                             const char *options_json = nullptr);

} // namespace bv::core

// ---- Loudness tags (ReplayGain 2.0, R128) without re-encoding ----
namespace bv::core {

// One file of a tag call.
struct TagFile {
  std::string path;
  bool ok = false;
  std::string error;        // why it failed (ok false)
  std::string container;    // "flac", "ogg", "opus", "mp3" or "m4a"
  double loudness_lufs = 0; // integrated loudness of the decoded audio
  double peak_dbtp = 0;     // its true peak
  // The gains written: ReplayGain 2.0 to -18 LUFS in dB, and for Opus the
  // R128 gain to -23 LUFS (in dB here; the tag holds it in 1/256 dB).
  double track_gain_db = 0;
  std::optional<double> album_gain_db; // album mode only
};

struct TagAlbum {
  double loudness_lufs = 0; // gated loudness of all measured files as one
  double peak_dbtp = 0;     // the loudest true peak among them
  double gain_db = 0;       // ReplayGain 2.0 album gain (-18 LUFS)
};

struct TagReport {
  std::vector<TagFile> files; // in the order given
  int tagged = 0;
  int failed = 0;
  std::optional<TagAlbum> album;
};

// Measures every file (decoded, EBU R128 integrated loudness and true
// peak) and writes its loudness tags: ReplayGain 2.0 track gain and peak
// (and, with album, the album gain and peak) into FLAC, Ogg Vorbis, MP3
// (ID3v2 TXXX) and MP4/M4A (iTunes freeform atoms), R128 track (and
// album) gain into Opus. Earlier REPLAYGAIN_* and R128_* tags are
// replaced; the audio packets, the other tags, chapters and cover art
// stay, and each file is replaced atomically. jobs > 1 works on that many
// files at once. A file that fails is reported and leaves its file as it
// was; the call fails only when cancelled ("cancelled"; files already
// tagged stay tagged) or given no files.
Result<TagReport> tag(const std::vector<std::string> &paths, bool album, int jobs = 1,
                      Progress *progress = nullptr);

} // namespace bv::core
