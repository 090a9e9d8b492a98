/*
 * Gives hosts the core's calls as thin wrappers over the analysis, enhance and batch layers,
 * turning std::string paths into C strings and passing results and errors back. The two calls that
 * enhance first read the debugging switch from the environment into a fresh hooks value, which
 * then travels down with the call. The batch plan is the one result reshaped here: the lower
 * layer's list of items is split into accepted files and skipped names of the shard.
 */
#include "core/brevane_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavformat/version.h>
}

#include "base/version.h"

namespace bv::core {

const char *version() {
  // Built once, on first use; the same address every time.
  static const std::string text = [] {
    char buf[160];
    // The libavformat numbers are macros from the headers, fixed at compile time, so they do not
    // follow a shared library swapped in later. snprintf cuts text that does not fit the buffer
    // and still ends it with a NUL.
    std::snprintf(buf, sizeof buf, "%s (libavformat %d.%d.%d, RNNoise)", BV_VERSION,
                  LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO);
    return std::string(buf);
  }();
  return text.c_str();
}

} // namespace bv::core

#include "analysis/probe.h"
#include "batch/batch.h"
#include "enhance/driver.h"

namespace bv::core {

Result<LoudnessCurve> loudness_curve(const std::string &path) {
  return bv::loudness_curve(path.c_str());
}

Result<ProbeReport> probe(const std::string &path, Progress *progress, int threads) {
  return probe_file(path.c_str(), progress, threads);
}

namespace {

// The debugging switches of a call, read once as it enters the library.
CallHooks hooks_from_environment() {
  CallHooks h;
  // getenv gives null when the variable is unset.
  h.test_chain = std::getenv("BV_TEST_CHAIN");
  return h;
}

} // namespace

Result<EnhanceReport> enhance(const std::string &src, const std::string &dst,
                              const EnhanceOptions &options, Progress *progress,
                              const ReportReady &ready, const OutputPlanned &planned) {
  CallHooks hooks = hooks_from_environment();
  // Both callbacks are empty functions when the caller gave none. Batch calls do not set them:
  // their hooks carry the environment's switch alone.
  hooks.before_commit = ready;
  hooks.output_planned = planned;
  return enhance_file(src.c_str(), dst.c_str(), options, progress, hooks);
}

Result<BatchReport> batch(const std::string &src_dir, const std::string &dst_dir,
                          const char *options_json, Progress *progress, int jobs,
                          const BatchSelection &selection) {
  return batch_dir(src_dir.c_str(), dst_dir.c_str(), options_json, progress, jobs, selection,
                   hooks_from_environment());
}

Result<BatchPlan> batch_plan(const std::string &src_dir, const std::string &dst_dir,
                             const BatchSelection &selection, const char *options_json) {
  Result<bv::BatchPlan> p = plan_dir(src_dir.c_str(), dst_dir.c_str(), selection, options_json);
  if (!p.ok())
    return p.error();
  BatchPlan r;
  // Walking order visits the items by rank: items "b", "a" have order {1, 0} and give names "a",
  // "b". This must come before the loop below, which moves names out of the items. It takes in the
  // whole listing, other shards and skipped names included.
  for (int pos : p->order)
    r.names.push_back(p->items[static_cast<std::size_t>(pos)].name);
  for (bv::BatchItem &item : p->items) {
    if (!item.selected)
      continue;
    if (item.skip) {
      r.skipped_ranks.push_back(item.rank);
      r.skipped_files.push_back(bv::SkippedFile{item.name, item.skip_reason});
      continue;
    }
    r.files.push_back(BatchPlanEntry{std::move(item.name), item.rank, std::move(item.in_path),
                                     std::move(item.out_name), std::move(item.out_path),
                                     std::move(item.error), item.resumed});
  }
  // Items come in listing order, so both lists are sorted to run by rank. Names rank in byte
  // order, which is also how std::string compares, so with distinct names the entries at one index
  // of the two lists belong together.
  std::sort(r.skipped_ranks.begin(), r.skipped_ranks.end());
  std::sort(r.skipped_files.begin(), r.skipped_files.end(),
            [](const bv::SkippedFile &a, const bv::SkippedFile &b) { return a.name < b.name; });
  // Decided on the whole listing: a shard that got no accepted file is no error as long as another
  // shard has one. The plan is returned filled in either way.
  if (!p->any_accepted)
    r.error = fail(ErrorKind::NotFound, "no audio files found in %s", src_dir.c_str());
  r.order = std::move(p->order);
  r.names_digest = std::move(p->digest);
  return r;
}

} // namespace bv::core
