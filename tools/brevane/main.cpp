// The brevane command: probe, enhance and batch from the shell, with
// readable tables or the library's JSON reports.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "args.h"
#include "core/brevane_core.h"
#include "core/report_json.h"
#include "help.h"
#include "options/options.h"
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
  std::fflush(stdout);
  return true;
}

int run_probe(const Command &cmd) {
  std::vector<std::vector<std::string>> rows = {
      {"FILE", "DURATION", "RATE", "CH", "CODEC", "LUFS", "PEAK dBTP", "NOISE dB"}};
  int status = 0;
  for (const std::string &path : cmd.paths) {
    bv::Result<core::ProbeReport> r = core::probe(path);
    if (!r.ok()) {
      status = fail(r.message()); // the library's message names the file
      continue;
    }
    if (cmd.json) {
      if (!print_json(*r))
        status = fail(path + ": the report could not be written as JSON");
      continue;
    }
    rows.push_back({path, duration_text(r->duration_s), std::to_string(r->sample_rate),
                    std::to_string(r->channels), r->codec, fixed(r->loudness_lufs, 1),
                    fixed(r->true_peak_db, 1), fixed(r->noisefloor_db, 1)});
  }
  if (!cmd.json && rows.size() > 1)
    print_table(rows, {false, true, true, true, false, true, true, true});
  if (cmd.plot && status == 0)
    if (std::optional<std::string> why = bv::cli::write_probe_plot(cmd.paths[0], *cmd.plot))
      status = fail(*why);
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

int run_enhance(const Command &cmd) {
  bv::EnhanceOptions opts;
  if (bv::Status s =
          bv::parse_options(cmd.options_json ? cmd.options_json->c_str() : nullptr, &opts);
      !s.ok())
    return fail(s.message());
  bv::cli::install_cancel_handlers();
  bv::cli::ProgressBar bar(draw_progress(cmd), false);
  const auto t0 = std::chrono::steady_clock::now();
  bv::Result<core::EnhanceReport> r = core::enhance(cmd.paths[0], cmd.paths[1], opts, &bar);
  const double took = seconds_since(t0);
  bar.clear();
  if (!r.ok()) {
    fail(r.message());
    return bv::cli::cancel_requested() ? kCancelled : kFailed;
  }
  // The plot is drawn before the report is printed, so that a report on
  // standard output means the whole command is done.
  if (cmd.plot && !r->test_chain_status)
    if (std::optional<std::string> why = bv::cli::write_enhance_plot(
            cmd.paths[0], cmd.paths[1], bv::cli::picture_options(cmd.options_json), *cmd.plot))
      return fail(*why);
  if (cmd.json)
    return print_json(*r) ? 0 : fail("the report could not be written as JSON");
  if (r->test_chain_status) {
    std::printf("test chain ran instead of the correction chain: status %d\n",
                *r->test_chain_status);
    return *r->test_chain_status == 0 ? 0 : kFailed;
  }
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
  std::printf("%s of audio in %.1f s, wrote %.2f MB\n", duration_text(r->duration_s).c_str(), took,
              r->size_mb);
  return 0;
}

bv::cli::ShardOf shard_of(const Command &cmd) {
  return bv::cli::ShardOf{cmd.shard, cmd.shards, cmd.paths[0], cmd.paths[1], cmd.options_json};
}

int run_plan(const Command &cmd) {
  bv::Result<core::BatchPlan> p = core::batch_plan(
      cmd.paths[0], cmd.paths[1], core::BatchSelection{cmd.shard, cmd.shards, cmd.resume},
      cmd.options_json ? cmd.options_json->c_str() : nullptr);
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

int run_batch(const Command &cmd) {
  if (cmd.plan)
    return run_plan(cmd);
  bv::cli::install_cancel_handlers();
  bv::cli::ProgressBar bar(draw_progress(cmd), true);
  const auto t0 = std::chrono::steady_clock::now();
  bv::Result<core::BatchReport> r = core::batch(
      cmd.paths[0], cmd.paths[1], cmd.options_json ? cmd.options_json->c_str() : nullptr, &bar,
      cmd.jobs, core::BatchSelection{cmd.shard, cmd.shards, cmd.resume});
  const double took = seconds_since(t0);
  bar.clear();
  const bool cancelled = bv::cli::cancel_requested();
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
            *r, report_json, cmd.paths[0], cmd.paths[1], bv::cli::picture_options(cmd.options_json),
            cmd.jobs, totals, *cmd.html))
      return fail(*why);
  if (cmd.json) {
    if (cmd.sharded)
      std::printf("%s\n", shard_text->c_str());
    else if (!print_json(*r))
      return fail("the report could not be written as JSON");
  } else {
    // Figures only some reports carry are read from the report's JSON.
    const bv::cli::ReportView view(report_json);
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < r->files.size(); ++i) {
      const core::BatchEntry &e = r->files[i];
      if (!e.ok) {
        rows.push_back({"failed", e.in, e.error});
        continue;
      }
      std::vector<std::string> row = {e.resumed ? "kept" : "ok",
                                      e.in,
                                      "-> " + e.out,
                                      fixed(e.size_bytes / 1048576.0, 2) + " MB",
                                      "",
                                      ""};
      const auto before_lufs = view.number("files", i, "before_lufs");
      const auto after_lufs = view.number("files", i, "after_lufs");
      const auto before_peak = view.number("files", i, "before_peak");
      const auto after_peak = view.number("files", i, "after_peak");
      if (before_lufs && after_lufs)
        row[4] = fixed(*before_lufs, 1) + " -> " + fixed(*after_lufs, 1) + " LUFS";
      if (before_peak && after_peak)
        row[5] = fixed(*before_peak, 1) + " -> " + fixed(*after_peak, 1) + " dBTP";
      rows.push_back(std::move(row));
    }
    print_table(rows, {false, false, false, true, true, true});
    if (view.has("album")) {
      std::string line = "album:";
      if (auto v = view.number("album", "loudness_lufs"))
        line += " loudness " + fixed(*v, 1) + " LUFS";
      if (auto v = view.number("album", "true_peak_db"))
        line += ", true peak " + fixed(*v, 1) + " dBTP";
      if (auto v = view.number("album", "gain_db"))
        line += ", gain " + fixed(*v, 1) + " dB";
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
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char buf[65536];
    while (in) {
      in.read(buf, sizeof buf);
      text.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    if (!in.is_open() || in.bad())
      return fail(path + ": cannot read the report");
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
  const Command &cmd = *p.command;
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

} // namespace

int main(int argc, char **argv) {
  try {
    const int status = run(argc, argv);
    if (std::fflush(stdout) != 0)
      return fail("cannot write to standard output");
    return status;
  } catch (const std::bad_alloc &) {
    return fail("out of memory");
  } catch (const std::exception &e) {
    return fail(std::string("internal error: ") + e.what());
  }
}
