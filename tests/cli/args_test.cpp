#include "args.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bv::cli::Command;
using bv::cli::ParseResult;
using bv::cli::Verb;

constexpr int kDefaultJobs = 6;

using Args = std::vector<const char *>;

ParseResult parse(const Args &args) {
  std::vector<const char *> argv = {"brevane"};
  argv.insert(argv.end(), args.begin(), args.end());
  return bv::cli::parse_args(static_cast<int>(argv.size()), argv.data(), kDefaultJobs);
}

std::string joined(const Args &args) {
  std::string s;
  for (const char *a : args)
    s += std::string(s.empty() ? "" : " ") + a;
  return s;
}

struct Good {
  Args args;
  Verb verb;
  std::vector<std::string> paths;
  bool json = false;
  bool quiet = false;
  int jobs = kDefaultJobs;
};

TEST(CliArgs, AcceptedCommandLines) {
  const Good cases[] = {
      {{"version"}, Verb::Version, {}},
      {{"--version"}, Verb::Version, {}},
      {{"probe", "a.wav"}, Verb::Probe, {"a.wav"}},
      {{"probe", "--json", "a.wav", "b.flac"}, Verb::Probe, {"a.wav", "b.flac"}, true},
      // Options may follow the paths; "--" ends the options; "-" is a path.
      {{"enhance", "in.wav", "out.flac", "-q", "--json"},
       Verb::Enhance,
       {"in.wav", "out.flac"},
       true,
       true},
      {{"enhance", "--", "-in.wav", "--json"}, Verb::Enhance, {"-in.wav", "--json"}},
      {{"enhance", "-", "out.wav"}, Verb::Enhance, {"-", "out.wav"}},
      {{"batch", "in", "out"}, Verb::Batch, {"in", "out"}},
      {{"batch", "-j", "1", "in", "out"}, Verb::Batch, {"in", "out"}, false, false, 1},
      {{"batch", "-j4", "in", "out"}, Verb::Batch, {"in", "out"}, false, false, 4},
      {{"batch", "--jobs=3", "in", "out", "--quiet"}, Verb::Batch, {"in", "out"}, false, true, 3},
      {{"batch", "--jobs", "2", "-j", "5", "in", "out"},
       Verb::Batch,
       {"in", "out"},
       false,
       false,
       5},
  };
  for (const Good &c : cases) {
    ParseResult r = parse(c.args);
    ASSERT_TRUE(r.command) << joined(c.args) << ": " << r.error;
    EXPECT_EQ(r.command->verb, c.verb) << joined(c.args);
    EXPECT_EQ(r.command->paths, c.paths) << joined(c.args);
    EXPECT_EQ(r.command->json, c.json) << joined(c.args);
    EXPECT_EQ(r.command->quiet, c.quiet) << joined(c.args);
    if (c.verb == Verb::Batch) {
      EXPECT_EQ(r.command->jobs, c.jobs) << joined(c.args);
    }
    EXPECT_FALSE(r.command->options_json) << joined(c.args);
  }
}

TEST(CliArgs, HelpAnywhereNamesItsCommand) {
  const std::pair<Args, Verb> cases[] = {
      {{"--help"}, Verb::Help},
      {{"-h"}, Verb::Help},
      {{"help"}, Verb::Help},
      {{"help", "batch"}, Verb::Batch},
      {{"probe", "--help"}, Verb::Probe},
      // Help wins over what would otherwise be a usage error.
      {{"enhance", "--denoise", "99", "-h"}, Verb::Enhance},
      {{"batch", "only-one-dir", "--help"}, Verb::Batch},
      {{"version", "-h"}, Verb::Version},
  };
  for (const auto &[args, topic] : cases) {
    ParseResult r = parse(args);
    ASSERT_TRUE(r.command) << joined(args) << ": " << r.error;
    EXPECT_EQ(r.command->verb, Verb::Help) << joined(args);
    EXPECT_EQ(r.command->help_topic, topic) << joined(args);
  }
}

