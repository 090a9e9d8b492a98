// The command line of the brevane command, parsed without side effects:
// argv in, a command to run or the one-line reason it is unusable out.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bv::cli {

enum class Verb { Help, Version, Probe, Enhance, Batch, Merge, Tag };

struct Command {
  Verb verb = Verb::Help;
  // For Help: the command whose help is asked for (Help itself: the overview).
  Verb help_topic = Verb::Help;
  // Probe: the files; Enhance: IN and OUT; Batch: IN_DIR and OUT_DIR;
  // Merge: the shard reports.
  std::vector<std::string> paths;
  bool json = false;
  bool quiet = false;
  // Batch, tag and probe: -j/--jobs N, files worked on at once (the
  // default_jobs of parse_args when not given).
  int jobs = 1;
  bool jobs_given = false;
  // Batch: --shard K/N (shard K of N; 0/1 when not given), --report FILE,
  // --resume and --plan.
  int shard = 0;
  int shards = 1;
  bool sharded = false;
  std::optional<std::string> report;
  bool resume = false;
  bool plan = false;
  // Probe (of one file) and enhance: --plot FILE.svg, the short-term
  // loudness over time drawn as SVG. Batch: --html REPORT.html, the page
  // with the table of the files and a curve of each output.
  std::optional<std::string> plot;
  std::optional<std::string> html;
  // Enhance and batch: -v/--verbose (each stage on standard error), -f/--force
  // (replace existing outputs), -n/--dry-run (say what would be done, write
  // nothing), --in-place (write onto the input itself), --strict (what the
  // options document holds that is ignored is a usage error).
  bool verbose = false;
  bool force = false;
  bool dry_run = false;
  bool in_place = false;
  bool strict = false;
  // Batch: -r/--recursive, --suffix TEXT (after each output's stem).
  bool recursive = false;
  std::string suffix;
  // --format EXT, lower case: batch outputs in that format; enhance: the
  // format of OUT when it is standard output ("-").
  std::optional<std::string> format;
  // The options document handed to the library (enhance and batch): the
  // --options members with the flags' members replacing same-named ones,
  // and "keep_metadata": true unless --no-metadata is given or --options
  // holds that member. --options is handed on as given when no flag adds a
  // member and it holds keep_metadata, or when it is not a JSON object (the
  // library then refuses it with its own message). Nothing for probe.
  std::optional<std::string> options_json;
  // Tag: --album (the files are one album).
  bool album = false;
};

struct ParseResult {
  std::optional<Command> command;
  // When there is no command: the reason, one line without a line break.
  std::string error;
  // The command the error concerns (its help is the one to point to).
  Verb error_verb = Verb::Help;
};

// Parses argv[1..argc-1]. default_jobs is the job count when -j is not
// given (the command may choose its own then: jobs_given tells).
ParseResult parse_args(int argc, const char *const *argv, int default_jobs);

// A --preset: the loudness target and true-peak ceiling it sets.
struct Preset {
  const char *name;
  double target_lufs;
  double true_peak_db;
  const char *what; // a few words on where it is used
};
// podcast, audiobook, broadcast and music, in that order.
const std::vector<Preset> &presets();

// "probe", "enhance", "batch", "merge", "tag", "version", "" for Help.
const char *verb_name(Verb verb);

} // namespace bv::cli
