/*
 * Feeds command lines to the parser and checks what comes back: either a command with its verb,
 * paths, flags and options document, or an error text. Most tests are tables of argument lists run
 * in a loop through parse(), which adds a program name and a fixed default job count; joined()
 * turns the failing row back into a command line for the message. Tests assert that a command is
 * there before they read its fields, since a refused line has none. Options documents are compared
 * as exact text, so the order of members and the way numbers are written count too.
 */
#include "args.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bv::cli::Command;
using bv::cli::ParseResult;
using bv::cli::Verb;

// Must differ from every job count a row of Good passes by flag (1 to 5 now), because the expected
// jobs_given is worked out as jobs != kDefaultJobs. A row passing "-j 6" would wrongly expect the
// flag to count as absent.
constexpr int kDefaultJobs = 6;

using Args = std::vector<const char *>;

// Arguments start at index 1, as in main(): {"probe", "a.wav"} is parsed with a count of 3, and an
// empty list with a count of 1, which is the "missing command" case. The argv array ends with this
// call, so the result must not point into it.
ParseResult parse(const Args &args) {
  std::vector<const char *> argv = {"brevane"};
  argv.insert(argv.end(), args.begin(), args.end());
  return bv::cli::parse_args(static_cast<int>(argv.size()), argv.data(), kDefaultJobs);
}

// For messages only: nothing is quoted, so {"batch", "in", ""} reads as "batch in" with a space at
// the end.
std::string joined(const Args &args) {
  std::string s;
  for (const char *a : args)
    s += std::string(s.empty() ? "" : " ") + a;
  return s;
}

// One accepted line and what it must parse to. Rows fill the members in this order and may leave
// off the last ones, so a row that expects a job count has to spell out json and quiet before it.
struct Good {
  Args args;
  Verb verb;
  std::vector<std::string> paths;
  bool json = false;
  bool quiet = false;
  int jobs = kDefaultJobs;
};

TEST(CliArgs, AcceptedCommandLines) {
  // Between them the rows cover each way of giving a value: "-j 1", "-j4", "--jobs 2" and
  // "--jobs=3". A flag given twice keeps its last value, whichever spelling was used: "--jobs 2 -j
  // 5" gives 5.
  const Good cases[] = {
      {{"version"}, Verb::Version, {}},
      {{"--version"}, Verb::Version, {}},
      {{"probe", "a.wav"}, Verb::Probe, {"a.wav"}},
      {{"probe", "--json", "a.wav", "b.flac"}, Verb::Probe, {"a.wav", "b.flac"}, true},
      {{"probe", "-j", "3", "--json", "a.wav", "b.flac"},
       Verb::Probe,
       {"a.wav", "b.flac"},
       true,
       false,
       3},
      {{"probe", "a.wav", "--jobs=2"}, Verb::Probe, {"a.wav"}, false, false, 2},
      // Options may follow the paths; "--" ends the options; "-" is a path.
      {{"enhance", "in.wav", "out.flac", "-q", "--json"},
       Verb::Enhance,
       {"in.wav", "out.flac"},
       true,
       true},
      {{"enhance", "--", "-in.wav", "--json.wav"}, Verb::Enhance, {"-in.wav", "--json.wav"}},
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
    // Stops the whole test at the first refused row, as reading its command would be invalid. The
    // field checks below only record a failure and go on to the next row.
    ASSERT_TRUE(r.command) << joined(c.args) << ": " << r.error;
    EXPECT_EQ(r.command->verb, c.verb) << joined(c.args);
    EXPECT_EQ(r.command->paths, c.paths) << joined(c.args);
    EXPECT_EQ(r.command->json, c.json) << joined(c.args);
    EXPECT_EQ(r.command->quiet, c.quiet) << joined(c.args);
    // The job count is compared only for the verbs here whose rows can set it; for the others the
    // default in Good says nothing.
    if (c.verb == Verb::Batch || c.verb == Verb::Probe) {
      EXPECT_EQ(r.command->jobs, c.jobs) << joined(c.args);
      // jobs alone can't tell a default from a flag, so the command carries jobs_given as well.
      // With "-j 3" it must be true, and with no flag, where jobs is 6, false.
      EXPECT_EQ(r.command->jobs_given, c.jobs != kDefaultJobs) << joined(c.args);
    }
    // The verbs left, version and probe in this table, must leave the document unset, not empty.
    // What enhance and batch put in it is checked in OptionsDocument.
    if (c.verb != Verb::Enhance && c.verb != Verb::Batch) {
      EXPECT_FALSE(r.command->options_json) << joined(c.args);
    }
  }
}

