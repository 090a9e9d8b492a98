// The exported C interface: a thin shell over the core API. Each function
// checks its arguments, calls the core, keeps the error text and turns the
// report into the JSON text the caller receives. No C++ exception crosses
// into the caller.
//
// The first three operations keep the error text and the report text until
// the next call, as the header documents; they are serialized by a lock, so
// a host that calls from several threads at once gets each call whole.
//
// Their counterparts with progress (brevane_probe2 and the others) share
// nothing: the report and the message are copied into memory the caller
// owns, and the result is an error code, so they take no lock and calls on
// different threads overlap.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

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

// The result code of a failure, from its kind; input is the file the call
// read, when it read one.
int code_of(const bv::Error &error, const char *input) {
  const std::string_view m = error.message;
  switch (error.kind) {
  case bv::ErrorKind::Cancelled: return BREVANE_ERR_CANCELLED;
  case bv::ErrorKind::NotFound: return BREVANE_ERR_NOT_FOUND;
  case bv::ErrorKind::Unsupported: return BREVANE_ERR_UNSUPPORTED;
  case bv::ErrorKind::OutOfMemory: return BREVANE_ERR_OUT_OF_MEMORY;
  case bv::ErrorKind::InvalidOptions: return BREVANE_ERR_INVALID_OPTIONS;
  case bv::ErrorKind::Io:
    // FFmpeg refusing to open an input that is there and readable means it
    // does not know the format (a text file under an audio name), not that
    // the system failed to read it.
    if (input &&
        (m.substr(0, 17) == "cannot open input" || m.substr(0, 23) == "cannot read stream info") &&
        bv::is_regular_file(input) && ::access(input, R_OK) == 0)
      return BREVANE_ERR_UNSUPPORTED;
    return BREVANE_ERR_IO;
  case bv::ErrorKind::Internal: break;
  }
  // Failures of no particular kind: decoding, filtering, encoding. A fault
  // of the library itself says so; a batch that finds nothing to do has no
  // kind of its own.
  if (m.substr(0, 14) == "internal error")
    return BREVANE_ERR_INTERNAL;
  if (m.substr(0, 21) == "no audio files found ")
    return BREVANE_ERR_NOT_FOUND;
  return BREVANE_ERR_FAILED;
}

// A malloc'ed copy of text, or nullptr when there is no memory.
char *copy_text(std::string_view text) noexcept {
  char *out = static_cast<char *>(std::malloc(text.size() + 1));
  if (out) {
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
  }
  return out;
}

// The host's callback as the core's progress interface; a non-zero answer
// cancels the call.
class CallbackProgress final : public bv::Progress {
public:
  CallbackProgress(brevane_progress_fn fn, void *user) : fn_(fn), user_(user) {}
  bool update(const bv::ProgressInfo &info) override {
    return !fn_ || fn_(bv::stage_name(info.stage), info.fraction, user_) == 0;
  }

private:
  brevane_progress_fn fn_;
  void *user_;
};

// The outcome of one call of the second family, handed out at the end.
struct Outcome {
  int code = BREVANE_OK;
  std::string message;
  std::optional<std::string> report;
  // The report as the caller's copy, made before the output was put in
  // place (enhance); handed out as it is.
  char *ready_json = nullptr;
  const char *input = nullptr; // the input file, for telling its failures apart
  void null_args() {
    code = BREVANE_ERR_INVALID_ARGUMENT;
    message = "null args";
  }
  void failed(const bv::Error &error) {
    code = code_of(error, input);
    message = error.message;
  }
};

// Runs the body with no lock and nothing shared, then hands the report and
// the message to the caller. An escaping exception becomes "oom" or
// "internal error".
template <class F> int call2(char **out_json, char **out_error, F &&body) noexcept {
  if (out_json)
    *out_json = nullptr;
  if (out_error)
    *out_error = nullptr;
  Outcome outcome;
  try {
    if (!out_json)
      outcome.null_args();
    else
      body(outcome);
  } catch (const std::bad_alloc &) {
    std::free(outcome.ready_json);
    outcome = Outcome{BREVANE_ERR_OUT_OF_MEMORY, "oom", std::nullopt, nullptr, nullptr};
  } catch (...) {
    std::free(outcome.ready_json);
    outcome = Outcome{BREVANE_ERR_INTERNAL, "internal error", std::nullopt, nullptr, nullptr};
  }
  if (outcome.ready_json && out_json) {
    *out_json = outcome.ready_json;
    outcome.ready_json = nullptr;
  } else if (outcome.report && out_json) {
    *out_json = copy_text(*outcome.report);
    if (!*out_json && outcome.code == BREVANE_OK)
      outcome = Outcome{BREVANE_ERR_OUT_OF_MEMORY, "oom", std::nullopt, nullptr, nullptr};
  }
  std::free(outcome.ready_json);
  if (outcome.code != BREVANE_OK && out_error)
    *out_error = copy_text(outcome.message);
  return outcome.code;
}

