// The enhance operation: decode, measure, process, write, report.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "analysis/file_meter.h"
#include "base/error.h"
#include "base/progress.h"
#include "enhance/report.h"
#include "options/options.h"

namespace bv {

struct CallPlan;

// What a host's debugging switches ask of one call, read once where the
// call enters the library.
struct CallHooks {
  // A filter description run over the working audio in place of the
  // chain, printing its loudness; no file is written (BV_TEST_CHAIN).
  const char *test_chain = nullptr;
  // Called with the call's plan before any step runs (a test that adds a
  // step of its own, say).
  std::function<void(CallPlan *)> edit_plan;
  // Called with the finished report just before the output is put in
  // place; a failure it returns fails the call with the destination as it
  // was. A host makes what it hands out of the report here, so that nothing
  // can fail once the destination is replaced.
  std::function<Status(const EnhanceReport &)> before_commit;
  // Called, once the output is planned and before any audio is decoded,
  // with the output choices the writer changes or ignores (a bit rate the
  // encoder cannot code, a bit depth a lossy format has no use for); a
  // failure it returns fails the call. The report lists them in "warnings"
  // after the options document's.
  std::function<Status(const std::vector<std::string> &)> output_planned;
};

// The whole enhance call: checks that in_path is a regular file ("file not
// found: <path>"), then decodes it, measures, processes, writes out_path and
// measures what was written. The working audio is kept in a spill file
// beside out_path (or in the temporary directory), never whole in memory.
// progress may be null; when it cancels, the call fails with "cancelled"
// and out_path is left as it was.
Result<EnhanceReport> enhance_file(const char *in_path, const char *out_path,
                                   const EnhanceOptions &opts, Progress *progress = nullptr,
                                   const CallHooks &hooks = {});

} // namespace bv