// A request for help always parses to the verb Help, and the command it was asked about goes to
// help_topic. With no command named, the topic is Help itself.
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
  // Each reason is a fragment that may stand anywhere in the error. One row can therefore pin a
  // flag's whole range, as "--denoise 11" does, while the next pins only the quoted value, as
  // "--denoise -1" does. That second row also shows that a word starting with a dash right after
  // such a flag is taken as its value, not as another option. The "{bad" and "[1]" documents are
  // refused here because a flag must be merged into them; alone they are passed on, as
  // OptionsDocument shows.
  const std::pair<Args, const char *> cases[] = {
      {{}, "missing command"},
      {{"mix", "a"}, "unknown command 'mix'"},
      {{"--json", "probe", "a"}, "unknown option '--json'"},
      {{"help", "mix"}, "unknown command 'mix'"},
      {{"probe"}, "at least one FILE"},
      {{"probe", "--quiet", "a"}, "unknown option '--quiet'"},
      {{"probe", "--denoise", "3", "a"}, "unknown option '--denoise'"},
      {{"enhance", "in.wav"}, "expected IN and OUT, got 1"},
      {{"enhance", "a", "b.wav", "c"}, "expected IN and OUT, got 3"},
      {{"enhance", "a", "b.wav", "--frobnicate"}, "unknown option '--frobnicate'"},
      {{"enhance", "a", "b.wav", "-x"}, "unknown option '-x'"},
      {{"enhance", "a", "b.wav", "-j", "2"}, "unknown option '-j'"},
      {{"enhance", "a", "b.wav", "--denoise"}, "--denoise needs a value"},
      {{"enhance", "a", "b.wav", "--denoise", "11"}, "--denoise takes a whole number from 0 to 10"},
      {{"enhance", "a", "b.wav", "--denoise", "-1"}, "not '-1'"},
      {{"enhance", "a", "b.wav", "--denoise", "2.5"}, "not '2.5'"},
      {{"enhance", "a", "b.wav", "--denoise=x"}, "not 'x'"},
      {{"enhance", "a", "b.wav", "--target", "5"},
       "--target takes a loudness in LUFS from -70 to -5"},
      {{"enhance", "a", "b.wav", "--target", "-71"}, "not '-71'"},
      {{"enhance", "a", "b.wav", "--target", "loud"}, "not 'loud'"},
      {{"enhance", "a", "b.wav", "--target", "nan"}, "not 'nan'"},
      {{"enhance", "a", "b.wav", "--target", "-14dB"}, "not '-14dB'"},
      {{"enhance", "a", "b.wav", "--eq", "rock"}, "--eq takes podcast, music, voice or none"},
      {{"enhance", "a", "b.wav", "--eq", "Podcast"}, "not 'Podcast'"},
      {{"enhance", "a", "b.wav", "--no-loudnorm=1"}, "--no-loudnorm takes no value"},
      {{"enhance", "a", "b.wav", "--options"}, "--options needs a value"},
      {{"enhance", "a", "b.wav", "--options", "[1]", "--denoise", "2"}, "must be a JSON object"},
      {{"enhance", "a", "b.wav", "--options", "{bad", "--eq", "music"}, "must be a JSON object"},
      {{"batch", "in", "out", "-j", "0"}, "-j takes a number of files at once from 1 to 256"},
      {{"batch", "in", "out", "-j", "four"}, "not 'four'"},
      {{"batch", "in", "out", "--jobs="}, "not ''"},
      {{"batch", "in", "out", "-j"}, "-j needs a value"},
      {{"batch", "in", "out", "-j", "257"}, "not '257'"},
      {{"probe", "a", "-j", "0"}, "-j takes a number of files at once from 1 to 256"},
      {{"batch", "in"}, "expected IN_DIR (or files) and OUT_DIR, got 1"},
      {{"batch", "in", "out", "--shard", "3/3"}, "--shard takes K/N, shard K of N counted from 0"},
      {{"batch", "in", "out", "--shard", "-1/3"}, "not '-1/3'"},
      {{"batch", "in", "out", "--shard", "1/0"}, "not '1/0'"},
      {{"batch", "in", "out", "--shard", "2"}, "not '2'"},
      {{"batch", "in", "out", "--shard", "1/2/3"}, "not '1/2/3'"},
      {{"batch", "in", "out", "--report"}, "--report needs a value"},
      {{"batch", "in", "out", "--report="}, "--report needs a file name"},
      {{"batch", "in", "out", "--resume=yes"}, "--resume takes no value"},
      {{"batch", "in", "out", "--plan", "--report", "r.json"}, "--plan enhances nothing"},
      {{"enhance", "a", "b.wav", "--shard", "0/2"}, "unknown option '--shard'"},
      {{"enhance", "a", "b.wav", "--true-peak", "0.5"},
       "--true-peak takes a true-peak ceiling in dBTP from -9 to 0, not '0.5'"},
      {{"enhance", "a", "b.wav", "--true-peak", "-9.5"}, "not '-9.5'"},
      {{"enhance", "a", "b.wav", "--true-peak", "inf"}, "not 'inf'"},
      {{"enhance", "a", "b.wav", "--preset", "radio"},
       "--preset takes podcast, audiobook, broadcast or music, not 'radio'"},
      {{"enhance", "a", "b.wav", "--preset"}, "--preset needs a value"},
      {{"enhance", "a", "b.wav", "--skip-within", "-1"}, "--skip-within takes a distance"},
      {{"enhance", "a", "b.wav", "--album"}, "unknown option '--album'"},
      {{"enhance", "a", "b.wav", "--no-metadata=no"}, "--no-metadata takes no value"},
      {{"enhance", "a", "b.wav", "--plot="}, "--plot needs a file name"},
      {{"enhance", "a", "b.wav", "--html", "r.html"}, "unknown option '--html'"},
      {{"probe", "a", "b", "--plot", "p.svg"}, "--plot draws one FILE, got 2"},
      {{"probe", "a", "--preset", "music"}, "unknown option '--preset'"},
      {{"batch", "in", "out", "--plot", "p.svg"}, "unknown option '--plot'"},
      {{"batch", "in", "out", "--plan", "--html", "r.html"}, "writes no --html page"},
      {{"enhance", "a", "b.wav", "--options", "{bad", "--no-metadata"}, "must be a JSON object"},
      {{"enhance", "a", "b.wav", "--no-dither=yes"}, "--no-dither takes no value"},
      // An empty name would be joined into a path under the root folder.
      {{"batch", "in", ""}, "an empty name is not a file or folder"},
      {{"batch", "", "out"}, "an empty name"},
      {{"batch", "a.wav", "", "out"}, "an empty name"},
      {{"enhance", "", "b.wav"}, "an empty name"},
      {{"probe", "a.wav", ""}, "an empty name"},
      {{"tag", ""}, "an empty name"},
      {{"merge", ""}, "an empty name"},
      {{"merge"}, "expected at least one REPORT"},
      {{"merge", "--json", "r.json"}, "unknown option '--json'"},
      {{"version", "extra"}, "takes no arguments"},
      {{"version", "--json"}, "unknown option '--json'"},
  };
  for (const auto &[args, reason] : cases) {
    ParseResult r = parse(args);
    // The error text is looked at only once the line is known to be refused.
    ASSERT_FALSE(r.command) << joined(args);
    EXPECT_NE(r.error.find(reason), std::string::npos)
        << joined(args) << ": '" << r.error << "' lacks '" << reason << "'";
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << joined(args);
  }
}

