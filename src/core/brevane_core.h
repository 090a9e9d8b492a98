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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct ProbeReport {
  double duration_s = 0;
  int sample_rate = 0;
  int channels = 0;
  double loudness_lufs = 0;
  double true_peak_db = 0;
  double noisefloor_db = 0;
  std::string codec;
  std::string format;
  // The input is damaged (its tail could not be decoded, or it ends
  // clearly short of the length its container declares): the figures are
  // those of the audio that decoded, duration_s its length. Written as
  // "input_damaged": true after the other members, and only when set.
  bool input_damaged = false;
  int64_t packets_lost = 0; // "packets_lost", after it, only when above 0
};

struct EnhanceReport {
  std::string output;
  double before_lufs = 0;
  double after_lufs = 0;
  double before_peak = 0;
  double after_peak = 0;
  double size_mb = 0;
  double duration_s = 0;
  std::vector<std::string> applied;
  // Set when BV_TEST_CHAIN ran instead of the chain: 1 when its description
  // failed, else 0. No file was written and the other fields are empty.
  std::optional<int> test_chain_status;
  // Set when the options asked for one loudness pass ("loudness_passes": 1):
  // the passes the normalization took. Written after the other members.
  std::optional<int> loudness_passes;
  // How the second loudness pass levelled the audio ("linear", "dynamic",
  // "gain" or "skipped"; "loudnorm_mode"), why when it was not linear
  // ("loudnorm_note", written only when not empty), and the loudness range
  // of the input and of the written file in LU ("lra_before", "lra_after").
  // Written after the members above.
  std::string loudnorm_mode;
  std::string loudnorm_note;
  double lra_before = 0;
  double lra_after = 0;
  // Set when the input was already within skip_within_lu of the target and
  // was copied or only re-encoded ("skipped_reason").
  std::optional<std::string> skipped_reason;
  // Set when the output's encoder could not take the input's rate: the
  // rate it was written at ("output_sample_rate").
  std::optional<int> output_sample_rate;
  // True when the input's tail could not be decoded and the part before it
  // was processed; duration_s is that part's length ("input_damaged", only
  // written when true).
  bool input_damaged = false;
  int64_t packets_lost = 0; // "packets_lost", after it, only when above 0
};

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

struct BatchReport {
  std::vector<BatchEntry> files;
  int processed = 0;
  int failed = 0;
  int skipped = 0;
  double total_mb = 0;
  // Set when no file was handed to enhance ("no audio files found in
  // <dir>"); the report is complete all the same.
  std::optional<Error> error;
  // Album mode: the album's figures, written as "album" after the other
  // members.
  std::optional<AlbumFigures> album;
  // Not in the report's JSON; for putting shard reports back together.
  // The whole listing: order[r] is the directory position of the name at
  // position r of the sorted listing; names_digest is a hash of the sorted
  // names (16 hex digits); skipped_ranks the sorted positions of the
  // shard's skipped names.
  std::vector<int> order;
  std::string names_digest;
  std::vector<int> skipped_ranks;
};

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
  // Set as in BatchReport when no name of the listing is an accepted file.
  std::optional<Error> error;
};

// The version text, e.g. "1.0.2 (libavformat 59.27.100, RNNoise)".
const char *version();

Result<ProbeReport> probe(const std::string &path);

Result<EnhanceReport> enhance(const std::string &src, const std::string &dst,
                              const EnhanceOptions &options, Progress *progress = nullptr);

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