// Stores the report text, or fails with "json serialize failed".
void keep_report(std::optional<std::string> text, Outcome &outcome) {
  if (!text)
    outcome.failed(bv::fail("json serialize failed"));
  else
    outcome.report = std::move(text);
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
    // The report's text is made before the output is put in place, so that
    // nothing can fail once the destination is replaced; it is handed out
    // only when the call succeeds (putting the output in place can still
    // fail, and then the caller's pointer and the last report stay as they
    // were).
    std::string text;
    const bv::core::ReportReady ready = [&](const bv::core::EnhanceReport &report) -> bv::Status {
      std::optional<std::string> made = bv::core::to_json(report);
      if (!made)
        return bv::fail("json serialize failed");
      text = std::move(*made);
      return {};
    };
    bv::Result<bv::core::EnhanceReport> r =
        parsed.ok() ? bv::core::enhance(in_path, out_path, opts, nullptr, ready)
                    : bv::Result<bv::core::EnhanceReport>(parsed.error());
    if (!r.ok()) {
      set_error(r.message());
      return -1;
    }
    if (r->test_chain_status)
      return *r->test_chain_status;
    g_report.swap(text);
    *out_json = g_report.c_str();
    return 0;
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

BREVANE_API int brevane_probe2(const char *in_path, brevane_progress_fn progress, void *user,
                               char **out_json, char **out_error) {
  return call2(out_json, out_error, [&](Outcome &outcome) {
    if (!in_path) {
      outcome.null_args();
      return;
    }
    outcome.input = in_path;
    CallbackProgress reporter(progress, user);
    bv::Result<bv::core::ProbeReport> r = bv::core::probe(in_path, &reporter);
    if (!r.ok()) {
      outcome.failed(r.error());
      return;
    }
    keep_report(bv::core::to_json(*r), outcome);
  });
}

BREVANE_API int brevane_enhance2(const char *in_path, const char *out_path,
                                 const char *options_json, brevane_progress_fn progress, void *user,
                                 char **out_json, char **out_error) {
  return call2(out_json, out_error, [&](Outcome &outcome) {
    if (!in_path || !out_path) {
      outcome.null_args();
      return;
    }
    outcome.input = in_path;
    // The same test and message as brevane_enhance: a directory or a device
    // is "not a regular file", a path that is not there "file not found".
    if (bv::Status found = bv::check_input_file(in_path); !found.ok()) {
      outcome.failed(found.error());
      return;
    }
    bv::EnhanceOptions opts;
    if (bv::Status parsed = bv::parse_options(options_json, &opts); !parsed.ok()) {
      outcome.failed(parsed.error());
      return;
    }
    CallbackProgress reporter(progress, user);
    // The caller's copy of the report is made before the output is put in
    // place, so that nothing can fail once the destination is replaced.
    const bv::core::ReportReady ready = [&](const bv::core::EnhanceReport &report) -> bv::Status {
      std::optional<std::string> text = bv::core::to_json(report);
      if (!text)
        return bv::fail("json serialize failed");
      outcome.ready_json = copy_text(*text);
      if (!outcome.ready_json)
        return bv::oom_error();
      return {};
    };
    bv::Result<bv::core::EnhanceReport> r =
        bv::core::enhance(in_path, out_path, opts, &reporter, ready);
    if (!r.ok()) {
      std::free(outcome.ready_json);
      outcome.ready_json = nullptr;
      outcome.failed(r.error());
      return;
    }
    if (r->test_chain_status) {
      // The debugging chain writes no report; its status is the result.
      outcome.code = *r->test_chain_status ? BREVANE_ERR_FAILED : BREVANE_OK;
      outcome.message = "test chain failed";
      return;
    }
  });
}

BREVANE_API int brevane_batch2(const char *in_dir, const char *out_dir, const char *options_json,
                               brevane_progress_fn progress, void *user, char **out_json,
                               char **out_error) {
  return call2(out_json, out_error, [&](Outcome &outcome) {
    if (!in_dir || !out_dir) {
      outcome.null_args();
      return;
    }
    bv::EnhanceOptions opts;
    const int jobs = bv::parse_options(options_json, &opts).ok() ? opts.jobs : 1;
    CallbackProgress reporter(progress, user);
    bv::Result<bv::core::BatchReport> r =
        bv::core::batch(in_dir, out_dir, options_json, &reporter, jobs);
    if (!r.ok()) {
      outcome.failed(r.error());
      return;
    }
    keep_report(bv::core::to_json(*r), outcome);
    if (outcome.code == BREVANE_OK && r->error)
      outcome.failed(*r->error);
  });
}

BREVANE_API int brevane_tag(const char *const *paths, int count, int album, int jobs,
                            brevane_progress_fn progress, void *user, char **out_json,
                            char **out_error) {
  return call2(out_json, out_error, [&](Outcome &outcome) {
    if (!paths || count < 1) {
      outcome.null_args();
      return;
    }
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      if (!paths[i]) {
        outcome.null_args();
        return;
      }
      files.emplace_back(paths[i]);
    }
    CallbackProgress reporter(progress, user);
    bv::Result<bv::core::TagReport> r =
        bv::core::tag(files, album != 0, std::clamp(jobs, 1, 256), &reporter);
    if (!r.ok()) {
      outcome.failed(r.error());
      return;
    }
    keep_report(bv::core::to_json(*r), outcome);
  });
}

BREVANE_API void brevane_free(void *text) { std::free(text); }

} // extern "C"