TEST(CliArgs, ShardFlags) {
  // Shards count from 0, so with 7 of them the valid numbers are 0 to 6. The table of usage errors
  // holds the other side of that edge, "3/3".
  ParseResult r = parse({"batch", "in", "out", "--shard=2/7", "--report", "r2.json", "--resume"});
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_TRUE(r.command->sharded);
  EXPECT_EQ(r.command->shard, 2);
  EXPECT_EQ(r.command->shards, 7);
  EXPECT_EQ(r.command->report, "r2.json");
  EXPECT_TRUE(r.command->resume);
  r = parse({"batch", "in", "out"});
  ASSERT_TRUE(r.command);
  // One check for four defaults: it fails if any of them is set, without saying which. report
  // counts as set when it holds a name.
  EXPECT_FALSE(r.command->sharded || r.command->resume || r.command->plan || r.command->report);
  // Without --shard the run is one shard of one, while sharded stays false, so "0/1" given by hand
  // can be told from no flag.
  EXPECT_EQ(r.command->shards, 1);
  r = parse({"merge", "a.json", "b.json"});
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_EQ(r.command->verb, Verb::Merge);
  EXPECT_EQ(r.command->paths, (std::vector<std::string>{"a.json", "b.json"}));
}

// A refused line still says which command it was for, even when the fault is a flag's value and
// the paths are missing too, as in the enhance line. An unknown command such as "mix" falls back
// to Help.
TEST(CliArgs, UsageErrorNamesTheCommand) {
  EXPECT_EQ(parse({"batch", "in"}).error_verb, Verb::Batch);
  EXPECT_EQ(parse({"enhance", "--eq", "x"}).error_verb, Verb::Enhance);
  EXPECT_EQ(parse({"mix"}).error_verb, Verb::Help);
}

