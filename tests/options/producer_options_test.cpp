// The leveler, hum and trimming keys: their ranges, their wrong kinds, and
// the defaults when absent.
#include <gtest/gtest.h>

#include "options/options.h"

namespace {

// Checks the speech leveling, hum removal and silence trimming keys by parsing small documents
// through this helper, which also reports a document that fails to parse. Each test then compares
// the returned options with defaults, clamped values or wrong-kind results.
bv::EnhanceOptions parsed(const char *json) {
  bv::EnhanceOptions o;
  EXPECT_TRUE(bv::parse_options(json, &o).ok()) << json;
  return o;
}

TEST(ProducerOptions, AbsentKeysLeaveEverythingOff) {
  const bv::EnhanceOptions o = parsed("{}");
  EXPECT_EQ(o.level_speech, 0);
  EXPECT_EQ(o.dehum, 0);
  EXPECT_FALSE(o.trim_silence);
  EXPECT_EQ(o.trim_margin_s, 0.5);
  EXPECT_EQ(o.trim_threshold_lu, 30);
  EXPECT_FALSE(o.max_pause_s);
}

// Levels round and are held to 0..10, so 6.4 gives 6 and 14 gives 10. Hum values are matched
// exactly: 55 is not moved to 50 or 60 but gives 0.
TEST(ProducerOptions, ValuesAndClamps) {
  struct Case {
    const char *json;
    int level, dehum;
  };
  for (const Case &c :
       {Case{R"({"level_speech": 6.4})", 6, 0}, Case{R"({"level_speech": 14})", 10, 0},
        Case{R"({"level_speech": -3})", 0, 0}, Case{R"({"level_speech": "9"})", 0, 0},
        Case{R"({"dehum": "auto"})", 0, bv::kDehumAuto}, Case{R"({"dehum": 50})", 0, 50},
        Case{R"({"dehum": 60})", 0, 60}, Case{R"({"dehum": 55})", 0, 0},
        Case{R"({"dehum": false})", 0, 0}, Case{R"({"dehum": true})", 0, 0},
        Case{R"({"dehum": "AUTO"})", 0, 0}}) {
    const bv::EnhanceOptions o = parsed(c.json);
    EXPECT_EQ(o.level_speech, c.level) << c.json;
    EXPECT_EQ(o.dehum, c.dehum) << c.json;
  }
  // The three numbers lie outside their ranges and move to the nearest limit.
  const bv::EnhanceOptions t = parsed(
      R"({"trim_silence": true, "trim_margin_s": 20, "trim_threshold_lu": 5, "max_pause_s": 0.01})");
  EXPECT_TRUE(t.trim_silence);
  EXPECT_EQ(t.trim_margin_s, 10);
  EXPECT_EQ(t.trim_threshold_lu, 10);
  EXPECT_EQ(t.max_pause_s, 0.1);
  // Wrong kinds act as absent keys here.
  const bv::EnhanceOptions u =
      parsed(R"({"trim_silence": 1, "trim_margin_s": "x", "max_pause_s": null})");
  EXPECT_FALSE(u.trim_silence);
  EXPECT_EQ(u.trim_margin_s, 0.5);
  EXPECT_FALSE(u.max_pause_s);
}

} // namespace
