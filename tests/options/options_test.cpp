// The options document: defaults, value kinds, clamps and rejections.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options/options.h"

using bv::EnhanceOptions;
using bv::parse_options;

namespace {

// Feeds JSON text to parse_options and checks the filled EnhanceOptions, the returned status and
// the collected warnings against fixed expectations. Tests of accepted documents go through this
// helper, which parses into a fresh object; tests of rejected texts call parse_options themselves
// because they need the status and its message. Case tables pair a JSON value with its result and
// stream the input into the assertion, so a broken row can be found. A failed parse is reported
// here without stopping the test, since gtest's fatal ASSERT macros cannot be used in a function
// that returns a value.
EnhanceOptions parsed(const char *text) {
  EnhanceOptions o;
  EXPECT_TRUE(parse_options(text, &o).ok()) << text;
  return o;
}

// Changing a default means changing it here and in the tests that rely on it for wrong kinds, such
// as the 4 threads and the -1.5 true peak.
void expect_defaults(const EnhanceOptions &o) {
  EXPECT_EQ(o.denoise, 0);
  EXPECT_EQ(o.loudnorm, 1);
  EXPECT_DOUBLE_EQ(o.target_lufs, -14.0);
  EXPECT_EQ(o.repair_clicks, 0);
  EXPECT_STREQ(o.eq, "none");
  EXPECT_EQ(o.normalize_peak, 0);
  EXPECT_EQ(o.threads, 4);
  EXPECT_EQ(o.loudness_passes, 2);
  EXPECT_EQ(o.jobs, 1);
  EXPECT_TRUE(o.target_is_number);
  EXPECT_DOUBLE_EQ(o.true_peak, -1.5);
  EXPECT_FALSE(o.true_peak_given);
  EXPECT_FALSE(o.skip_within_lu.has_value());
  EXPECT_FALSE(o.keep_metadata);
  EXPECT_FALSE(o.album);
  EXPECT_FALSE(o.gain_db.has_value());
}

} // namespace

TEST(Options, AbsentEmptyAndEmptyObjectGiveDefaults) {
  expect_defaults(parsed(nullptr));
  expect_defaults(parsed(""));
  expect_defaults(parsed("{}"));
  // Keys are looked up at the top level, so the denoise of 5 inside the nested object must not
  // reach the options. The spaces around the document must be accepted as well.
  expect_defaults(parsed(" { \"other\": {\"denoise\": 5}, \"x\": [1] } "));
}

// Halves round up, then the result is held to 0..10: 2.5 gives 3, and 10.5 still gives 10. The
// huge values check that the clamp holds for numbers far beyond the range of an int. Strings,
// booleans and null give 0.
TEST(Options, DenoiseRoundsAndClamps) {
  struct {
    const char *value;
    int want;
  } cases[] = {{"2.5", 3},  {"2.49", 2}, {"10.4", 10}, {"10.5", 10},  {"-0.4", 0},
               {"-3", 0},   {"11", 10},  {"1e12", 10}, {"1e308", 10}, {"\"5\"", 0},
               {"true", 0}, {"null", 0}, {"6", 6},     {"0.5", 1}};
  for (const auto &c : cases) {
    std::string doc = std::string("{\"denoise\":") + c.value + "}";
    EXPECT_EQ(parsed(doc.c_str()).denoise, c.want) << c.value;
  }
}

