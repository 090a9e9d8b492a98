// The brevane command: probe, enhance and batch from the shell, with
// readable tables or the library's JSON reports.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "base/worker.h"
#include "core/brevane_core.h"
#include "core/report_json.h"
#include "help.h"
#include "options/options.h"
#include "paths.h"
#include "pictures.h"
#include "progress_bar.h"
#include "report_view.h"
#include "scale.h"
#include "tag.h"

namespace {

using bv::cli::Command;
using bv::cli::Verb;
namespace core = bv::core;

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kCancelled = 130;

int fail(const std::string &message) {
  std::fprintf(stderr, "brevane: %s\n", message.c_str());
  return kFailed;
}

int usage(const Command &cmd, const std::string &reason) {
  const std::string verb = bv::cli::verb_name(cmd.verb);
  std::fprintf(stderr, "brevane %s: %s (see 'brevane %s --help')\n", verb.c_str(), reason.c_str(),
               verb.c_str());
  return kUsage;
}

// Audio is not typed: reading it from a terminal would wait for ever.
constexpr const char kStdinTerminal[] =
    "standard input (-) is a terminal: pipe or redirect a recording into it";

int cancelled() {
  fail("cancelled");
  return kCancelled;
}

// The temporaries that stand in for what the user named: (temporary, name).
using Stand_ins = std::vector<std::pair<std::string, std::string>>;

// A message with each temporary named as the user gave it.
std::string as_given(std::string message, const Stand_ins &names) {
  for (const auto &[temp, name] : names)
    for (std::size_t at = 0; !temp.empty() && (at = message.find(temp, at)) != std::string::npos;
         at += name.size())
      message.replace(at, temp.size(), name);
  return message;
}

// The options document's ignored parts: a line each on standard error (not
// with --quiet), or with --strict a usage error. Returns the status to end
// with, or 0 to go on.
int check_warnings(const Command &cmd, const bv::EnhanceOptions &opts) {
  if (opts.warnings.empty())
    return 0;
  if (cmd.strict)
    return usage(cmd, "options document: " + opts.warnings.front() + " (--strict)");
  if (!cmd.quiet)
    for (const std::string &w : opts.warnings)
      std::fprintf(stderr, "brevane: warning: options document: %s\n", w.c_str());
  return 0;
}

// The output choices the writer changes or ignores, as warnings on
// standard error (the bar, when drawn, cleared first).
void tell_output_warnings(const Command &cmd, const std::vector<std::string> &warnings,
                          bv::cli::ProgressBar *bar) {
  if (cmd.quiet)
    return;
  bar->clear();
  for (const std::string &w : warnings)
    std::fprintf(stderr, "brevane: warning: output: %s\n", w.c_str());
}

// The extension of the last part of a path, without the dot.
std::string extension_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  return path.substr(dot + 1);
}

std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

// "1:02.5" below an hour, "1:02:03" from an hour.
std::string duration_text(double s) {
  if (!(s >= 0))
    s = 0;
  if (s >= 3600)
    return bv::cli::clock_text(s);
  char buf[32];
  const int m = static_cast<int>(s / 60);
  std::snprintf(buf, sizeof buf, "%d:%04.1f", m, s - 60.0 * m);
  return buf;
}

// Prints rows as columns two spaces apart; columns in right_aligned are
// aligned on the right. The last cell of a row shorter than the others (a
// failed file's message) does not widen its column.
void print_table(const std::vector<std::vector<std::string>> &rows,
                 const std::vector<bool> &right_aligned) {
  std::vector<std::size_t> width(right_aligned.size(), 0);
  for (const auto &row : rows)
    for (std::size_t c = 0; c < row.size(); ++c)
      if (c + 1 < row.size() || row.size() == right_aligned.size())
        width[c] = std::max(width[c], row[c].size());
  for (const auto &row : rows) {
    std::string out;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string pad(width[c] > row[c].size() ? width[c] - row[c].size() : 0, ' ');
      if (c > 0)
        out += "  ";
      out += right_aligned[c] ? pad + row[c] : (c + 1 < row.size() ? row[c] + pad : row[c]);
    }
    out.erase(out.find_last_not_of(' ') + 1);
    std::printf("%s\n", out.c_str());
  }
}

