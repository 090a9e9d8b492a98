#include "core/brevane_core.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavformat/version.h>
}

#include "base/version.h"

namespace bv::core {

const char *version() {
  // Built once, on first use; the same address every time.
  static const std::string text = [] {
    char buf[160];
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

Result<ProbeReport> probe(const std::string &path) {
  Result<ProbeFigures> f = probe_file(path.c_str());
  if (!f.ok())
    return f.error();
  ProbeReport r;
  r.duration_s = f->duration_s;
  r.sample_rate = f->sample_rate;
  r.channels = f->channels;
  r.loudness_lufs = f->loudness_lufs;
  r.true_peak_db = f->true_peak_db;
  r.noisefloor_db = f->noisefloor_db;
  r.codec = std::move(f->codec);
  r.format = std::move(f->format);
  r.input_damaged = f->damaged;
  r.packets_lost = f->packets_lost;
  return r;
}

Result<EnhanceReport> enhance(const std::string &src, const std::string &dst,
                              const EnhanceOptions &options, Progress *progress) {
  Result<EnhanceOutcome> e = enhance_file(src.c_str(), dst.c_str(), options, progress);
  if (!e.ok())
    return e.error();
  EnhanceReport r;
  r.test_chain_status = e->test_chain_status;
  if (r.test_chain_status)
    return r;
  r.output = dst;
  r.before_lufs = e->before_lufs;
  r.after_lufs = e->after_lufs;
  r.before_peak = e->before_peak;
  r.after_peak = e->after_peak;
  r.size_mb = static_cast<double>(e->size_bytes) * (1.0 / 1048576.0);
  r.duration_s = e->duration_s;
  r.applied = std::move(e->applied);
  r.loudness_passes = e->loudness_passes;
  r.loudnorm_mode = std::move(e->loudnorm_mode);
  r.loudnorm_note = std::move(e->loudnorm_note);
  r.lra_before = e->lra_before;
  r.lra_after = e->lra_after;
  r.skipped_reason = std::move(e->skipped_reason);
  r.output_sample_rate = e->output_sample_rate;
  r.input_damaged = e->input_damaged;
  r.packets_lost = e->packets_lost;
  return r;
}

Result<BatchReport> batch(const std::string &src_dir, const std::string &dst_dir,
                          const char *options_json, Progress *progress, int jobs,
                          const BatchSelection &selection) {
  Result<BatchOutcome> b =
      batch_dir(src_dir.c_str(), dst_dir.c_str(), options_json, progress, jobs, selection);
  if (!b.ok())
    return b.error();
  BatchReport r;
  r.files = std::move(b->files);
  r.processed = b->processed;
  r.failed = b->failed;
  r.skipped = b->skipped;
  r.total_mb = static_cast<double>(b->total_bytes) / 1048576.0;
  r.error = std::move(b->error);
  r.album = b->album;
  r.order = std::move(b->order);
  r.names_digest = std::move(b->digest);
  r.skipped_ranks = std::move(b->skipped_ranks);
  return r;
}

Result<BatchPlan> batch_plan(const std::string &src_dir, const std::string &dst_dir,
                             const BatchSelection &selection, const char *options_json) {
  Result<bv::BatchPlan> p = plan_dir(src_dir.c_str(), dst_dir.c_str(), selection, options_json);
  if (!p.ok())
    return p.error();
  BatchPlan r;
  for (bv::BatchItem &item : p->items) {
    if (!item.selected)
      continue;
    if (item.skip) {
      r.skipped_ranks.push_back(item.rank);
      continue;
    }
    r.files.push_back(BatchPlanEntry{std::move(item.name), item.rank, std::move(item.in_path),
                                     std::move(item.out_name), std::move(item.out_path),
                                     std::move(item.error), item.resumed});
  }
  std::sort(r.skipped_ranks.begin(), r.skipped_ranks.end());
  if (!p->any_accepted)
    r.error = fail("no audio files found in %s", src_dir.c_str());
  r.order = std::move(p->order);
  r.names_digest = std::move(p->digest);
  return r;
}

} // namespace bv::core