TEST(CliArgs, OptionsDocument) {
  // Expected documents are exact text. Members from --options come first, as they were written,
  // then those set by flags, then keep_metadata, and for a batch the two listing members. In the
  // row with two "denoise" members, both top-level copies go, "eq" and the nested "extra" stay,
  // and "denoise":5 is added after them. A whole --target gains a decimal (-16 becomes -16.0),
  // while a -20 inside --options stays as it was typed.
  const std::pair<Args, std::optional<std::string>> cases[] = {
      // The command keeps the input's metadata unless told otherwise.
      {{"enhance", "a", "b.wav"}, R"({"keep_metadata":true})"},
      {{"batch", "a", "b", "--no-metadata"},
       R"({"keep_metadata":false,"extensions_any_case":true,"max_files":1048576})"},
      // Alone, --options is handed on byte for byte when it says whether to
      // keep the metadata, and when the library is to refuse it.
      {{"enhance", "a", "b.wav", "--options", " { \"eq\" : \"voice\", \"keep_metadata\":0 } "},
       " { \"eq\" : \"voice\", \"keep_metadata\":0 } "},
      {{"batch", "a", "b", "--options", "{bad"}, "{bad"},
      {{"batch", "a", "b", "--options", "[1]"}, "[1]"},
      {{"enhance", "a", "b.wav", "--options={\"x\":[1]}"}, R"({"x":[1],"keep_metadata":true})"},
      {{"enhance", "a", "b.wav", "--options", R"({"keep_metadata":false})"},
       R"({"keep_metadata":false})"},
      {{"enhance", "a", "b.wav", "--options", R"({"keep_metadata":true})", "--no-metadata"},
       R"({"keep_metadata":false})"},
      // Each flag is one member.
      {{"enhance", "a", "b.wav", "--denoise", "0"}, R"({"denoise":0,"keep_metadata":true})"},
      {{"enhance", "a", "b.wav", "--no-loudnorm"}, R"({"loudnorm":false,"keep_metadata":true})"},
      {{"enhance", "a", "b.wav", "--target", "-16"},
       R"({"target_lufs":-16.0,"keep_metadata":true})"},
      {{"enhance", "a", "b.wav", "--target=-23.5"},
       R"({"target_lufs":-23.5,"keep_metadata":true})"},
      {{"enhance", "a", "b.wav", "--true-peak", "-2"},
       R"({"true_peak":-2.0,"keep_metadata":true})"},
      {{"enhance", "a", "b.wav", "--repair-clicks"},
       R"({"repair_clicks":true,"keep_metadata":true})"},
      {{"enhance", "a", "b.wav", "--eq", "music"}, R"({"eq":"music","keep_metadata":true})"},
      {{"enhance", "a", "b.flac", "--bit-depth", "24", "--no-dither"},
       R"({"bit_depth":24,"dither":false,"keep_metadata":true})"},
      {{"enhance", "a", "b.wav", "--normalize-peak"},
       R"({"normalize_peak":true,"keep_metadata":true})"},
      {{"enhance", "a", "b.wav", "--skip-within", "1"},
       R"({"skip_within_lu":1.0,"keep_metadata":true})"},
      {{"batch", "a", "b", "--album"},
       R"({"album":true,"keep_metadata":true,"extensions_any_case":true,"max_files":1048576})"},
      {{"batch", "a", "b", "--denoise", "3", "--denoise", "7", "--eq", "voice"},
       R"({"denoise":7,"eq":"voice","keep_metadata":true,"extensions_any_case":true,"max_files":1048576})"},
      // Flags replace same-named members of --options (every copy of a key
      // given twice) and keep the others, nested ones included.
      {{"enhance", "a", "b.wav", "--denoise", "5", "--options",
        R"({"denoise":2,"eq":"music","extra":{"denoise":1},"denoise":3})"},
       R"({"eq":"music","extra":{"denoise":1},"denoise":5,"keep_metadata":true})"},
      {{"batch", "a", "b", "--options", R"({"loudnorm":true,"target_lufs":-20})", "--no-loudnorm"},
       R"({"target_lufs":-20,"loudnorm":false,"keep_metadata":true,"extensions_any_case":true,"max_files":1048576})"},
      // A batch's listing: names in any case and no limit, unless the
      // document says otherwise.
      {{"batch", "a", "b", "--options", R"({"keep_metadata":true,"max_files":10})"},
       R"({"keep_metadata":true,"max_files":10,"extensions_any_case":true})"},
  };
  for (const auto &[args, doc] : cases) {
    ParseResult r = parse(args);
    ASSERT_TRUE(r.command) << joined(args) << ": " << r.error;
    // Compares the optional itself, so a missing document shows up as a mismatch and is never
    // dereferenced.
    EXPECT_EQ(r.command->options_json, doc) << joined(args);
  }
}

