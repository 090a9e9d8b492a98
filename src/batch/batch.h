// The batch operation: enhance every audio file of a directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/progress.h"

namespace bv {

// The most names a listing keeps, and the bytes of a name kept.
inline constexpr int kMaxNames = 512;
inline constexpr std::size_t kNameMax = 279;

// What became of one listed name.
struct BatchFile {
  std::string in;         // the name in the input directory
  bool ok = false;
  std::string out;        // output name, when ok
  int64_t size_bytes = 0; // when ok
  std::string error;      // when not ok
};

struct BatchOutcome {
  std::vector<BatchFile> files; // files handed to enhance, in listing order
  int processed = 0;
  int failed = 0;
  int skipped = 0;
  int64_t total_bytes = 0;
  // Set when no file was handed to enhance; the outcome is complete all
  // the same.
  std::optional<Error> error;
};

// One name of the listing and what the batch does with it.
struct BatchItem {
  std::string name;
  bool skip = false;    // not an accepted audio file (or not a regular file)
  std::string in_path;  // when not skipped
  std::string out_name; // when not skipped
  std::string out_path; // when not skipped
};

// The output extension an input extension gets, or nullptr when the input
// extension is not accepted.
const char *output_extension(const char *ext);

// The rules for one name: accepted extension, regular file, output name.
BatchItem plan_item(const std::string &in_dir, const std::string &out_dir, const std::string &name);

// Lists in_dir (names not beginning with ".", in the directory's own order,
// at most kMaxNames, each cut to kNameMax bytes) and plans each name.
Result<std::vector<BatchItem>> plan_batch(const std::string &in_dir, const std::string &out_dir);

// The whole batch: checks that in_dir is a directory ("input dir not
// found: <dir>"), creates out_dir with its parents, lists and enhances every
// accepted file with the options document (nullptr or "" for the defaults).
// jobs > 1 enhances that many files at once on threads of this call, all
// joined before it returns; the outcome is the same as with one job.
Result<BatchOutcome> batch_dir(const char *in_dir, const char *out_dir, const char *options_json,
                               Progress *progress = nullptr, int jobs = 1);

} // namespace bv
