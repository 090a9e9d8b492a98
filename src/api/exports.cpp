// The exported C interface: a thin shell over the core API. Each function
// checks its arguments, calls the core, keeps the error text and turns the
// report into the JSON text the caller receives. No C++ exception crosses
// into the caller.
//
// The error text and the report text are the library's until the next
// call, as the header documents; calls are serialized by a lock, so a host
// that calls from several threads at once gets each call whole.
#include <cstdio>
#include <mutex>
#include <string>

#include "base/fs.h"
#include "brevane/brevane.h"
#include "core/brevane_core.h"
#include "core/report_json.h"
#include "options/options.h"

namespace {

std::mutex g_call_lock;
char g_err[bv::kErrSize];
std::string g_report;

void set_error(const std::string &message) {
  std::snprintf(g_err, sizeof g_err, "%s", message.c_str());
}

// Stores the report text and hands out its address, or records "json
// serialize failed".
int store_report(const std::optional<std::string> &text, const char **out_json) {
  if (!text) {
    set_error("json serialize failed");
    return -1;
  }
  g_report = *text;
  *out_json = g_report.c_str();
  return 0;
}

// Runs one call under the lock with the error text emptied first; an
// escaping exception becomes "oom" or "internal error" and -1.
template <class F> int call(F &&body) noexcept {
  std::lock_guard<std::mutex> lock(g_call_lock);
  g_err[0] = '\0';
  try {
    return body();
  } catch (const std::bad_alloc &) {
    set_error("oom");
  } catch (...) {
    set_error("internal error");
  }
  return -1;
}

} // namespace

extern "C" {

BREVANE_API const char *brevane_version(void) { return bv::core::version(); }

BREVANE_API const char *brevane_last_error(void) { return g_err; }

BREVANE_API int brevane_probe(const char *in_path, const char **out_json) {
  return call([&] {
    if (!in_path || !out_json) {
      set_error(bv::fail("null args").message);
      return -1;
    }
    bv::Result<bv::core::ProbeReport> r = bv::core::probe(in_path);
    if (!r.ok()) {
      set_error(r.message());
      return -1;
    }
    return store_report(bv::core::to_json(*r), out_json);
  });
}

BREVANE_API int brevane_enhance(const char *in_path, const char *out_path, const char *options_json,
                                const char **out_json) {
  return call([&] {
    if (!in_path || !out_path || !out_json) {
      set_error(bv::fail("null args").message);
      return -1;
    }
    // The input is looked at before the options are read, so a missing file
    // is reported even with a broken document.
    if (bv::Status found = bv::check_input_file(in_path); !found.ok()) {
      set_error(found.message());
      return -1;
    }
    bv::EnhanceOptions opts;
    bv::Status parsed = bv::parse_options(options_json, &opts);
    bv::Result<bv::core::EnhanceReport> r =
        parsed.ok() ? bv::core::enhance(in_path, out_path, opts)
                    : bv::Result<bv::core::EnhanceReport>(parsed.error());
    if (!r.ok()) {
      set_error(r.message());
      return -1;
    }
    if (r->test_chain_status)
      return *r->test_chain_status;
    return store_report(bv::core::to_json(*r), out_json);
  });
}

BREVANE_API int brevane_batch(const char *in_dir, const char *out_dir, const char *options_json,
                              const char **out_json) {
  return call([&] {
    if (!in_dir || !out_dir || !out_json) {
      set_error(bv::fail("null args").message);
      return -1;
    }
    // "jobs" of the options document: how many files are enhanced at once
    // (the report is the same). A document that does not parse leaves one
    // job; batch fails each file with its message.
    bv::EnhanceOptions opts;
    const int jobs = bv::parse_options(options_json, &opts).ok() ? opts.jobs : 1;
    bv::Result<bv::core::BatchReport> r =
        bv::core::batch(in_dir, out_dir, options_json, nullptr, jobs);
    if (!r.ok()) {
      set_error(r.message());
      return -1;
    }
    // The error text is the one the last enhanced file left: empty after a
    // success, its message after a failure.
    if (!r->files.empty() && !r->files.back().ok)
      set_error(r->files.back().error);
    const int rc = store_report(bv::core::to_json(*r), out_json);
    if (r->error) {
      set_error(r->error->message);
      return -1;
    }
    return rc;
  });
}

} // extern "C"
