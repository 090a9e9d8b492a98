/*
 * Turns loudness series into SVG and HTML text; it opens no files and keeps no state between
 * calls. svg first reduces each curve with downsample, then derives the time and loudness scales
 * in a Frame from the buckets and levels, and last appends the shapes from back to front, so later
 * ones paint over earlier ones. html writes the batch table and calls svg once for each row that
 * has a curve, as a compact inline picture. Titles, labels and other caller text pass through
 * xml_escape before they reach the markup. Both share the same colour constants, which keeps the
 * page's key in step with its pictures.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace bv::cli {

namespace {

// Below this a step holds no loudness worth drawing (the meter's absolute
// gate; silence and the steps before the 3 s window has filled).
constexpr double kNoLoudness = -70;

// Rounds to the given decimals, so coordinates are written to a tenth of a pixel by default.
std::string num(double x, int decimals = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

// The next code point of s at *i, or -1 (one byte consumed) when the bytes
// there are not a well-formed UTF-8 sequence.
int32_t next_code_point(std::string_view s, std::size_t *i) {
  // The caller must keep *i below s.size(), since the first byte is read without a check. The cast
  // to unsigned matters where char is signed: bytes from 0x80 up would otherwise compare as
  // negative.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(*i);
  if (b0 < 0x80) {
    ++*i;
    return b0;
  }
  int len = 0;
  int32_t cp = 0, min = 0;
  // The lead byte gives the length and the top bits. 0xC0 and 0xC1 could only start overlong forms
  // and bytes above 0xF4 only values past U+10FFFF, so they fall through to the error case. min is
  // the smallest value that needs this length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++*i;
    return -1;
  }
  if (*i + len > s.size()) {
    ++*i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    const unsigned char b = byte(*i + k);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is read again as a
      // possible start. In E2 82 41 the first two bytes each give -1 and the 41 survives as "A".
      ++*i;
      return -1;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++*i;
    return -1;
  }
  *i += len;
  return cp;
}

// Expects a valid code point. xml_escape replaces the -1 of a malformed byte with U+FFFD before
// calling, since a negative value would take the one-byte branch.
void append_utf8(std::string *out, int32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Drawing geometry: the plot area and the scales of both axes.
struct Frame {
  double width = 0, height = 0;
  double left = 0, right = 0, top = 0, bottom = 0; // plot area, pixels
  double duration = 1;                             // seconds across
  double hi = 0, lo = -60;                         // LUFS at the top and bottom

  // Times outside 0 to duration land on the nearer edge. duration must not be zero, which svg
  // ensures by using 1 when there are no steps.
  double x(double t) const { return left + std::clamp(t / duration, 0.0, 1.0) * (right - left); }
  // SVG's y grows downwards, so the loudest value gets the smallest y. With lo -60, hi 0 and a
  // plot area from 60 to 396, -30 LUFS lands at 60 + 0.5 * 336 = 228. Anything above hi is drawn
  // on the top edge.
  double y(double lufs) const {
    return top + (hi - std::clamp(lufs, lo, hi)) / (hi - lo) * (bottom - top);
  }
};

// The bottom of the loudness scale: a little under the quietest figure
// drawn, in steps of 10 LU, from -70 to -30.
double scale_bottom(const std::vector<Buckets> &all, const std::vector<Level> &levels) {
  // Starting from 0 means that silent curves without levels end at the -30 limit.
  double low = 0;
  for (const Buckets &b : all)
    for (float v : b.loudness)
      if (v > kNoLoudness)
        low = std::min(low, static_cast<double>(v));
  for (const Level &l : levels)
    low = std::min(low, l.lufs);
  // The 3 LU margin is taken off before rounding down: -23 gives -26 and so -30, while -28 gives
  // -31 and so -40. The result is a multiple of 10, so the last grid line falls on the bottom
  // edge.
  return std::clamp(std::floor((low - 3) / 10) * 10, -70.0, -30.0);
}

// Picks the smallest step that splits the duration into at most ten parts. For 95 s, 5 would give
// 19 parts, so the step is 10. Durations above 60 hours get 12 hours.
double time_step(double duration) {
  static const double steps[] = {1,   2,   5,   10,   15,   30,   60,    120,
                                 300, 600, 900, 1800, 3600, 7200, 10800, 21600};
  for (double s : steps)
    if (duration / s <= 10)
      return s;
  return 43200;
}

// The path of a series: a line through its buckets, broken where the
// loudness is below what is drawn.
std::string curve_path(const Buckets &b, const Frame &f) {
  std::string d;
  bool pen_down = false;
  for (std::size_t i = 0; i < b.t.size(); ++i) {
    // Written as a negated comparison so that a NaN also breaks the line instead of reaching the
    // path data.
    if (!(b.loudness[i] > kNoLoudness)) {
      pen_down = false;
      continue;
    }
    // After a gap the path starts again with M, which moves without drawing, so silence is not
    // bridged by a straight line.
    d += pen_down ? " L" : (d.empty() ? "M" : " M");
    d += num(f.x(b.t[i])) + " " + num(f.y(b.loudness[i]));
    pen_down = true;
  }
  return d;
}

// Index 0 is the "before" colour and index 1 the "after" colour.
const char *const kSeriesColour[] = {"#d9822b", "#1f5fbf"};
// One curve is drawn as the "after" one: it is the file as it is now.
const char *series_colour(std::size_t s, std::size_t count) {
  return kSeriesColour[count == 1 ? 1 : std::min<std::size_t>(s, 1)];
}
constexpr const char kOverColour[] = "#d62728";
constexpr const char kTargetColour[] = "#2a9d4b";
constexpr const char kReferenceColour[] = "#8a8a8a";

} // namespace

std::string xml_escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const int32_t cp = next_code_point(raw, &i);
    switch (cp) {
    // Each continue goes on with the for loop, so an escaped character skips the check and the
    // append below.
    case '&': out += "&amp;"; continue;
    case '<': out += "&lt;"; continue;
    case '>': out += "&gt;"; continue;
    case '"': out += "&quot;"; continue;
    case '\'': out += "&#39;"; continue;
    default: break;
    }
    // A malformed byte arrives here as -1, fails every test and is written as U+FFFD like the
    // disallowed characters.
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp < 0x7F) ||
                         (cp >= 0xA0 && cp != 0xFFFE && cp != 0xFFFF);
    // C1 controls (U+007F to U+009F) are allowed by XML but are not text.
    append_utf8(&out, allowed ? cp : 0xFFFD);
  }
  return out;
}

std::string clock_label(double seconds) {
  // Rounding comes before the choice of format, so 3599.6 s reads "1:00:00" and not "60:00".
  // Negative times read "0:00".
  const long s = std::lround(std::max(0.0, seconds));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

Buckets downsample(const Curve &c, std::size_t max_points) {
  Buckets b;
  const std::size_t n = c.loudness.size();
  if (n == 0 || max_points == 0)
    return b;
  // Rounded up so that the bucket count stays within max_points: 4500 steps with a limit of 2000
  // give 3 steps per bucket and 1500 buckets. A series that already fits keeps one step per
  // bucket.
  const std::size_t per = (n + max_points - 1) / max_points;
  b.bucket_s = c.step_s * static_cast<double>(per);
  for (std::size_t start = 0; start < n; start += per) {
    const std::size_t end = std::min(n, start + per);
    double power = 0;
    // Stays at -120 when true_peak is shorter than loudness and has no figure for these steps.
    float peak = -120;
    for (std::size_t k = start; k < end; ++k) {
      // Decibels are averaged as power, since a plain mean would understate loud steps: -20 and
      // -30 give a power of 0.0055, or about -22.6, not -25.
      power += std::pow(10.0, c.loudness[k] / 10.0);
      if (k < c.true_peak.size())
        peak = std::max(peak, c.true_peak[k]);
    }
    // Divides by the steps really in this bucket, as the last one may hold fewer than per.
    power /= static_cast<double>(end - start);
    b.t.push_back(c.step_s * static_cast<double>(start + end) / 2);
    // The guard keeps log10 away from zero, and the floor of -120 matches the value used for no
    // loudness.
    b.loudness.push_back(power > 0 ? static_cast<float>(std::max(10.0 * std::log10(power), -120.0))
                                   : -120.0f);
    b.true_peak.push_back(peak);
  }
  return b;
}

std::string svg(const Plot &plot, bool inline_svg) {
  const bool small = plot.compact;
  Frame f;
  f.width = small ? 240 : 960;
  f.height = small ? 56 : 440;
  f.left = small ? 1 : 64;
  f.right = f.width - (small ? 1 : 32);
  f.top = small ? 1 : 60;
  f.bottom = f.height - (small ? 1 : 44);

  std::vector<Buckets> buckets;
  double duration = 0;
  for (const auto &[label, c] : plot.series) {
    // buckets is filled in the order of plot.series, so one index s serves both in the loops
    // below. A compact picture gets at most 240 buckets, one for each pixel of its width.
    buckets.push_back(downsample(c, small ? 240 : kMaxPlotPoints));
    // The longest series sets the time axis; a shorter one simply ends earlier, so both curves
    // keep the same scale.
    duration = std::max(duration, c.step_s * static_cast<double>(c.loudness.size()));
  }
  f.duration = duration > 0 ? duration : 1;
  // Needs the finished buckets: the scale follows the averaged values that are drawn, not the
  // single steps.
  f.lo = scale_bottom(buckets, plot.levels);
  f.hi = 0;

  const std::string title = xml_escape(plot.title);
  std::string o;
  if (!inline_svg)
    o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(f.width, 0) + "\" height=\"" +
       num(f.height, 0) + "\" viewBox=\"0 0 " + num(f.width, 0) + " " + num(f.height, 0) +
       "\" class=\"loudness-plot" + (small ? " compact" : "") + "\" font-family=\"sans-serif\">\n";
  o += "<title>" + title + "</title>\n";
  o += "<rect class=\"background\" x=\"0\" y=\"0\" width=\"" + num(f.width, 0) + "\" height=\"" +
       num(f.height, 0) + "\" fill=\"" + (small ? "#fafafa" : "#ffffff") + "\"/>\n";

  if (!small) {
    o += "<text class=\"title\" x=\"" + num(f.left) +
         "\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" + xml_escape(plot.heading) + ": " +
         title + "</text>\n";
    // Axes: a frame, grid lines and labels every 10 LU (5 on a narrow
    // scale) and at a round number of seconds.
    o += "<g class=\"axes\" font-size=\"11\" fill=\"#333333\">\n";
    // scale_bottom yields -30 at the highest, so the 5 LU grid appears only for a scale of exactly
    // 0 to -30.
    const double lu_step = f.hi - f.lo <= 30 ? 5 : 10;
    // The small tolerance guards the last line against rounding in the repeated subtraction; the
    // time loop below does the same for its sum.
    for (double v = f.hi; v >= f.lo - 1e-9; v -= lu_step) {
      o += "<line class=\"grid\" x1=\"" + num(f.left) + "\" x2=\"" + num(f.right) + "\" y1=\"" +
           num(f.y(v)) + "\" y2=\"" + num(f.y(v)) + "\" stroke=\"#e4e4e4\"/>\n";
      o += "<text class=\"y-label\" x=\"" + num(f.left - 6) + "\" y=\"" + num(f.y(v) + 4) +
           "\" text-anchor=\"end\">" + num(v, 0) + "</text>\n";
    }
    const double ts = time_step(f.duration);
    for (double t = 0; t <= f.duration + 1e-9; t += ts) {
      o += "<line class=\"grid\" x1=\"" + num(f.x(t)) + "\" x2=\"" + num(f.x(t)) + "\" y1=\"" +
           num(f.top) + "\" y2=\"" + num(f.bottom) + "\" stroke=\"#eeeeee\"/>\n";
      o += "<text class=\"x-label\" x=\"" + num(f.x(t)) + "\" y=\"" + num(f.bottom + 16) +
           "\" text-anchor=\"middle\">" + clock_label(t) + "</text>\n";
    }
    o += "<rect class=\"frame\" x=\"" + num(f.left) + "\" y=\"" + num(f.top) + "\" width=\"" +
         num(f.right - f.left) + "\" height=\"" + num(f.bottom - f.top) +
         "\" fill=\"none\" stroke=\"#999999\"/>\n";
    o += "<text class=\"axis-title\" x=\"" + num(f.left - 44) + "\" y=\"" +
         num((f.top + f.bottom) / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 " +
         num(f.left - 44) + " " + num((f.top + f.bottom) / 2) + ")\">LUFS</text>\n";
    o += "<text class=\"axis-title\" x=\"" + num((f.left + f.right) / 2) + "\" y=\"" +
         num(f.height - 8) + "\" text-anchor=\"middle\">time (m:ss)</text>\n";
    o += "</g>\n";
  }

  for (const Level &l : plot.levels) {
    // Any kind other than "target" gets the reference colour.
    const char *colour = l.kind == "target" ? kTargetColour : kReferenceColour;
    // data-lufs holds the level as given, even when the line itself is held to the edge of the
    // scale.
    o += "<g class=\"level " + xml_escape(l.kind) + "\" data-lufs=\"" + num(l.lufs) + "\">\n";
    o += "<line x1=\"" + num(f.left) + "\" x2=\"" + num(f.right) + "\" y1=\"" + num(f.y(l.lufs)) +
         "\" y2=\"" + num(f.y(l.lufs)) + "\" stroke=\"" + colour +
         "\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n";
    if (!small)
      o += "<text x=\"" + num(f.right - 4) + "\" y=\"" + num(f.y(l.lufs) - 4) +
           "\" text-anchor=\"end\" font-size=\"11\" fill=\"" + colour + "\">" +
           xml_escape(l.label) + "</text>\n";
    o += "</g>\n";
  }

  for (std::size_t s = 0; s < buckets.size(); ++s) {
    const std::string label = xml_escape(plot.series[s].first);
    const char *colour = series_colour(s, buckets.size());
    const Buckets &b = buckets[s];
    // data-points counts all buckets, including silent ones that the path leaves out.
    o += "<path class=\"curve\" data-series=\"" + label + "\" data-points=\"" +
         std::to_string(b.t.size()) + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"" +
         (small ? "1.2" : "1.6") + "\" stroke-linejoin=\"round\" d=\"" + curve_path(b, f) +
         "\"/>\n";
  }

  // Overs: a mark along the top of the plot for each run of buckets whose
  // true peak is above the ceiling, one row per series.
  for (std::size_t s = 0; s < buckets.size(); ++s) {
    const Buckets &b = buckets[s];
    const std::string label = xml_escape(plot.series[s].first);
    // The marks are collected apart because the opening tag of their group states how many there
    // are, which is known only after the scan.
    std::string marks;
    int runs = 0;
    for (std::size_t i = 0; i < b.t.size();) {
      // A peak exactly at the ceiling is not an over.
      if (!(b.true_peak[i] > plot.ceiling_db)) {
        ++i;
        continue;
      }
      std::size_t j = i;
      float worst = b.true_peak[i];
      while (j + 1 < b.t.size() && b.true_peak[j + 1] > plot.ceiling_db)
        worst = std::max(worst, b.true_peak[++j]);
      // b.t holds bucket middles, so half a bucket is added on each side. With 0.1 s buckets, a
      // run over buckets 10 to 14 has middles 1.05 and 1.45 and spans 1.0 to 1.5 s.
      const double t0 = b.t[i] - b.bucket_s / 2, t1 = b.t[j] + b.bucket_s / 2;
      // At least 2 pixels wide, so a short over stays visible. In a one-hour file a bucket covers
      // 1.8 s, which is only about 0.4 of a pixel.
      const double x0 = f.x(t0), w = std::max(f.x(t1) - x0, 2.0);
      const double row = small ? 4 : 7;
      marks += "<rect class=\"over\" data-series=\"" + label + "\" x=\"" + num(x0) + "\" y=\"" +
               num(f.top + 1 + row * static_cast<double>(s)) + "\" width=\"" + num(w) +
               "\" height=\"" + num(row - 1) + "\"><title>" + label + ": " + clock_label(t0) +
               " to " + clock_label(t1) + ", true peak " + num(worst) + " dBTP</title></rect>\n";
      ++runs;
      // Continues after the whole run, so each bucket belongs to one mark at most.
      i = j + 1;
    }
    o += "<g class=\"overs\" data-series=\"" + label + "\" data-count=\"" + std::to_string(runs) +
         "\" fill=\"" + kOverColour + "\" stroke=\"" + series_colour(s, buckets.size()) +
         "\" stroke-width=\"0.5\">\n" + marks + "</g>\n";
  }

  if (!small) {
    // The legend, in one row under the title.
    o += "<g class=\"legend\" font-size=\"12\" fill=\"#333333\">\n";
    double x = f.left;
    const double y = 46;
    // Writes text as it is, so callers escape it first. The swatch is built from x before the
    // call, and the call then moves x on for the next entry.
    auto entry = [&](const std::string &swatch, const std::string &text) {
      o += "<g class=\"legend-entry\">" + swatch + "<text x=\"" + num(x + 26) + "\" y=\"" +
           num(y + 4) + "\">" + text + "</text></g>\n";
      // The text width is estimated at 7 pixels per byte: "before" takes 40 + 42 = 82, so the next
      // entry starts at 146.
      x += 40 + 7.0 * static_cast<double>(text.size());
    };
    for (std::size_t s = 0; s < buckets.size(); ++s)
      entry("<line x1=\"" + num(x) + "\" x2=\"" + num(x + 20) + "\" y1=\"" + num(y) + "\" y2=\"" +
                num(y) + "\" stroke=\"" + series_colour(s, buckets.size()) +
                "\" stroke-width=\"2\"/>",
            xml_escape(plot.series[s].first));
    for (const Level &l : plot.levels)
      entry("<line x1=\"" + num(x) + "\" x2=\"" + num(x + 20) + "\" y1=\"" + num(y) + "\" y2=\"" +
                num(y) + "\" stroke=\"" + (l.kind == "target" ? kTargetColour : kReferenceColour) +
                "\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>",
            xml_escape(l.label));
    entry("<rect x=\"" + num(x + 4) + "\" y=\"" + num(y - 3) +
              "\" width=\"12\" height=\"6\" fill=\"" + kOverColour + "\"/>",
          "true peak above " + num(plot.ceiling_db) + " dBTP");
    o += "</g>\n";
  }
  o += "</svg>\n";
  return o;
}

namespace {

// A missing figure gives an empty cell, which keeps it distinct from a measured 0.0.
std::string cell(const std::optional<double> &x) { return x ? num(*x) : ""; }

// The selectors must match the class names that html writes below. The text goes into the style
// element unescaped.
constexpr const char kPageStyle[] = R"CSS(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; }
p.summary { font-weight: bold; }
table { border-collapse: collapse; }
th, td { border-bottom: 1px solid #ddd; padding: 4px 8px; vertical-align: middle; }
th { background: #f3f3f3; text-align: left; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.failed td { background: #fff0f0; }
td.error { color: #a00; }
td.note { color: #555; font-size: 0.9em; }
.key { font-size: 0.9em; color: #555; }
.key span { display: inline-block; width: 18px; height: 3px; vertical-align: middle; margin: 0 4px 0 12px; }
)CSS";

} // namespace

std::string html(const Page &page) {
  std::string o;
  o += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  o += "<title>" + xml_escape(page.title) + "</title>\n<style>" + kPageStyle + "</style>\n";
  o += "</head>\n<body>\n<h1>" + xml_escape(page.title) + "</h1>\n";
  o += "<p class=\"summary\">" + xml_escape(page.summary) + "</p>\n";
  for (const std::string &fact : page.facts)
    o += "<p class=\"fact\">" + xml_escape(fact) + "</p>\n";
  // The loudness colour is index 1 because svg draws a lone curve in the "after" colour.
  o += std::string("<p class=\"key\">Curves: short-term loudness of each output over its length") +
       "<span style=\"background:" + kSeriesColour[1] + "\"></span>loudness" +
       (page.target_lufs ? std::string("<span style=\"background:") + kTargetColour +
                               "\"></span>target " + num(*page.target_lufs) + " LUFS"
                         : std::string()) +
       "<span style=\"background:" + kOverColour + "\"></span>true peak above " +
       num(page.ceiling_db) + " dBTP</p>\n";
  o += "<table class=\"files\">\n<thead><tr><th>file</th><th>output</th><th>status</th>"
       "<th>LUFS before</th><th>LUFS after</th><th>peak before dBTP</th>"
       "<th>peak after dBTP</th><th>note</th><th>loudness over time</th></tr></thead>\n<tbody>\n";
  for (const PageRow &r : page.rows) {
    o += std::string("<tr class=\"") + (r.ok ? "ok" : "failed") + "\">";
    o += "<td class=\"in\">" + xml_escape(r.in) + "</td>";
    o += "<td class=\"out\">" + xml_escape(r.out) + "</td>";
    o += "<td class=\"status\">" + xml_escape(r.status) + "</td>";
    if (!r.ok) {
      // The error spans the six columns left after file, output and status, so a change to the
      // nine headings must change this number too.
      o += "<td class=\"error\" colspan=\"6\">" + xml_escape(r.error) + "</td></tr>\n";
      continue;
    }
    o += "<td class=\"num before-lufs\">" + cell(r.before_lufs) + "</td>";
    o += "<td class=\"num after-lufs\">" + cell(r.after_lufs) + "</td>";
    o += "<td class=\"num before-peak\">" + cell(r.before_peak) + "</td>";
    o += "<td class=\"num after-peak\">" + cell(r.after_peak) + "</td>";
    o += "<td class=\"note\">" + xml_escape(r.note) + "</td>";
    o += "<td class=\"curve\">";
    if (r.curve) {
      Plot p;
      p.title = r.out;
      // The curve is copied, as the page is const and stays unchanged.
      p.series.push_back({"after", *r.curve});
      if (page.target_lufs)
        p.levels.push_back({*page.target_lufs, "target", "target"});
      p.ceiling_db = page.ceiling_db;
      p.compact = true;
      // Added without escaping because it is markup, and svg has already escaped the text inside.
      // The inline form leaves out the XML declaration, which has no place within an HTML body.
      o += svg(p, true);
    } else {
      o += xml_escape(r.curve_error);
    }
    o += "</td></tr>\n";
  }
  o += "</tbody>\n</table>\n</body>\n</html>\n";
  return o;
}

} // namespace bv::cli
