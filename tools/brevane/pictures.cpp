/*
 * Measures files into loudness curves, fills a Plot or a Page with them and hands the drawn text
 * to write_atomically. measure turns one path into a Measured that holds either a curve or an
 * error, and measure_curves spreads that work over threads while keeping the order of the paths.
 * The three write functions then check for a cancel, look for missing curves and draw. They return
 * an empty optional from a successful write and a reason otherwise. picture_options supplies the
 * target and ceiling that the enhance plot and the batch page share.
 */
#include "pictures.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/worker.h"
#include "core/brevane_core.h"
#include "options/options.h"
#include "progress_bar.h"
#include "report_view.h"
#include "scale.h"

namespace bv::cli {

namespace {

Measured measure(const std::string &path) {
  Measured m;
  // Once a signal asked to stop, no more files are measured.
  if (cancel_requested()) {
    m.error = "cancelled";
    return m;
  }
  Result<core::LoudnessCurve> c = core::loudness_curve(path);
  if (!c.ok()) {
    m.error = c.message();
    return m;
  }
  Curve out;
  out.step_s = c->step_s;
  // A file shorter than the 3 s window has no short-term figure: its
  // momentary loudness (400 ms) is drawn instead.
  const bool any_short_term =
      std::any_of(c->short_term.begin(), c->short_term.end(), [](float v) { return v > -70; });
  out.momentary = !any_short_term;
  // out.momentary must be set before this line, as it picks which series becomes the curve. The
  // unused momentary series is kept in m only beside a short-term curve, so write_enhance_plot can
  // still swap it in later.
  out.loudness = std::move(out.momentary ? c->momentary : c->short_term);
  if (!out.momentary)
    m.momentary = std::move(c->momentary);
  out.true_peak = std::move(c->true_peak);
  m.curve = std::move(out);
  return m;
}

std::string fixed1(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

} // namespace

std::vector<Measured> measure_curves(const std::vector<std::string> &paths, int jobs) {
  std::vector<Measured> out(paths.size());
  // Never more threads than files: 3 paths with 8 jobs give 3, and a jobs value of zero or less
  // counts as 1.
  const std::size_t threads =
      std::min<std::size_t>(paths.size(), static_cast<std::size_t>(std::max(jobs, 1)));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each index to exactly one thread, and out already has its full
    // size, so the threads write to separate elements without a lock. A slow file holds up only
    // its own thread while the others go on taking indexes.
    for (std::size_t i; (i = next++) < paths.size();)
      out[i] = measure(paths[i]);
  };
  // The calling thread is always among them.
  std::vector<std::thread> pool = start_threads(static_cast<int>(threads) - 1, work);
  work();
  // The threads use out, next and paths by reference, so they must all have ended before out is
  // returned.
  for (std::thread &t : pool)
    t.join();
  return out;
}

PictureOptions picture_options(const std::optional<std::string> &options_json) {
  EnhanceOptions opts;
  PictureOptions po;
  // Options that do not parse leave the defaults: no target line and a ceiling of -1.5 dB.
  if (!parse_options(options_json ? options_json->c_str() : nullptr, &opts).ok())
    return po;
  if (opts.loudnorm)
    po.target_lufs = opts.target_lufs;
  // The ceiling as the library reads "true_peak": a number, held to -9..0.
  if (std::optional<double> tp = ReportView(options_json).number("true_peak"))
    po.ceiling_db = std::clamp(*tp, -9.0, 0.0);
  return po;
}

std::optional<std::string> write_probe_plot(const std::string &file, const std::string &svg_path,
                                            const std::string &title) {
  Measured m = measure(file);
  if (cancel_requested()) // a signal during the measuring: nothing is drawn
    return std::string("cancelled");
  if (!m.curve)
    return "cannot draw " + svg_path + ": " + m.error;
  Plot p;
  p.title = title;
  if (m.curve->momentary)
    p.heading = "Momentary loudness";
  p.series.push_back({"loudness", std::move(*m.curve)});
  // Two common delivery levels for reference: streaming speech and EBU R128.
  p.levels.push_back({-16, "-16 LUFS (podcast)", "reference"});
  p.levels.push_back({-23, "-23 LUFS (EBU R128)", "reference"});
  return write_atomically(svg_path, svg(p));
}

std::optional<std::string> write_enhance_plot(const std::string &in, const std::string &out,
                                              const PictureOptions &po, const std::string &svg_path,
                                              const std::string &title) {
  std::vector<Measured> m = measure_curves({in, out}, 2);
  // Checked before the errors, so a stop during the measuring is reported as "cancelled" and not
  // as a file that cannot be drawn.
  if (cancel_requested())
    return std::string("cancelled");
  for (const Measured &x : m)
    if (!x.curve)
      return "cannot draw " + svg_path + ": " + x.error;
  Plot p;
  p.title = title;
  if (m[0].curve->momentary || m[1].curve->momentary)
    p.heading = "Momentary loudness";
  // Both curves show the same measure.
  if (m[0].curve->momentary != m[1].curve->momentary)
    for (std::size_t k : {0, 1})
      if (!m[k].curve->momentary) {
        // Reached for the longer file of a mixed pair, say a 2 s input and a 5 s output. Its
        // short-term curve is replaced by the momentary series that measure kept.
        m[k].curve->loudness = std::move(m[k].momentary);
        m[k].curve->momentary = true;
      }
  p.series.push_back({"before", std::move(*m[0].curve)});
  p.series.push_back({"after", std::move(*m[1].curve)});
  if (po.target_lufs)
    p.levels.push_back({*po.target_lufs, "target " + fixed1(*po.target_lufs) + " LUFS", "target"});
  p.ceiling_db = po.ceiling_db;
  return write_atomically(svg_path, svg(p));
}

std::optional<std::string>
write_batch_page(const core::BatchReport &report, const std::optional<std::string> &report_json,
                 const std::string &in_dir, const std::string &out_dir, const PictureOptions &po,
                 int jobs, const std::string &summary, const std::string &html_path) {
  const ReportView view(report_json);
  Page page;
  page.title = "brevane batch " + in_dir + " -> " + out_dir;
  page.summary = summary;
  page.target_lufs = po.target_lufs;
  page.ceiling_db = po.ceiling_db;
  if (view.has("album")) {
    std::string fact = "album:";
    if (auto v = view.number("album", "loudness_lufs"))
      fact += " loudness " + fixed1(*v) + " LUFS";
    if (auto v = view.number("album", "true_peak_db"))
      fact += ", true peak " + fixed1(*v) + " dBTP";
    if (auto v = view.number("album", "gain_db"))
      fact += ", gain " + fixed1(*v) + " dB for every file";
    // This flag comes from the report struct, while the figures around it come from the JSON and
    // are left out one by one when absent.
    if (report.album && report.album->limited)
      fact += " (the whole album lowered by the true-peak ceiling)";
    if (auto v = view.number("album", "after_lufs"))
      fact += ", output loudness " + fixed1(*v) + " LUFS";
    page.facts.push_back(fact);
  }
  std::vector<std::string> outputs;
  std::vector<std::size_t> row_of_output;
  for (std::size_t i = 0; i < report.files.size(); ++i) {
    const core::BatchEntry &e = report.files[i];
    PageRow r;
    r.in = e.in;
    r.out = e.out;
    r.ok = e.ok;
    r.status = !e.ok ? "failed" : e.resumed ? "kept" : "ok";
    r.error = e.error;
    // Index i addresses both report.files and the "files" array of the JSON, so the two must list
    // the files in the same order.
    r.before_lufs = view.number("files", i, "before_lufs");
    r.after_lufs = view.number("files", i, "after_lufs");
    r.before_peak = view.number("files", i, "before_peak");
    r.after_peak = view.number("files", i, "after_peak");
    for (const char *key : {"loudnorm_mode", "skipped_reason", "loudnorm_note"})
      if (auto t = view.text("files", i, key))
        r.note += (r.note.empty() ? "" : "; ") + *t;
    if (e.gain_limited)
      r.note +=
          (r.note.empty() ? "" : "; ") + std::string("album gain limited by the true-peak ceiling");
    // Failed files have no output to measure, so the two lists can be shorter than the table. With
    // files ok, failed, ok, row_of_output is 0, 2. The row's index is taken before the row is
    // pushed.
    if (e.ok) {
      outputs.push_back(out_dir + "/" + e.out);
      row_of_output.push_back(page.rows.size());
    }
    page.rows.push_back(std::move(r));
  }
  std::vector<Measured> m = measure_curves(outputs, jobs);
  if (cancel_requested())
    return std::string("cancelled");
  for (std::size_t k = 0; k < m.size(); ++k) {
    // The reference stays valid because no row is added after the measuring. An output that could
    // not be measured keeps its row and shows curve_error in place of a picture.
    PageRow &r = page.rows[row_of_output[k]];
    r.curve = std::move(m[k].curve);
    r.curve_error = m[k].error;
  }
  return write_atomically(html_path, html(page));
}

} // namespace bv::cli