TEST(CliArgs, UsageErrorsGiveOneLineReason) {
  const std::pair<Args, const char *> cases[] = {
      {{}, "missing command"},
      {{"mix", "a"}, "unknown command 'mix'"},
      {{"--json", "probe", "a"}, "unknown option '--json'"},
      {{"help", "mix"}, "unknown command 'mix'"},
      {{"probe"}, "at least one FILE"},
      {{"probe", "--quiet", "a"}, "unknown option '--quiet'"},
      {{"probe", "--denoise", "3", "a"}, "unknown option '--denoise'"},
      {{"enhance", "in.wav"}, "expected IN and OUT, got 1"},
      {{"enhance", "a", "b", "c"}, "expected IN and OUT, got 3"},
      {{"enhance", "a", "b", "--frobnicate"}, "unknown option '--frobnicate'"},
      {{"enhance", "a", "b", "-x"}, "unknown option '-x'"},
      {{"enhance", "a", "b", "-j", "2"}, "unknown option '-j'"},
      {{"enhance", "a", "b", "--denoise"}, "--denoise needs a value"},
      {{"enhance", "a", "b", "--denoise", "11"}, "--denoise takes a whole number from 0 to 10"},
      {{"enhance", "a", "b", "--denoise", "-1"}, "not '-1'"},
      {{"enhance", "a", "b", "--denoise", "2.5"}, "not '2.5'"},
      {{"enhance", "a", "b", "--denoise=x"}, "not 'x'"},
      {{"enhance", "a", "b", "--target", "5"}, "--target takes a loudness in LUFS from -70 to 0"},
      {{"enhance", "a", "b", "--target", "-71"}, "not '-71'"},
      {{"enhance", "a", "b", "--target", "loud"}, "not 'loud'"},
      {{"enhance", "a", "b", "--target", "nan"}, "not 'nan'"},
      {{"enhance", "a", "b", "--target", "-14dB"}, "not '-14dB'"},
      {{"enhance", "a", "b", "--eq", "rock"}, "--eq takes podcast, music, voice or none"},
      {{"enhance", "a", "b", "--eq", "Podcast"}, "not 'Podcast'"},
      {{"enhance", "a", "b", "--no-loudnorm=1"}, "--no-loudnorm takes no value"},
      {{"enhance", "a", "b", "--options"}, "--options needs a value"},
      {{"enhance", "a", "b", "--options", "[1]", "--denoise", "2"}, "must be a JSON object"},
      {{"enhance", "a", "b", "--options", "{bad", "--eq", "music"}, "must be a JSON object"},
      {{"batch", "in", "out", "-j", "0"}, "-j takes a number of files at once from 1 to 256"},
      {{"batch", "in", "out", "-j", "four"}, "not 'four'"},
      {{"batch", "in", "out", "--jobs="}, "not ''"},
      {{"batch", "in", "out", "-j"}, "-j needs a value"},
      {{"batch", "in", "out", "-j", "257"}, "not '257'"},
      {{"batch", "in"}, "expected IN_DIR and OUT_DIR, got 1"},
      {{"batch", "in", "out", "--shard", "3/3"}, "--shard takes K/N, shard K of N counted from 0"},
      {{"batch", "in", "out", "--shard", "-1/3"}, "not '-1/3'"},
      {{"batch", "in", "out", "--shard", "1/0"}, "not '1/0'"},
      {{"batch", "in", "out", "--shard", "2"}, "not '2'"},
      {{"batch", "in", "out", "--shard", "1/2/3"}, "not '1/2/3'"},
      {{"batch", "in", "out", "--report"}, "--report needs a value"},
      {{"batch", "in", "out", "--report="}, "--report needs a file name"},
      {{"batch", "in", "out", "--resume=yes"}, "--resume takes no value"},
      {{"batch", "in", "out", "--plan", "--report", "r.json"}, "--plan enhances nothing"},
      {{"enhance", "a", "b", "--shard", "0/2"}, "unknown option '--shard'"},
      {{"merge"}, "expected at least one REPORT"},
      {{"merge", "--json", "r.json"}, "unknown option '--json'"},
      {{"version", "extra"}, "takes no arguments"},
      {{"version", "--json"}, "unknown option '--json'"},
  };
  for (const auto &[args, reason] : cases) {
    ParseResult r = parse(args);
    ASSERT_FALSE(r.command) << joined(args);
    EXPECT_NE(r.error.find(reason), std::string::npos)
        << joined(args) << ": '" << r.error << "' lacks '" << reason << "'";
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << joined(args);
  }
}

