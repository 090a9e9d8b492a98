// The pictures of the command: files measured with the library's loudness
// curve, then drawn by plot.h into the SVG of probe and enhance --plot and
// the HTML page of batch --html.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/brevane_core.h"
#include "plot.h"

namespace bv::cli {

// A file's curve, or why it could not be measured.
struct Measured {
  std::optional<Curve> curve;
  std::vector<float> momentary; // when the curve is the short-term loudness
  std::string error;
};

// Measures each file, as many at once as jobs (at least one), in order.
std::vector<Measured> measure_curves(const std::vector<std::string> &paths, int jobs);

// The options that shape a picture: the target line (when the loudness is
// normalized) and the ceiling for overs, from the options document as the
// library reads it.
struct PictureOptions {
  std::optional<double> target_lufs;
  double ceiling_db = -1.5;
};
PictureOptions picture_options(const std::optional<std::string> &options_json);

// Draws and writes (whole or absent) each picture, titled with title (the
// names as given: "-" for a temporary copy of standard input or output);
// returns the reason when the files could not be measured or the picture
// not written.
std::optional<std::string> write_probe_plot(const std::string &file, const std::string &svg_path,
                                            const std::string &title);
std::optional<std::string> write_enhance_plot(const std::string &in, const std::string &out,
                                              const PictureOptions &po, const std::string &svg_path,
                                              const std::string &title);
// The page of a batch: the table from the report (report_json is its JSON,
// for the figures only some reports carry) and a curve of each output.
std::optional<std::string>
write_batch_page(const core::BatchReport &report, const std::optional<std::string> &report_json,
                 const std::string &in_dir, const std::string &out_dir, const PictureOptions &po,
                 int jobs, const std::string &summary, const std::string &html_path);

} // namespace bv::cli
