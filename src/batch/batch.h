// The batch operation: enhance every audio file of a directory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "enhance/driver.h"

namespace bv {

// The most names a listing keeps, and the bytes of a name kept.
inline constexpr int kMaxNames = 512;
inline constexpr std::size_t kNameMax = 279;

// The loudness figures of one enhanced file, as its enhance call reports
// them: integrated loudness (LUFS) and true peak (dBTP, -70 when not
// measured) of the input and of the written output.
struct FileFigures {
  double before_lufs = 0;
  double after_lufs = 0;
  double before_peak = 0;
  double after_peak = 0;
};

// What became of one listed name.
struct BatchFile {
  std::string in; // the name in the input directory
  bool ok = false;
  std::string out;        // output name, when ok
  int64_t size_bytes = 0; // when ok
  std::string error;      // when not ok
  int rank = 0;           // position of the name in the sorted listing
  bool resumed = false;   // ok because an earlier run's output was kept
  // When ok: the enhance call's figures. A resumed file's are measured
  // again, from its input and its kept output, as the enhance call measures
  // them; they are absent when either cannot be measured.
  std::optional<FileFigures> figures = std::nullopt;
  // Album mode: the file's true-peak ceiling held it below the album gain.
  bool gain_limited = false;
};

// Which part of the listing a batch works on. The names are sorted (byte
// order) and the one at position r of the sorted listing belongs to shard
// r % shards, so the shards of one directory cover every name exactly once
// whatever order each machine's directory listing gives.
struct BatchSelection {
  int shard = 0;  // 0 to shards - 1
  int shards = 1; // 1: the whole listing
  // A file whose output is a regular file newer than the input is not
  // enhanced again: it counts as enhanced, with the output's size.
  bool resume = false;
  // The command's policy for what is already there (the library's own
  // default replaces): keep_existing skips a file whose output exists (other
  // than the input itself), keep_inputs one whose output is its own input;
  // both are listed as skipped with the reason "exists".
  bool keep_existing = false;
  bool keep_inputs = false;
  // False: the output directory is not made (a dry run).
  bool make_out_dir = true;
  // Subdirectories too (names not beginning with "."), their names relative
  // to in_dir ("sub/a.wav"); outputs mirror them under out_dir.
  bool recursive = false;
  // Output naming: suffix goes after the stem ("a" + "-master" + ".wav"),
  // format replaces the output extension (lower case, as writers take it).
  std::string suffix{};
  std::string format{};
  // Explicit inputs: when not empty, the batch works on these paths (files,
  // or directories whose files it lists) instead of listing in_dir. A
  // file's name in the batch is its base name; a directory's files are
  // named as in a listing of that directory.
  std::vector<std::string> inputs{};
  // Told of each file the batch enhances (or keeps) as soon as it is done,
  // with its entry as the outcome will hold it; calls are serialized. The
  // files are started in sorted order.
  std::function<void(const BatchFile &)> on_file{};
};

// A name the batch left out, and why ("not an audio file", "not a regular
// file", "over the listing limit", "exists").
struct SkippedFile {
  std::string name;
  std::string reason;
};

// The figures of a batch in album mode: the gated loudness of all its
// measured files taken as one programme (LUFS), their highest true peak
// (dBTP), and the one gain every file was given (dB): the target minus the
// album loudness, or less where that would put the loudest peak over the
// true-peak ceiling (limited; not with "album_limit": "track", where each
// file stops at the ceiling on its own). after_lufs is the written outputs'
// loudness measured the same way, absent when one cannot be measured.
struct AlbumFigures {
  double loudness_lufs = 0;
  double true_peak_db = 0;
  double gain_db = 0;
  std::optional<double> after_lufs = std::nullopt;
  bool limited = false;
};

// The album gain: target minus loudness, and with limit_album set no more
// than keeps the album's highest true peak under the ceiling. The peak is
// read to a tenth of a dB, so the gain keeps half of that in hand: the
// loudest file's own ceiling then does not lower it further. *limited tells
// whether the ceiling lowered it. An album whose loudness is at or under
// the absolute gate (-70 LUFS: nothing but silence or noise under it) gets
// no gain.
double album_gain(double target_lufs, double album_lufs, double album_peak, double ceiling,
                  bool limit_album, bool *limited);

// What a batch reports. The batch layer's result and the core's report are
// this one struct; its JSON writer is in the core (batch_json).
struct BatchReport {
  std::vector<BatchFile> files; // the shard's accepted files, in listing order
  int processed = 0;
  int failed = 0;
  int skipped = 0;
  double total_mb = 0; // the outputs' sizes in MiB
  // Set when no name of the whole listing is an accepted file (whatever the
  // shard): "no audio files found in <dir>"; the report is complete all the
  // same.
  std::optional<Error> error;
  // Album mode with loudness normalization: the album's figures, when at
  // least one file was measured; written as "album" after the other
  // members.
  std::optional<AlbumFigures> album;
  // Not in the report's JSON; for putting shard reports back together.
  // The whole listing: order[r] is the listing position of the name at
  // position r of the sorted listing; names_digest a hash of the sorted
  // names (16 hex digits); skipped_ranks the sorted positions of the
  // shard's skipped names.
  std::vector<int> order;
  std::string names_digest;
  std::vector<int> skipped_ranks;
  // The sorted names themselves, so that a shard's entries can be checked
  // against them.
  std::vector<std::string> names;
  // The names left out, with the reason, in sorted order ("skipped_files",
  // after the members above, only when not empty), and what the options
  // document held that was ignored ("warnings", last, only when not empty).
  std::vector<SkippedFile> skipped_files;
  std::vector<std::string> warnings;
  // Not in the report's JSON: the output naming the batch ran with
  // (BatchSelection's suffix and format), so that shard reports of batches
  // that name their outputs differently are not put together.
  std::string suffix;
  std::string format;
};

// One name of the listing and what the batch does with it.
struct BatchItem {
  std::string name;
  bool skip = false;       // not an accepted audio file (or not a regular file)
  std::string skip_reason; // when skipped
  std::string in_path;     // when not skipped
  std::string out_name;    // when not skipped
  std::string out_path;    // when not skipped
  // Filled in by plan_batch:
  int rank = 0;         // position in the sorted listing
  bool selected = true; // belongs to the shard asked for
  std::string error;    // when not skipped: why it fails without being read
  bool resumed = false; // when selected: its output is kept (resume)
};

// The listing and the decisions taken on it before anything is written.
struct BatchPlan {
  std::vector<BatchItem> items; // in listing order
  std::vector<int> order;       // order[rank] = listing position
  std::string digest;           // of the sorted names
  bool any_accepted = false;    // some name of the whole listing is not skipped
};

// The output extension an input extension gets, or nullptr when the input
// extension is not accepted. any_case: the extension matches in any case.
const char *output_extension(const char *ext, bool any_case = false);

// How names are read and outputs named; plan_dir fills the first two from
// the options document.
struct NameRules {
  bool any_case = false;     // extensions match in any case
  int max_names = kMaxNames; // names beyond it are skipped
  std::string suffix;        // after the output's stem
  std::string format;        // replaces the output's extension
};

// The rules for one name: accepted extension, regular file, output name.
// in_path is in_dir/name unless given.
BatchItem plan_item(const std::string &in_dir, const std::string &out_dir, const std::string &name,
                    const NameRules &rules = {}, const std::string &in_path = {});

// Lists in_dir (names not beginning with ".", in the directory's own order,
// at most kMaxNames, each cut to kNameMax bytes), plans each name, ranks the
// names and marks the shard's. Outputs that would destroy a file of the
// batch fail in the plan, decided on the whole listing so that neither the
// job count nor the shard changes the outcome: an output named like another
// input in the same folder (out_dir is in_dir), and an output name two
// inputs share, which goes to the input that keeps its name, else to the
// first in sorted order. An input written onto itself is allowed. out_dir
// must exist for the same-folder test to see it.
Result<BatchPlan> plan_batch(const std::string &in_dir, const std::string &out_dir,
                             const BatchSelection &selection = {}, const NameRules &rules = {});

// What batch_dir would do, without enhancing anything: the same checks,
// out_dir created, then plan_batch. With an options document (nullptr: the
// defaults), album mode with more than one shard fails before anything is
// made: the album gain needs every file of the listing.
Result<BatchPlan> plan_dir(const char *in_dir, const char *out_dir,
                           const BatchSelection &selection = {},
                           const char *options_json = nullptr);

// The whole batch: checks that in_dir is a directory ("input dir not
// found: <dir>"), creates out_dir with its parents, lists and enhances every
// accepted file of the shard with the options document (nullptr or "" for
// the defaults). jobs > 1 enhances that many files at once on threads of
// this call, all joined before it returns; the outcome is the same as with
// one job. A selection outside 0 <= shard < shards fails the call.
//
// Album mode ("album": true with loudness normalization on) first measures
// every accepted file (kept outputs' inputs included), as many at once as
// there are jobs; a file that fails to measure fails its entry and is left
// out of the album. Every other file is then enhanced with the one album
// gain. Album mode with more than one shard fails the call (plan_dir).
// The cores this process may run on (its CPU affinity).
int usable_cores();

// The "threads" each of `jobs` calls at once may run on so that together
// they stay within `cores`, counting each call's own thread (a call with T
// above 1 has T + 1 alive, with 1 only its own): at most `threads` (a
// call's default) and at least one, which runs a call's steps in turn. A
// batch whose options document does not give "threads" runs its calls
// with this many.
int threads_per_job(int jobs, int threads, int cores);

// hooks are those of every enhance call the batch makes.
Result<BatchReport> batch_dir(const char *in_dir, const char *out_dir, const char *options_json,
                              Progress *progress = nullptr, int jobs = 1,
                              const BatchSelection &selection = {}, const CallHooks &hooks = {});

} // namespace bv