TEST(CliArgs, ShardFlags) {
  ParseResult r = parse({"batch", "in", "out", "--shard=2/7", "--report", "r2.json", "--resume"});
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_TRUE(r.command->sharded);
  EXPECT_EQ(r.command->shard, 2);
  EXPECT_EQ(r.command->shards, 7);
  EXPECT_EQ(r.command->report, "r2.json");
  EXPECT_TRUE(r.command->resume);
  r = parse({"batch", "in", "out"});
  ASSERT_TRUE(r.command);
  EXPECT_FALSE(r.command->sharded || r.command->resume || r.command->plan || r.command->report);
  EXPECT_EQ(r.command->shards, 1);
  r = parse({"merge", "a.json", "b.json"});
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_EQ(r.command->verb, Verb::Merge);
  EXPECT_EQ(r.command->paths, (std::vector<std::string>{"a.json", "b.json"}));
}

TEST(CliArgs, UsageErrorNamesTheCommand) {
  EXPECT_EQ(parse({"batch", "in"}).error_verb, Verb::Batch);
  EXPECT_EQ(parse({"enhance", "--eq", "x"}).error_verb, Verb::Enhance);
  EXPECT_EQ(parse({"mix"}).error_verb, Verb::Help);
}

TEST(CliArgs, OptionsDocument) {
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{"enhance", "a", "b"}, std::nullopt},
      // Alone, --options is handed on byte for byte, even when the library
      // will refuse it.
      {{"enhance", "a", "b", "--options", " { \"eq\" : \"voice\" } "}, " { \"eq\" : \"voice\" } "},
      {{"batch", "a", "b", "--options", "{bad"}, "{bad"},
      {{"enhance", "a", "b", "--options={\"x\":[1]}"}, "{\"x\":[1]}"},
      // Each flag is one member.
      {{"enhance", "a", "b", "--denoise", "0"}, R"({"denoise":0})"},
      {{"enhance", "a", "b", "--no-loudnorm"}, R"({"loudnorm":false})"},
      {{"enhance", "a", "b", "--target", "-16"}, R"({"target_lufs":-16.0})"},
      {{"enhance", "a", "b", "--target=-23.5"}, R"({"target_lufs":-23.5})"},
      {{"enhance", "a", "b", "--repair-clicks"}, R"({"repair_clicks":true})"},
      {{"enhance", "a", "b", "--eq", "music"}, R"({"eq":"music"})"},
      {{"enhance", "a", "b", "--normalize-peak"}, R"({"normalize_peak":true})"},
      {{"batch", "a", "b", "--denoise", "3", "--denoise", "7", "--eq", "voice"},
       R"({"denoise":7,"eq":"voice"})"},
      // Flags replace same-named members of --options (every copy of a key
      // given twice) and keep the others, nested ones included.
      {{"enhance", "a", "b", "--denoise", "5", "--options",
        R"({"denoise":2,"eq":"music","extra":{"denoise":1},"denoise":3})"},
       R"({"eq":"music","extra":{"denoise":1},"denoise":5})"},
      {{"batch", "a", "b", "--options", R"({"loudnorm":true,"target_lufs":-20})", "--no-loudnorm"},
       R"({"target_lufs":-20,"loudnorm":false})"},
  };
  for (const auto &[args, doc] : cases) {
    ParseResult r = parse(args);
    ASSERT_TRUE(r.command) << joined(args) << ": " << r.error;
    EXPECT_EQ(r.command->options_json, doc) << joined(args);
  }
}

} // namespace