template <class Report> bool print_json(const Report &report) {
  std::optional<std::string> text = core::to_json(report);
  if (!text)
    return false;
  std::printf("%s\n", text->c_str());
  if (std::fflush(stdout) != 0)
    bv::cli::note_output_lost(errno); // said, with its reason, as the command ends
  return true;
}

// Stops a probe once a signal arrived or standard output was lost.
struct CancelOnly final : bv::core::Progress {
  bool update(const bv::core::ProgressInfo &) override { return !bv::cli::cancel_requested(); }
};

// Probes every path on up to jobs threads and hands each result to emit on
// the calling thread, in the order of paths, as soon as it and every one
// before it are done; once emit returns false no more are handed out. A
// result is let go once emitted. Each probe's measurement gets the threads
// of its share of the cores, so files probed at once on a full machine run
// on their own threads alone.
template <class Emit>
void probe_in_order(const std::vector<std::string> &paths, int jobs, const Emit &emit) {
  using Outcome = std::optional<bv::Result<core::ProbeReport>>;
  const std::size_t count = paths.size();
  const int workers = static_cast<int>(std::min<std::size_t>(std::max(jobs, 1), count));
  const int meter_threads = bv::threads_per_job(workers, bv::kProbeThreads, bv::usable_cores());
  CancelOnly cancel;
  auto probe_one = [&](std::size_t i) noexcept -> bv::Result<core::ProbeReport> {
    try {
      return core::probe(paths[i], &cancel, meter_threads);
    } catch (const std::bad_alloc &) {
      return bv::fail("%s: out of memory", paths[i].c_str());
    } catch (...) {
      return bv::fail("%s: internal error", paths[i].c_str());
    }
  };
  std::vector<Outcome> done(count);
  std::mutex mu;
  std::condition_variable ready;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  // The threads started are joined on every way out: an exception from
  // emit hands out no more paths.
  struct Joiner {
    std::vector<std::thread> &threads;
    std::atomic<std::size_t> &next;
    std::size_t count;
    ~Joiner() {
      next = count;
      for (std::thread &t : threads)
        t.join();
    }
  } joiner{threads, next, count};
  const auto worker = [&]() noexcept {
    for (std::size_t i = next++; i < count; i = next++) {
      bv::Result<core::ProbeReport> r = probe_one(i);
      {
        // Locking a mutex this thread does not hold, and moving a
        // result into its place, do not fail.
        std::lock_guard<std::mutex> lock(mu);
        done[i].emplace(std::move(r));
      }
      ready.notify_all();
    }
  };
  // Where the system starts fewer threads than asked for (a process
  // limit), those it started do the work; with none, this thread does.
  if (workers > 1)
    threads = bv::start_threads(workers, worker);
  if (threads.empty()) {
    for (std::size_t i = 0; i < count; ++i)
      if (!emit(i, probe_one(i)))
        return;
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Outcome r;
    {
      std::unique_lock<std::mutex> lock(mu);
      ready.wait(lock, [&] { return done[i].has_value(); });
      r = std::move(done[i]);
      done[i].reset();
    }
    if (!emit(i, std::move(*r)))
      return;
  }
}

