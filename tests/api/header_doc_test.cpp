// The public header documents every key the library reads from an options
// document and every key it writes into a report, and no key it does not
// know.

// GCC 12 warns, wrongly, of an uninitialized member inside <regex> when it
// builds with the address sanitizer.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/progress.h"
#include "options/options.h"

namespace fs = std::filesystem;

namespace {

// The source tree, from where this file is.
const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path().parent_path();

std::string slurp(const fs::path &path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names that the pattern's first group matches in the text between the
// two markers.
std::set<std::string> quoted(const std::string &text, const std::string &from,
                             const std::string &to, const std::regex &name) {
  const std::size_t a = text.find(from);
  const std::size_t b = text.find(to, a);
  EXPECT_NE(a, std::string::npos) << from;
  EXPECT_NE(b, std::string::npos) << to;
  std::set<std::string> out;
  if (a == std::string::npos || b == std::string::npos)
    return out;
  const std::string part = text.substr(a, b - a);
  for (std::sregex_iterator it(part.begin(), part.end(), name), end; it != end; ++it)
    out.insert((*it)[1]);
  return out;
}

// The names the pattern's first group matches in the file.
std::set<std::string> matches(const fs::path &file, const std::regex &pattern) {
  const std::string text = slurp(file);
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
    out.insert((*it)[1]);
  return out;
}

} // namespace

TEST(Header, DocumentsEveryOptionsKeyAndReportKey) {
  const std::string header = slurp(kRoot / "include/brevane/brevane.h");
  // The options are listed one a line, their name first; the reports name
  // their keys also within the text (the members of "files", "album").
  const std::set<std::string> options_doc =
      quoted(header, "Options document", "Reports (", std::regex("\n \\*   \"([a-z_]+)\""));
  const std::set<std::string> reports_doc =
      quoted(header, "Reports (", "#ifndef", std::regex("\"([a-z_]+)\""));
  ASSERT_GE(options_doc.size(), 10u) << "the options list was not found";

  // Every key of the options table is documented.
  const std::set<std::string> read =
      matches(kRoot / "src/options/options.cpp", std::regex("\\{\"([a-z_]+)\", Kind::"));
  ASSERT_GE(read.size(), 10u) << "the options table was not found";
  for (const std::string &key : read)
    EXPECT_TRUE(options_doc.count(key)) << "options key \"" << key << "\" is not documented";

  // Every documented name that looks like a key is one the library knows:
  // a document holding it draws no "unknown key" warning.
  for (const std::string &key : options_doc) {
    bv::EnhanceOptions opts;
    const std::string doc = "{\"" + key + "\":null}";
    ASSERT_TRUE(bv::parse_options(doc.c_str(), &opts).ok()) << doc;
    for (const std::string &w : opts.warnings)
      EXPECT_EQ(w.find("unknown key"), std::string::npos)
          << "the header documents \"" << key << "\", which the library does not read";
  }

  // Every key the report writers put in a report is documented.
  std::set<std::string> written;
  const std::regex member("(?:add_text|add_figure|yyjson_mut_obj_add_[a-z]+)\\([a-z]+, [a-z]+, "
                          "\"([a-z_]+)\"");
  for (const fs::directory_entry &e : fs::directory_iterator(kRoot / "src/core"))
    if (e.path().filename().string().find("json.cpp") != std::string::npos)
      for (const std::string &key : matches(e.path(), member))
        written.insert(key);
  ASSERT_GE(written.size(), 30u) << "the report writers were not found";
  for (const std::string &key : written)
    EXPECT_TRUE(reports_doc.count(key)) << "report key \"" << key << "\" is not documented";
}

// Every stage name a progress callback can receive is one the header names.
TEST(Header, DocumentsEveryProgressStage) {
  const std::string header = slurp(kRoot / "include/brevane/brevane.h");
  const std::set<std::string> doc =
      quoted(header, "Progress callback:", "typedef int", std::regex("\"([a-z ]+)\""));
  int named = 0;
  for (int s = 0;; ++s) {
    const std::string name = bv::stage_name(static_cast<bv::Stage>(s));
    if (name == "unknown")
      break;
    ++named;
    EXPECT_TRUE(doc.count(name)) << "stage \"" << name << "\" is not documented";
  }
  EXPECT_GE(named, 6);
}