TEST(Options, FlagsTakeOnlyBooleans) {
  EXPECT_EQ(parsed("{\"loudnorm\":false}").loudnorm, 0);
  EXPECT_EQ(parsed("{\"loudnorm\":true}").loudnorm, 1);
  // A wrong kind turns loudnorm off rather than leaving it at its default of 1, so a present key
  // with a bad value differs from an absent key.
  EXPECT_EQ(parsed("{\"loudnorm\":1}").loudnorm, 0);
  EXPECT_EQ(parsed("{\"loudnorm\":\"yes\"}").loudnorm, 0);
  for (const char *key : {"repair_clicks", "normalize_peak"}) {
    std::string k = std::string("{\"") + key + "\":";
    auto get = [&](const char *v) {
      EnhanceOptions o = parsed((k + v + "}").c_str());
      return std::string(key) == "repair_clicks" ? o.repair_clicks : o.normalize_peak;
    };
    EXPECT_EQ(get("true"), 1) << key;
    EXPECT_EQ(get("false"), 0) << key;
    EXPECT_EQ(get("1"), 0) << key;
    EXPECT_EQ(get("\"true\""), 0) << key;
  }
}

// The range is -70..0, so -80 becomes -70 and 3 becomes 0. A value of the wrong kind gives 0, not
// the default of -14 that an absent key gives.
TEST(Options, TargetClampsAndWrongKindsGiveZero) {
  struct {
    const char *value;
    double want;
  } cases[] = {{"-23", -23.0}, {"-80", -70.0}, {"3", 0.0},     {"\"-16\"", 0.0},
               {"true", 0.0},  {"-70", -70.0}, {"-0.5", -0.5}, {"null", 0.0}};
  for (const auto &c : cases) {
    std::string doc = std::string("{\"target_lufs\":") + c.value + "}";
    EXPECT_DOUBLE_EQ(parsed(doc.c_str()).target_lufs, c.want) << c.value;
  }
}

TEST(Options, EqTakesOnlyTheFourNames) {
  EXPECT_STREQ(parsed("{\"eq\":\"voice\"}").eq, "voice");
  EXPECT_STREQ(parsed("{\"eq\":\"podcast\"}").eq, "podcast");
  EXPECT_STREQ(parsed("{\"eq\":\"Music\"}").eq, "none");
  EXPECT_STREQ(parsed("{\"eq\":3}").eq, "none");
  EXPECT_STREQ(parsed("{\"eq\":\"music \"}").eq, "none");
  EXPECT_STREQ(parsed("{\"eq\":\"vo\\u0069ce\"}").eq, "voice");
  // A rejected name must not end the parse, so the key after it is still read.
  EnhanceOptions o = parsed("{\"eq\":\"loud\",\"normalize_peak\":true}");
  EXPECT_STREQ(o.eq, "none");
  EXPECT_EQ(o.normalize_peak, 1);
}

TEST(Options, FirstOfADuplicatedKeyAndExactKeys) {
  EXPECT_EQ(parsed("{\"denoise\":4,\"denoise\":8}").denoise, 4);
  EXPECT_EQ(parsed("{\"Denoise\":4}").denoise, 0);
  EXPECT_EQ(parsed("{\"d\\u0065noise\":7}").denoise, 7);
  EnhanceOptions o =
      parsed("{\"denoise\":6,\"target_lufs\":-16,\"eq\":\"podcast\",\"repair_clicks\":true}");
  EXPECT_EQ(o.denoise, 6);
  EXPECT_DOUBLE_EQ(o.target_lufs, -16.0);
  EXPECT_STREQ(o.eq, "podcast");
  EXPECT_EQ(o.repair_clicks, 1);
  EXPECT_EQ(o.loudnorm, 1);
}

// The first three texts are valid JSON whose top level is not an object, and get a message of
// their own. The others do not parse, among them a trailing comma, a byte order mark, a second
// document, NaN, a number too large for a double and a comment; their message quotes the text.
TEST(Options, RejectedTexts) {
  struct {
    const char *text;
    const char *msg;
  } cases[] = {
      {"[]", "options JSON must be an object"},
      {"5", "options JSON must be an object"},
      {"null", "options JSON must be an object"},
      {"{", "options JSON parse failed: {"},
      {"{\"a\":1,}", "options JSON parse failed: {\"a\":1,}"},
      {"\xef\xbb\xbf{}", "options JSON parse failed: \xef\xbb\xbf{}"},
      {"{} {}", "options JSON parse failed: {} {}"},
      {"{\"a\":NaN}", "options JSON parse failed: {\"a\":NaN}"},
      {"{\"a\":1e999}", "options JSON parse failed: {\"a\":1e999}"},
      {"{/*c*/}", "options JSON parse failed: {/*c*/}"},
  };
  for (const auto &c : cases) {
    EnhanceOptions o;
    // A value other than the default is planted first, so the check for 0 below proves that a
    // failed parse resets the object instead of leaving it untouched.
    o.denoise = 9;
    const bv::Status st = parse_options(c.text, &o);
    EXPECT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.message(), c.msg);
    EXPECT_EQ(o.denoise, 0); // defaults are in place on failure too
  }
}