int run_probe(const Command &cmd) {
  for (const std::string &path : cmd.paths)
    if (path != "-")
      if (std::optional<std::string> why = bv::cli::refused_name(path, false))
        return usage(cmd, *why);
  if (cmd.plot)
    if (std::optional<std::string> why = bv::cli::side_file_problem("--plot", *cmd.plot, cmd.paths))
      return usage(cmd, *why);
  if (cmd.plot)
    if (std::optional<std::string> why = bv::cli::side_file_unwritable(*cmd.plot, ""))
      return fail(*why);
  // Standard input is read into a temporary file first: the decoder seeks.
  // A signal stops the probes (and the reading) and the temporary goes.
  bv::cli::install_cancel_handlers();
  bv::cli::ScratchDir scratch;
  std::string stdin_copy;
  if (std::count(cmd.paths.begin(), cmd.paths.end(), "-") > 0) {
    if (std::count(cmd.paths.begin(), cmd.paths.end(), "-") > 1)
      return usage(cmd, "standard input (-) can be read once");
    if (::isatty(STDIN_FILENO))
      return usage(cmd, kStdinTerminal);
    if (std::optional<std::string> why = scratch.make())
      return fail(*why);
    stdin_copy = scratch.file("stdin");
    if (std::optional<std::string> why =
            bv::cli::copy_stream(STDIN_FILENO, stdin_copy, bv::cli::cancel_requested))
      return bv::cli::cancelled_by_signal() ? cancelled() : fail(*why);
  }
  const Stand_ins names = {{stdin_copy, "- (standard input)"}};
  std::vector<std::string> sources = cmd.paths;
  for (std::string &p : sources)
    if (p == "-")
      p = stdin_copy;
  std::vector<std::vector<std::string>> rows = {
      {"FILE", "DURATION", "RATE", "CH", "CODEC", "LUFS", "PEAK dBTP", "NOISE dB"}};
  int status = 0;
  probe_in_order(sources, cmd.jobs, [&](std::size_t i, bv::Result<core::ProbeReport> r) {
    const std::string &path = cmd.paths[i];
    if (bv::cli::cancel_requested())
      return false;
    if (!r.ok()) {
      // The library's message names the file.
      status = fail(as_given(r.message(), names));
      return true;
    }
    if (cmd.json) {
      if (!print_json(*r))
        status = fail(path + ": the report could not be written as JSON");
      else if (std::ferror(stdout))
        bv::cli::note_output_lost(errno);
      return !bv::cli::cancel_requested();
    }
    rows.push_back({path, duration_text(r->duration_s), std::to_string(r->sample_rate),
                    std::to_string(r->channels), r->codec, fixed(r->loudness_lufs, 1),
                    fixed(r->true_peak_db, 1), fixed(r->noisefloor_db, 1)});
    return true;
  });
  if (bv::cli::cancelled_by_signal())
    return cancelled();
  if (bv::cli::output_lost())
    return kFailed; // said once, as the command ends
  if (!cmd.json && rows.size() > 1)
    print_table(rows, {false, true, true, true, false, true, true, true});
  if (cmd.plot && status == 0)
    if (std::optional<std::string> why =
            bv::cli::write_probe_plot(sources[0], *cmd.plot, cmd.paths[0]))
      status = bv::cli::cancelled_by_signal() ? cancelled() : fail(as_given(*why, names));
  return status;
}

std::string applied_text(const std::vector<std::string> &applied) {
  if (applied.empty())
    return "nothing";
  std::string out;
  for (const std::string &a : applied)
    out += (out.empty() ? "" : ", ") + a;
  return out;
}

