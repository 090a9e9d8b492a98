// Shard reports and putting them back together.
//
// A shard report is the batch report of one shard with keys added: the
// shard ("shard", "shards"), the batch ("in_dir", "out_dir", "options": the
// options document or null), the whole listing ("names": how many names,
// "names_digest": a hash of the sorted names, "order": for each position of
// the sorted listing the name's position in the directory's listing),
// "skipped_ranks" (sorted positions of the shard's skipped names) and, in
// each entry, "rank" (its position in the sorted listing) and "resumed":true
// when an earlier run's output was kept. Merging rebuilds the plain report:
// entries in the directory order the report of shard 0 saw, totals summed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/brevane_core.h"

namespace bv::cli {

// What a shard report says about the batch besides the report itself.
struct ShardOf {
  int shard = 0;
  int shards = 1;
  std::string in_dir;
  std::string out_dir;
  std::optional<std::string> options; // the document as handed to the library
};

// The shard report, or nothing when it cannot be written as JSON.
std::optional<std::string> shard_report_json(const core::BatchReport &report, const ShardOf &of);

// The plan of a batch as JSON: the shard keys, the listing keys, and for
// each accepted file "in", "rank", "in_path", "out", "out_path", "error"
// when it fails without being read, "resumed":true when its output is kept.
std::optional<std::string> plan_json(const core::BatchPlan &plan, const ShardOf &of);

struct MergeResult {
  std::optional<core::BatchReport> report; // when merged
  std::string in_dir;                      // of the merged batch
  std::string error;                       // why the reports were refused
};

// Merges shard reports given as (file name, text). Refuses reports that do
// not parse or contradict themselves, of different batches (directories,
// options, shard count, listing), and a shard missing or given twice.
MergeResult merge_reports(const std::vector<std::pair<std::string, std::string>> &reports);

// Writes text to path through a temporary beside it and a rename, so the
// file is whole or absent. Returns the reason when it fails.
std::optional<std::string> write_atomically(const std::string &path, const std::string &text);

} // namespace bv::cli