TEST(Options, LongRejectedTextIsQuotedCutTo120Bytes) {
  // The string is never closed, which makes the parse fail. The text is 306 bytes long, so the
  // quoted 120 bytes are the 6 opening ones and 114 letters.
  std::string text = "{\"k\":\"" + std::string(300, 'a');
  EnhanceOptions o;
  const bv::Status st = parse_options(text.c_str(), &o);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "options JSON parse failed: " + text.substr(0, 120));
}

// Thread and job counts round and are then held to 1..16, so 0.9 gives 1 and 17 gives 16. The
// passes are not rounded: exactly 1 gives one pass, and any other value here gives two, including
// 0.9.
TEST(Options, CountsRoundAndClampAndPassesAreOneOrTwo) {
  struct {
    const char *value;
    // A 0 marks a value that is not a number; it cannot be mistaken for a result, since the clamp
    // never goes below 1.
    int count;  // threads and jobs
    int passes; // loudness_passes
  } cases[] = {{"1", 1, 1},     {"2", 2, 2},      {"3", 3, 2},    {"0", 1, 2},
               {"-5", 1, 2},    {"2.4", 2, 2},    {"2.6", 3, 2},  {"16", 16, 2},
               {"17", 16, 2},   {"1e300", 16, 2}, {"1.0", 1, 1},  {"0.9", 1, 2},
               {"\"1\"", 0, 2}, {"true", 0, 2},   {"null", 0, 2}, {"[1]", 0, 2}};
  for (const auto &c : cases) {
    const std::string v = c.value;
    const EnhanceOptions o = parsed(
        ("{\"threads\":" + v + ",\"jobs\":" + v + ",\"loudness_passes\":" + v + "}").c_str());
    // A value that is not a number keeps the default.
    EXPECT_EQ(o.threads, c.count ? c.count : 4) << v;
    // The same 0 stands for different defaults: 1 for jobs, but 4 for threads.
    EXPECT_EQ(o.jobs, c.count ? c.count : 1) << v;
    EXPECT_EQ(o.loudness_passes, c.passes) << v;
  }
}

// The true-peak ceiling clamps to -9..0 like the target; a value of another
// kind keeps the default and counts as not given.
TEST(Options, TruePeakClampsAndWrongKindsGiveTheDefault) {
  struct {
    const char *value;
    double want;
    // Stays true when the number had to be clamped: -12 becomes -9 and still counts as given.
    bool given;
  } cases[] = {{"-1", -1.0, true},    {"-3.25", -3.25, true}, {"-12", -9.0, true},
               {"2", 0.0, true},      {"0", 0.0, true},       {"\"-1\"", -1.5, false},
               {"true", -1.5, false}, {"null", -1.5, false},  {"[-2]", -1.5, false}};
  for (const auto &c : cases) {
    const EnhanceOptions o = parsed((std::string("{\"true_peak\":") + c.value + "}").c_str());
    EXPECT_DOUBLE_EQ(o.true_peak, c.want) << c.value;
    EXPECT_EQ(o.true_peak_given, c.given) << c.value;
  }
}