bool draw_progress(const Command &cmd) { return !cmd.quiet && ::isatty(STDERR_FILENO); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The names enhance is given, checked before any work: a usage error (2)
// or a failure (1) with the reason, or 0.
int check_enhance_paths(const Command &cmd) {
  const std::string &in = cmd.paths[0], &out = cmd.paths[1];
  if (in != "-")
    if (std::optional<std::string> why = bv::cli::refused_name(in, false))
      return usage(cmd, *why);
  if (out != "-")
    if (std::optional<std::string> why = bv::cli::refused_name(out, true))
      return usage(cmd, *why);
  if (in == "-" && ::isatty(STDIN_FILENO))
    return usage(cmd, kStdinTerminal);
  if (out == "-" && ::isatty(STDOUT_FILENO))
    return usage(cmd, "standard output (-) is a terminal: redirect it to a file or a pipe");
  if (cmd.plot)
    if (std::optional<std::string> why = bv::cli::side_file_problem("--plot", *cmd.plot, {in, out}))
      return usage(cmd, *why);
  if (cmd.plot && !cmd.dry_run)
    if (std::optional<std::string> why = bv::cli::side_file_unwritable(*cmd.plot, ""))
      return fail(*why);
  if (in != "-")
    if (std::optional<std::string> why = bv::cli::input_problem(in))
      return fail(*why);
  if (out != "-")
    if (std::optional<std::string> why = bv::cli::output_problem(out, in, cmd.force, cmd.in_place))
      return fail(*why);
  return 0;
}

int run_enhance(const Command &cmd) {
  bv::EnhanceOptions opts;
  if (bv::Status s =
          bv::parse_options(cmd.options_json ? cmd.options_json->c_str() : nullptr, &opts);
      !s.ok())
    return fail(s.message());
  if (int status = check_warnings(cmd, opts))
    return status;
  const std::string &in = cmd.paths[0], &out = cmd.paths[1];
  if (int status = check_enhance_paths(cmd))
    return status;
  if (cmd.dry_run) {
    std::printf("would enhance %s -> %s%s\n", in.c_str(), out.c_str(),
                out != "-" && ::access(out.c_str(), F_OK) == 0 ? " (replacing it)" : "");
    std::printf("options: %s\n", cmd.options_json ? cmd.options_json->c_str() : "{}");
    return 0;
  }

  // Standard input and output go through temporary files (the decoder and
  // the muxers seek), and so does an output whose extension is not in
  // lower case: the library writes lower-case names, and the finished file
  // is renamed to the name given.
  bv::cli::install_cancel_handlers();
  bv::cli::ScratchDir scratch;
  std::string src = in, dst = out;
  if (in == "-" || out == "-")
    if (std::optional<std::string> why = scratch.make())
      return fail(*why);
  if (in == "-") {
    src = scratch.file("stdin");
    if (std::optional<std::string> why =
            bv::cli::copy_stream(STDIN_FILENO, src, bv::cli::cancel_requested))
      return bv::cli::cancelled_by_signal() ? cancelled() : fail(*why);
  }
  if (out == "-") {
    dst = scratch.file("stdout." + *cmd.format);
  } else if (const std::string ext = extension_of(out); ext != lower(ext)) {
    const std::size_t slash = out.rfind('/');
    dst = (slash == std::string::npos ? "" : out.substr(0, slash + 1)) + ".brevane-" +
          std::to_string(::getpid()) + "." + lower(ext);
  }
  const Stand_ins names = {{src == in ? "" : src, "- (standard input)"},
                           {dst == out ? "" : dst, out == "-" ? "- (standard output)" : out}};

  bv::cli::ProgressBar bar(draw_progress(cmd), false);
  bar.set_verbose(cmd.verbose);
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<std::string> refused;
  bool told = false;
  const auto planned = [&](const std::vector<std::string> &warnings) -> bv::Status {
    if (warnings.empty() || told) // a call run again plans again
      return {};
    told = true;
    if (cmd.strict) {
      refused = warnings.front();
      return bv::fail(bv::ErrorKind::InvalidOptions, "%s", warnings.front().c_str());
    }
    tell_output_warnings(cmd, warnings, &bar);
    return {};
  };
  bv::Result<core::EnhanceReport> r = core::enhance(src, dst, opts, &bar, nullptr, planned);
  const double took = seconds_since(t0);
  bar.clear();
  if (refused)
    return usage(cmd, "output: " + *refused + " (--strict)");
  if (!r.ok()) {
    fail(as_given(r.message(), names));
    return bv::cli::cancelled_by_signal() ? kCancelled : kFailed;
  }
  // A test chain (BV_TEST_CHAIN) printed its own figures and wrote nothing:
  // there is no report, only whether its description ran.
  if (r->test_chain_status) {
    std::printf("test chain ran instead of the correction chain: status %d\n",
                *r->test_chain_status);
    return *r->test_chain_status == 0 ? 0 : kFailed;
  }
  if (out != "-" && dst != out && ::rename(dst.c_str(), out.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(dst.c_str());
    return fail("cannot write " + out + ": " + why);
  }
  r->output = out;
  // The plot is drawn before the report is printed (and before standard
  // output gets the audio), so that a report on standard output means the
  // whole command is done.
  if (cmd.plot)
    if (std::optional<std::string> why = bv::cli::write_enhance_plot(
            src, out == "-" ? dst : out, bv::cli::picture_options(cmd.options_json), *cmd.plot,
            in + " -> " + out))
      return bv::cli::cancelled_by_signal() ? cancelled() : fail(as_given(*why, names));
  if (out == "-")
    if (std::optional<std::string> why = bv::cli::send_file(dst, STDOUT_FILENO))
      return fail(*why);
  // Standard output holds the audio: the report goes nowhere, or with
  // --json to standard error.
  if (out == "-") {
    if (cmd.json)
      if (std::optional<std::string> text = core::to_json(*r))
        if (std::fprintf(stderr, "%s\n", text->c_str()) < 0 || std::fflush(stderr) != 0)
          return kFailed; // standard error itself cannot be written
    return 0;
  }
  if (cmd.json)
    return print_json(*r) ? 0 : fail("the report could not be written as JSON");
  if (cmd.quiet)
    return 0;
  std::printf("%s -> %s\n", cmd.paths[0].c_str(), r->output.c_str());
  // Figures only some reports carry are read from the report's JSON.
  const bv::cli::ReportView view(core::to_json(*r));
  std::vector<std::vector<std::string>> table = {
      {"", "BEFORE", "AFTER"},
      {"loudness LUFS", fixed(r->before_lufs, 1), fixed(r->after_lufs, 1)},
      {"true peak dBTP", fixed(r->before_peak, 1), fixed(r->after_peak, 1)}};
  const std::optional<double> lra_before = view.number("lra_before");
  const std::optional<double> lra_after = view.number("lra_after");
  if (lra_before || lra_after)
    table.push_back({"loudness range LU", lra_before ? fixed(*lra_before, 1) : "-",
                     lra_after ? fixed(*lra_after, 1) : "-"});
  print_table(table, {false, true, true});
  std::printf("applied: %s\n", applied_text(r->applied).c_str());
  if (std::optional<std::string> mode = view.text("loudnorm_mode")) {
    const std::optional<std::string> note = view.text("loudnorm_note");
    std::printf("loudness normalization: %s%s\n", mode->c_str(),
                note ? (" (" + *note + ")").c_str() : "");
  }
  if (std::optional<std::string> why = view.text("skipped_reason"))
    std::printf("skipped: %s\n", why->c_str());
  if (std::optional<double> clipped = view.number("clipped_samples"))
    std::printf("clipped: %.0f samples beyond full scale, where the output's integer samples "
                "were written\n",
                *clipped);
  std::printf("%s of audio in %.1f s, wrote %.2f MB\n", duration_text(r->duration_s).c_str(), took,
              r->size_mb);
  return 0;
}

bv::cli::ShardOf shard_of(const Command &cmd) {
  return bv::cli::ShardOf{cmd.shard, cmd.shards, cmd.paths[0], cmd.paths.back(), cmd.options_json};
}

// What the batch works on and how, as the command's flags ask: an existing
// output is kept unless -f (or --resume) says otherwise, the inputs
// themselves unless --in-place.
core::BatchSelection selection_of(const Command &cmd) {
  core::BatchSelection sel;
  sel.shard = cmd.shard;
  sel.shards = cmd.shards;
  sel.resume = cmd.resume;
  sel.keep_existing = !cmd.force && !cmd.resume;
  sel.keep_inputs = !cmd.in_place;
  sel.make_out_dir = !cmd.dry_run;
  sel.recursive = cmd.recursive;
  sel.suffix = cmd.suffix;
  sel.format = cmd.format.value_or("");
  return sel;
}

// The batch's inputs: one directory is listed as IN_DIR; files, several
// directories or a mix are handed over as they are. Returns the status to
// end with, or 0 to go on.
int batch_inputs(const Command &cmd, core::BatchSelection *sel) {
  const std::vector<std::string> inputs(cmd.paths.begin(), cmd.paths.end() - 1);
  const std::string &out_dir = cmd.paths.back();
  for (const std::string &p : cmd.paths) {
    if (p == "-")
      return usage(cmd, "batch reads files and folders and writes a folder, not standard input or "
                        "output");
    if (std::optional<std::string> why = bv::cli::refused_name(p, &p == &cmd.paths.back()))
      return usage(cmd, *why);
  }
  struct stat st;
  for (const std::string &p : inputs)
    if (::stat(p.c_str(), &st) != 0)
      return fail("cannot read " + p + ": " + std::strerror(errno));
  if (::stat(out_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail("cannot write into " + out_dir + ": not a directory");
  if (!cmd.dry_run && !cmd.plan && ::stat(out_dir.c_str(), &st) == 0 &&
      ::access(out_dir.c_str(), W_OK | X_OK) != 0)
    return fail("cannot write into " + out_dir + ": " + std::strerror(errno));
  const bool one_dir =
      inputs.size() == 1 && ::stat(inputs[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!one_dir) {
    if (cmd.sharded || cmd.resume || cmd.plan || cmd.report)
      return usage(cmd, "--shard, --resume, --plan and --report take one IN_DIR, not files");
    sel->inputs = inputs;
  }
  std::vector<std::string> taken = inputs;
  taken.push_back(out_dir);
  if (cmd.report) {
    if (std::optional<std::string> why = bv::cli::side_file_problem("--report", *cmd.report, taken))
      return usage(cmd, *why);
    taken.push_back(*cmd.report);
  }
  if (cmd.html)
    if (std::optional<std::string> why = bv::cli::side_file_problem("--html", *cmd.html, taken))
      return usage(cmd, *why);
  // A side file that cannot be written fails the command before the batch
  // runs, not after it (OUT_DIR, which the batch makes, may hold it).
  for (const std::optional<std::string> &side : {cmd.report, cmd.html})
    if (side && !cmd.dry_run && !cmd.plan)
      if (std::optional<std::string> why = bv::cli::side_file_unwritable(*side, out_dir))
        return fail(*why);
  return 0;
}

// One file's line: "ok  NAME  -> OUT  SIZE MB  [figures]", "kept ..." or
// "failed  NAME  MESSAGE".
std::string entry_line(const core::BatchEntry &e) {
  if (!e.ok)
    return "failed  " + e.in + "  " + e.error;
  std::string line = std::string(e.resumed ? "kept" : "ok") + "  " + e.in + "  -> " + e.out + "  " +
                     fixed(static_cast<double>(e.size_bytes) / 1048576.0, 2) + " MB";
  if (e.figures)
    line += "  " + fixed(e.figures->before_lufs, 1) + " -> " + fixed(e.figures->after_lufs, 1) +
            " LUFS  " + fixed(e.figures->before_peak, 1) + " -> " +
            fixed(e.figures->after_peak, 1) + " dBTP";
  return line;
}

int run_plan(const Command &cmd, const core::BatchSelection &sel) {
  bv::Result<core::BatchPlan> p = core::batch_plan(
      cmd.paths[0], cmd.paths.back(), sel, cmd.options_json ? cmd.options_json->c_str() : nullptr);
  if (!p.ok())
    return fail(p.message());
  std::optional<std::string> text = bv::cli::plan_json(*p, shard_of(cmd));
  if (!text)
    return fail("the plan could not be written as JSON");
  std::printf("%s\n", text->c_str());
  if (p->error)
    return fail(p->error->message);
  return 0;
}

// -n: what the batch would do, in name order; nothing is written.
int run_dry(const Command &cmd, const core::BatchSelection &sel) {
  bv::Result<core::BatchPlan> p = core::batch_plan(
      cmd.paths[0], cmd.paths.back(), sel, cmd.options_json ? cmd.options_json->c_str() : nullptr);
  if (!p.ok())
    return fail(p.message());
  std::vector<core::BatchPlanEntry> files = p->files;
  std::sort(
      files.begin(), files.end(),
      [](const core::BatchPlanEntry &a, const core::BatchPlanEntry &b) { return a.rank < b.rank; });
  int enhance = 0, failing = 0;
  for (const core::BatchPlanEntry &e : files) {
    if (!e.error.empty()) {
      ++failing;
      std::printf("would fail  %s  %s\n", e.in.c_str(), e.error.c_str());
    } else if (e.resumed) {
      std::printf("would keep  %s  -> %s\n", e.in.c_str(), e.out_path.c_str());
    } else {
      ++enhance;
      std::printf("would enhance  %s  -> %s\n", e.in.c_str(), e.out_path.c_str());
    }
  }
  for (const bv::SkippedFile &f : p->skipped_files)
    std::printf("skipped  %s  %s\n", f.name.c_str(), f.reason.c_str());
  std::printf("%d to enhance, %d to fail, %zu skipped; nothing written (dry run)\n", enhance,
              failing, p->skipped_files.size());
  std::printf("options: %s\n", cmd.options_json ? cmd.options_json->c_str() : "{}");
  if (p->error)
    return fail(p->error->message);
  return 0;
}

int run_batch(const Command &cmd) {
  core::BatchSelection sel = selection_of(cmd);
  if (int status = batch_inputs(cmd, &sel))
    return status;
  bv::EnhanceOptions opts;
  if (bv::parse_options(cmd.options_json ? cmd.options_json->c_str() : nullptr, &opts).ok())
    if (int status = check_warnings(cmd, opts))
      return status;
  if (cmd.plan)
    return run_plan(cmd, sel);
  if (cmd.dry_run)
    return run_dry(cmd, sel);
  bv::cli::install_cancel_handlers();
  bv::cli::ProgressBar bar(draw_progress(cmd), true);
  bar.set_verbose(cmd.verbose);
  // Each file's line is printed as the file is done.
  const bool lines = !cmd.json && !cmd.quiet;
  std::set<int> printed;
  if (lines)
    sel.on_file = [&](const core::BatchEntry &e) {
      bar.print(entry_line(e));
      printed.insert(e.rank);
    };
  const auto t0 = std::chrono::steady_clock::now();
  bv::Result<core::BatchReport> r =
      core::batch(cmd.paths[0], cmd.paths.back(),
                  cmd.options_json ? cmd.options_json->c_str() : nullptr, &bar, cmd.jobs, sel);
  const double took = seconds_since(t0);
  bar.clear();
  const bool cancelled = bv::cli::cancelled_by_signal();
  // Standard output was lost (its reader went away): the batch was
  // stopped as a cancel stops it, and that is said once as the command ends.
  if (!r.ok() && bv::cli::output_lost() && !cancelled)
    return kFailed;
  if (!r.ok()) {
    fail(r.message());
    return cancelled ? kCancelled : kFailed;
  }
  // A shard's report carries what merging needs; so does every --report.
  std::optional<std::string> shard_text;
  if (cmd.sharded || cmd.report) {
    shard_text = bv::cli::shard_report_json(*r, shard_of(cmd));
    if (!shard_text)
      return fail("the report could not be written as JSON");
  }
  if (cmd.report)
    if (std::optional<std::string> why = bv::cli::write_atomically(*cmd.report, *shard_text + "\n"))
      return fail(*why);
  const std::optional<std::string> report_json = core::to_json(*r);
  int kept = 0;
  for (const core::BatchEntry &e : r->files)
    kept += e.resumed ? 1 : 0;
  std::string totals = std::to_string(r->processed) + " enhanced";
  if (kept > 0)
    totals += " (" + std::to_string(kept) + " kept from an earlier run)";
  totals += ", " + std::to_string(r->failed) + " failed, " + std::to_string(r->skipped) +
            " skipped; " + fixed(r->total_mb, 2) + " MB written in " + fixed(took, 1) + " s";
  if (cmd.sharded)
    totals += " (shard " + std::to_string(cmd.shard) + " of " + std::to_string(cmd.shards) + ")";
  // The page is written before the report is printed, so that a report on
  // standard output means the whole command is done.
  if (cmd.html)
    if (std::optional<std::string> why = bv::cli::write_batch_page(
            *r, report_json, cmd.paths[0], cmd.paths.back(),
            bv::cli::picture_options(cmd.options_json), cmd.jobs, totals, *cmd.html))
      return bv::cli::cancelled_by_signal() ? (fail("cancelled"), kCancelled) : fail(*why);
  if (cmd.json) {
    if (cmd.sharded)
      std::printf("%s\n", shard_text->c_str());
    else if (!print_json(*r))
      return fail("the report could not be written as JSON");
  } else if (cmd.quiet) {
    for (const core::BatchEntry &e : r->files)
      if (!e.ok)
        fail(e.in + ": " + e.error);
  } else {
    // The files not told of as they finished (those that failed before
    // being read), in name order, then the names left out and the totals.
    std::vector<const core::BatchEntry *> rest;
    for (const core::BatchEntry &e : r->files)
      if (!printed.count(e.rank))
        rest.push_back(&e);
    std::sort(rest.begin(), rest.end(), [](const core::BatchEntry *a, const core::BatchEntry *b) {
      return a->rank < b->rank;
    });
    for (const core::BatchEntry *e : rest)
      std::printf("%s\n", entry_line(*e).c_str());
    for (const bv::SkippedFile &f : r->skipped_files)
      std::printf("skipped  %s  %s\n", f.name.c_str(), f.reason.c_str());
    if (r->album) {
      std::string line = "album: loudness " + fixed(r->album->loudness_lufs, 1) +
                         " LUFS, true peak " + fixed(r->album->true_peak_db, 1) + " dBTP, gain " +
                         fixed(r->album->gain_db, 1) + " dB";
      if (r->album->limited)
        line += " (limited by the true-peak ceiling)";
      if (r->album->after_lufs)
        line += ", output " + fixed(*r->album->after_lufs, 1) + " LUFS";
      std::printf("%s\n", line.c_str());
    }
    std::printf("%s\n", totals.c_str());
  }
  if (r->error)
    fail(r->error->message);
  if (cancelled && (r->failed > 0 || r->error))
    return kCancelled;
  return r->failed > 0 || r->error ? kFailed : 0;
}

int run_merge(const Command &cmd) {
  std::vector<std::pair<std::string, std::string>> reports;
  for (const std::string &path : cmd.paths) {
    std::string text;
    if (std::optional<std::string> why = bv::cli::read_file(path, &text))
      return fail(path + ": cannot read the report: " + *why);
    reports.emplace_back(path, std::move(text));
  }
  bv::cli::MergeResult m = bv::cli::merge_reports(reports);
  if (!m.report)
    return fail(m.error);
  if (!print_json(*m.report))
    return fail("the report could not be written as JSON");
  if (m.report->error)
    return fail(m.report->error->message);
  return m.report->failed > 0 ? kFailed : 0;
}

int default_jobs() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 8u));
}

int run(int argc, char **argv) {
  bv::cli::ParseResult p = bv::cli::parse_args(argc, argv, default_jobs());
  if (!p.command) {
    const std::string verb = bv::cli::verb_name(p.error_verb);
    const std::string prefix = verb.empty() ? "brevane" : "brevane " + verb;
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", prefix.c_str(), p.error.c_str(),
                 prefix.c_str());
    return kUsage;
  }
  Command cmd = std::move(*p.command);
  if (cmd.verb == Verb::Probe && !cmd.jobs_given)
    cmd.jobs = bv::usable_cores(); // the cores this process may run on
  switch (cmd.verb) {
  case Verb::Help: std::fputs(bv::cli::help_text(cmd.help_topic), stdout); return 0;
  case Verb::Version: std::printf("%s\n", core::version()); return 0;
  case Verb::Probe: return run_probe(cmd);
  case Verb::Enhance: return run_enhance(cmd);
  case Verb::Batch: return run_batch(cmd);
  case Verb::Merge: return run_merge(cmd);
  case Verb::Tag: return bv::cli::run_tag(cmd);
  }
  return kUsage;
}

// Takes each of the standard descriptors that is closed with one that
// fails every use as a closed one does (/dev/null opened the other way),
// so that no file the command opens gets its number and no message or
// report line lands in an output.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    const int held = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  hold_standard_descriptors();
  // A reader of standard output that goes away (| head) makes writes fail
  // with EPIPE instead of killing the command, so that the work under way
  // stops cleanly and leaves no temporaries.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const int status = run(argc, argv);
    // A write that failed earlier (a report printed and flushed onto a full
    // disk) leaves the stream's error set with nothing left to flush.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || bv::cli::output_lost()) {
      const int why = bv::cli::output_lost() ? bv::cli::output_lost() : errno;
      return fail(std::string("cannot write to standard output") +
                  (why ? std::string(": ") + std::strerror(why) : std::string()));
    }
    return status;
  } catch (const std::bad_alloc &) {
    return fail("out of memory");
  } catch (const std::exception &e) {
    return fail(std::string("internal error: ") + e.what());
  }
}
