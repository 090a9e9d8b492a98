// Pictures of loudness over time, drawn from plain figures: the SVG of
// `brevane probe|enhance --plot` and the HTML page of `brevane batch
// --html`. Nothing here reads audio; the command measures the files and
// hands the series in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::cli {

// One file's figures per step of step_s seconds, in order.
struct Curve {
  double step_s = 0.1;
  std::vector<float> loudness;  // short-term loudness, LUFS (-120 for none)
  bool momentary = false;       // loudness is the momentary one (a file under 3 s)
  std::vector<float> true_peak; // highest true peak within the step, dBTP
};

// A horizontal dashed line across the plot.
struct Level {
  double lufs = 0;
  std::string label; // e.g. "target -16 LUFS"
  std::string kind;  // its class: "target" or "reference"
};

struct Plot {
  std::string heading = "Short-term loudness"; // what the curves show
  std::string title;                           // any bytes (a file name): escaped when drawn
  // Up to two curves: label ("before", "after") and figures, drawn in two
  // colours with a legend.
  std::vector<std::pair<std::string, Curve>> series;
  std::vector<Level> levels;
  // Steps whose true peak is above the ceiling are marked as overs.
  double ceiling_db = -1.5;
  // A small picture for a table cell: the curves, levels and overs only.
  bool compact = false;
};

// Series of at most max_points buckets of whole steps: the loudness of a
// bucket is the mean of its steps' power, its true peak the highest of its
// steps. t is the middle of each bucket, in seconds.
struct Buckets {
  std::vector<double> t;
  std::vector<float> loudness;
  std::vector<float> true_peak;
  double bucket_s = 0; // seconds per bucket
};
Buckets downsample(const Curve &c, std::size_t max_points);

// The points per series an SVG holds at most.
inline constexpr std::size_t kMaxPlotPoints = 2000;

// The SVG document (with its XML declaration unless inline, for putting
// the picture inside an HTML page).
std::string svg(const Plot &plot, bool inline_svg = false);

// Text for XML and HTML character data and attribute values: &, <, >, "
// and ' escaped; bytes that are not UTF-8, and characters XML does not
// allow (controls other than tab and line breaks, U+FFFE, U+FFFF), become
// U+FFFD.
std::string xml_escape(std::string_view raw);

// "m:ss" below an hour, "h:mm:ss" from an hour; whole seconds.
std::string clock_label(double seconds);

// One file of the HTML batch page.
struct PageRow {
  std::string in;
  std::string out;
  bool ok = false;
  std::string status; // "ok", "kept", "failed"
  std::string error;  // when not ok
  std::optional<double> before_lufs, after_lufs, before_peak, after_peak;
  std::string note;           // e.g. the loudness mode or why the file was skipped
  std::optional<Curve> curve; // of the output, when it could be measured
  std::string curve_error;    // why there is no curve of an output
};

struct Page {
  std::string title;              // e.g. "brevane batch IN -> OUT"
  std::string summary;            // the totals line
  std::vector<std::string> facts; // further lines above the table (album figures)
  std::vector<PageRow> rows;
  std::optional<double> target_lufs; // drawn in each curve
  double ceiling_db = -1.5;
};

// A self-contained HTML page: inline CSS and SVG, no scripts.
std::string html(const Page &page);

} // namespace bv::cli