// Each preset sets the target and the ceiling; --target and --true-peak
// win over it wherever they stand, and it wins over --options.
TEST(CliArgs, PresetsGiveWayToExplicitFigures) {
  // Rows hold only the two members a preset sets. In the row with two presets, audiobook replaces
  // podcast and gives the target -19.0, while --true-peak -6 keeps its place although both presets
  // come after it. In the last row the -30 and -4 from --options give way to the figures of music.
  const std::pair<Args, std::string> cases[] = {
      {{"enhance", "a", "b.wav", "--preset", "podcast"}, R"("target_lufs":-16.0,"true_peak":-1.5)"},
      {{"enhance", "a", "b.wav", "--preset", "audiobook"},
       R"("target_lufs":-19.0,"true_peak":-3.0)"},
      {{"enhance", "a", "b.wav", "--preset=broadcast"}, R"("target_lufs":-23.0,"true_peak":-1.0)"},
      {{"enhance", "a", "b.wav", "--preset", "music"}, R"("target_lufs":-14.0,"true_peak":-1.0)"},
      {{"enhance", "a", "b.wav", "--target", "-20", "--preset", "broadcast"},
       R"("target_lufs":-20.0,"true_peak":-1.0)"},
      {{"enhance", "a", "b.wav", "--preset", "broadcast", "--target", "-20"},
       R"("target_lufs":-20.0,"true_peak":-1.0)"},
      {{"enhance", "a", "b.wav", "--true-peak", "-6", "--preset", "podcast", "--preset",
        "audiobook"},
       R"("target_lufs":-19.0,"true_peak":-6.0)"},
      {{"enhance", "a", "b.wav", "--options", R"({"target_lufs":-30,"true_peak":-4})", "--preset",
        "music"},
       R"("target_lufs":-14.0,"true_peak":-1.0)"},
  };
  for (const auto &[args, members] : cases) {
    ParseResult r = parse(args);
    ASSERT_TRUE(r.command && r.command->options_json) << joined(args) << ": " << r.error;
    // Comparing the whole document, not just looking for the members, also proves that the
    // replaced figures are gone and not left as second copies.
    EXPECT_EQ(*r.command->options_json, "{" + members + ",\"keep_metadata\":true}") << joined(args);
  }
  // The rows above use all four presets by name. One added to the parser fails here until this
  // count is changed, which is the moment to give it a row too.
  ASSERT_EQ(bv::cli::presets().size(), 4u);
}