// The tolerance of skip_within_lu: a number of 0 or more (at most 70);
// anything else leaves it unset.
TEST(Options, SkipToleranceIsANumberOfZeroOrMore) {
  struct {
    const char *value;
    // The marker -1 cannot clash with a real result, because a negative tolerance is itself left
    // unset.
    double want; // -1: unset
  } cases[] = {{"0.5", 0.5}, {"0", 0.0},    {"3", 3.0},   {"100", 70.0},
               {"-1", -1},   {"\"1\"", -1}, {"true", -1}, {"null", -1}};
  for (const auto &c : cases) {
    const EnhanceOptions o = parsed((std::string("{\"skip_within_lu\":") + c.value + "}").c_str());
    EXPECT_EQ(o.skip_within_lu.has_value(), c.want >= 0) << c.value;
    // An unset optional must not be dereferenced, so the value is compared only when there is one.
    if (o.skip_within_lu) {
      EXPECT_DOUBLE_EQ(*o.skip_within_lu, c.want) << c.value;
    }
  }
}

// keep_metadata and album are flags like the others; a gain is never read
// from the document (a batch sets it); the target's kind is kept.
TEST(Options, NewFlagsGainAndTargetKind) {
  for (const char *key : {"keep_metadata", "album"}) {
    auto get = [&](const char *v) {
      const EnhanceOptions o = parsed((std::string("{\"") + key + "\":" + v + "}").c_str());
      return std::string(key) == "album" ? o.album : o.keep_metadata;
    };
    EXPECT_TRUE(get("true")) << key;
    EXPECT_FALSE(get("false")) << key;
    EXPECT_FALSE(get("1")) << key;
    EXPECT_FALSE(get("\"true\"")) << key;
  }
  EXPECT_FALSE(parsed("{\"gain_db\":3}").gain_db.has_value());
  EXPECT_TRUE(parsed("{\"target_lufs\":-16}").target_is_number);
  // The kind is judged apart from the range: 3 is clamped to 0 but was still a number, while the
  // string "-16" was not.
  EXPECT_TRUE(parsed("{\"target_lufs\":3}").target_is_number);
  EXPECT_FALSE(parsed("{\"target_lufs\":\"-16\"}").target_is_number);
  EXPECT_FALSE(parsed("{\"target_lufs\":null}").target_is_number);
}

// What the document held that was ignored is said, in document order; a
// clean document gives no warning.
TEST(Options, WarningsNameWhatWasIgnored) {
  EXPECT_TRUE(parsed("{\"denoise\":6,\"repair_clicks\":true,\"eq\":\"voice\"}").warnings.empty());
  // Both false and 0 pass without a warning, though the warning text names only false.
  for (const char *dehum : {"\"auto\"", "50", "60", "false", "0"})
    EXPECT_TRUE(parsed(("{\"dehum\":" + std::string(dehum) + "}").c_str()).warnings.empty())
        << dehum;
  const EnhanceOptions o = parsed("{\"repair_clicks\":1,\"denoize\":6,\"denoise\":\"6\","
                                  "\"eq\":\"rock\",\"denoise\":3,\"bitrate_kbps\":5000,"
                                  "\"target_lufs\":\"-16\",\"dehum\":55}");
  // The vectors must match in count, order and wording. The bitrate entry is expected last,
  // although its key stands before target_lufs and dehum in the text.
  const std::vector<std::string> want = {
      "\"repair_clicks\" takes true or false, not 1: taken as false",
      "unknown key \"denoize\" ignored",
      "\"denoise\" takes a number, not \"6\": ignored",
      "\"eq\" takes \"podcast\", \"music\", \"voice\" or \"none\", not \"rock\": ignored",
      "\"denoise\" given again: the first is used",
      "\"target_lufs\" takes a number, not \"-16\"",
      "\"dehum\" takes \"auto\", 50, 60 or false, not 55: no hum removal",
      "\"bitrate_kbps\" takes a whole number from 8 to 512, not 5000: ignored",
  };
  EXPECT_EQ(o.warnings, want);
  EXPECT_EQ(o.repair_clicks, 0);
  // The first denoise wins even though its value is a string and is ignored, so the later 3 does
  // not replace it and the default of 0 stays.
  EXPECT_EQ(o.denoise, 0);
  // An out-of-range bitrate is dropped, not clamped: 5000 leaves 0 rather than 512.
  EXPECT_EQ(o.bitrate_kbps, 0);
}

