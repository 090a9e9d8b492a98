// The command line of the brevane command, parsed without side effects:
// argv in, a command to run or the one-line reason it is unusable out.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bv::cli {

enum class Verb { Help, Version, Probe, Enhance, Batch, Merge };

struct Command {
  Verb verb = Verb::Help;
  // For Help: the command whose help is asked for (Help itself: the overview).
  Verb help_topic = Verb::Help;
  // Probe: the files; Enhance: IN and OUT; Batch: IN_DIR and OUT_DIR;
  // Merge: the shard reports.
  std::vector<std::string> paths;
  bool json = false;
  bool quiet = false;
  int jobs = 1;
  // Batch: --shard K/N (shard K of N; 0/1 when not given), --report FILE,
  // --resume and --plan.
  int shard = 0;
  int shards = 1;
  bool sharded = false;
  std::optional<std::string> report;
  bool resume = false;
  bool plan = false;
  // The options document handed to the library: nothing for the defaults,
  // the --options text as given when no other option flag is present, else
  // the --options members with the flags' members replacing same-named ones.
  std::optional<std::string> options_json;
};

struct ParseResult {
  std::optional<Command> command;
  // When there is no command: the reason, one line without a line break.
  std::string error;
  // The command the error concerns (its help is the one to point to).
  Verb error_verb = Verb::Help;
};

// Parses argv[1..argc-1]. default_jobs is the batch job count when -j is
// not given.
ParseResult parse_args(int argc, const char *const *argv, int default_jobs);

// "probe", "enhance", "batch", "merge", "version", "" for Help.
const char *verb_name(Verb verb);

} // namespace bv::cli