TEST(CliArgs, PlotAndHtml) {
  ParseResult r = parse({"probe", "a.wav", "--plot", "a.svg"});
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_EQ(r.command->plot, "a.svg");
  // Drawing a plot is a matter for the command itself: the file name goes in plot, and probe still
  // gets no options document.
  EXPECT_FALSE(r.command->options_json);
  r = parse({"enhance", "--plot=p.svg", "a", "b.wav"});
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_EQ(r.command->plot, "p.svg");
  r = parse({"batch", "a", "b", "--html", "r.html", "--album"});
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_EQ(r.command->html, "r.html");
  // plot and html are separate fields, and setting one must not set the other. Batch takes --html
  // but refuses --plot, as the table of usage errors shows.
  EXPECT_FALSE(r.command->plot);
}

} // namespace

// The leveler and hum flags become their options members; tag takes
// files, --album and -j.
TEST(CliArgs, LevelDehumAndTag) {
  // A batch's document also turns on what the command asks of listings.
  const std::string listing = R"(,"extensions_any_case":true,"max_files":1048576)";
  // The order of members is fixed and does not follow the command line: "--dehum=60 --level=0"
  // still puts level_speech before dehum. The value of dehum is quoted as "auto" but written bare
  // as the number 60.
  const std::pair<Args, std::string> cases[] = {
      {{"enhance", "a.wav", "b.wav", "--level", "7"}, R"("level_speech":7,"keep_metadata":true)"},
      {{"batch", "a", "b", "--dehum", "auto"}, R"("dehum":"auto","keep_metadata":true)" + listing},
      {{"enhance", "a.wav", "b.wav", "--dehum=60", "--level=0"},
       R"("level_speech":0,"dehum":60,"keep_metadata":true)"},
  };
  for (const auto &[args, members] : cases) {
    ParseResult r = parse(args);
    ASSERT_TRUE(r.command && r.command->options_json) << joined(args) << ": " << r.error;
    // Only the braces are added here, unlike in the preset test: the rows carry keep_metadata
    // themselves, because a batch has its listing members after it.
    EXPECT_EQ(*r.command->options_json, "{" + members + "}") << joined(args);
  }
  // Two values out of range or not on offer, a tag without files, and a tag with a flag meant for
  // enhancing. Only the refusal is checked, not its wording. Each list names its type because the
  // loop can't deduce one from bare nested braces.
  for (const Args &bad : {Args{"enhance", "a.wav", "b.wav", "--level", "11"},
                          Args{"enhance", "a.wav", "b.wav", "--dehum", "55"}, Args{"tag"},
                          Args{"tag", "a.flac", "--level", "3"}})
    EXPECT_FALSE(parse(bad).command) << joined(bad);
  ParseResult t = parse({"tag", "a.flac", "b.mp3", "--album", "-j", "3"});
  ASSERT_TRUE(t.command) << t.error;
  EXPECT_EQ(t.command->verb, Verb::Tag);
  EXPECT_TRUE(t.command->album);
  EXPECT_EQ(t.command->jobs, 3);
  EXPECT_EQ(t.command->paths.size(), 2u);
  // For tag, --album is a plain field of the command. For batch the same flag becomes the "album"
  // member of the options document, which tag must not have.
  EXPECT_FALSE(t.command->options_json);
}