// The output and listing keys, and the target as given before clamping.
TEST(Options, OutputAndListingKeys) {
  const EnhanceOptions o = parsed("{\"codec\":\"libopus\",\"bitrate_kbps\":64,"
                                  "\"sample_rate\":22050,\"extensions_any_case\":true,"
                                  "\"max_files\":100000,\"target_lufs\":3}");
  EXPECT_EQ(o.codec, "libopus");
  EXPECT_EQ(o.bitrate_kbps, 64);
  EXPECT_EQ(o.sample_rate, 22050);
  EXPECT_TRUE(o.extensions_any_case);
  EXPECT_EQ(o.max_files, 100000);
  EXPECT_DOUBLE_EQ(o.target_lufs, 0.0);
  // The number from the document is kept beside the clamped one, 3 against 0. Clamping it adds no
  // warning, as the empty list below shows.
  EXPECT_DOUBLE_EQ(o.target_lufs_given, 3.0);
  EXPECT_TRUE(o.warnings.empty());
  const EnhanceOptions d = parsed("{}");
  EXPECT_EQ(d.max_files, 512);
  EXPECT_FALSE(d.extensions_any_case);
  // A fractional sample rate and a file limit of 0 each bring one warning.
  EXPECT_EQ(parsed("{\"sample_rate\":44100.5,\"max_files\":0}").warnings.size(), 2u);
  // A folder with a NUL byte inside would be cut short where it is used.
  const EnhanceOptions nul = parsed("{\"spill_dir\":\"/tmp\\u0000/elsewhere\"}");
  EXPECT_EQ(nul.spill_dir, "");
  EXPECT_EQ(nul.warnings, std::vector<std::string>{"\"spill_dir\" holds a NUL byte, not a folder: "
                                                   "\"/tmp\\u0000/elsewhere\": ignored"});
  EXPECT_EQ(parsed("{\"spill_dir\":\"/tmp/spill\"}").spill_dir, "/tmp/spill");
}

// A document of 200,000 unknown keys, then known keys given again and one
// value of the wrong kind: the first hundred warnings are listed in
// document order and one last line counts the rest; the known values are
// still read.
TEST(Options, WarningsAreBounded) {
  std::string text = "{\"denoise\":4";
  for (int i = 0; i < 200000; ++i)
    text += ",\"k" + std::to_string(i) + "\":1";
  text += ",\"denoise\":8,\"eq\":5}";
  const EnhanceOptions o = parsed(text.c_str());
  // Fatal on purpose: the indexed reads below would run past the end of a shorter list.
  ASSERT_EQ(o.warnings.size(), 101u);
  EXPECT_EQ(o.warnings.front(), "unknown key \"k0\" ignored");
  EXPECT_EQ(o.warnings[99], "unknown key \"k99\" ignored");
  // The 200,000 unknown keys, the repeated denoise and the wrong eq make 200,002 warnings; less
  // the 100 listed, 199,902 remain.
  EXPECT_EQ(o.warnings.back(), "199902 more warnings not listed");
  EXPECT_EQ(o.denoise, 4);
  // A short document is listed whole, with no count.
  std::string few = "{";
  // Exactly 100 warnings is the edge case: the list is full, but nothing is left over to count.
  for (int i = 0; i < 100; ++i)
    few += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":1";
  const EnhanceOptions f = parsed((few + "}").c_str());
  ASSERT_EQ(f.warnings.size(), 100u);
  EXPECT_EQ(f.warnings.back(), "unknown key \"k99\" ignored");
}
