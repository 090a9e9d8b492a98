// Loudness tags: measure every file, work out the track (and album) gains,
// and rewrite the tags with the audio copied as it is.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/r128_scan.h"
#include "base/fs.h"
#include "base/worker.h"
#include "core/brevane_core.h"
#include "graph/log_capture.h"
#include "media/retag.h"

namespace bv::core {
namespace {

// ReplayGain 2.0 puts the reference at -18 LUFS; R128 gains (Opus) at -23.
constexpr double kReplayGainReference = -18.0;
constexpr double kR128Reference = -23.0;

const char *container_name(TagContainer c) {
  switch (c) {
  case TagContainer::Flac: return "flac";
  case TagContainer::Ogg: return "ogg";
  case TagContainer::Opus: return "opus";
  case TagContainer::Mp3: return "mp3";
  case TagContainer::Mp4: return "m4a";
  }
  return "";
}

std::string gain_text(double db) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f dB", db + 0.0);
  return buf;
}

std::string peak_text(double linear) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", linear);
  return buf;
}

double to_db(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -200.0; }

// An R128 gain: Q7.8 fixed point, in 1/256 dB, within a 16-bit integer.
std::string r128_text(double db) {
  const double q = std::clamp(std::round(db * 256.0), -32768.0, 32767.0);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(q));
  return buf;
}

struct Measured {
  TagContainer container = TagContainer::Flac;
  std::vector<double> blocks; // the scan's block energies, for the album
  double peak = 0;            // linear
};

// Serializes the progress reports of the workers and remembers a cancel.
class Reporter {
public:
  Reporter(Progress *progress, int count) : progress_(progress), count_(count) {}

  bool cancelled() const { return cancelled_.load(); }

  // Tells the caller that one more of the call's 2 * count steps is done.
  void step(int index, const std::string &path) {
    std::lock_guard<std::mutex> lock(mu_);
    ++done_;
    tell(index, path);
  }

  // Tells the caller how far the call is while a file is measured (after
  // every block the scan decodes, so that a long file is not measured
  // unasked); false once it is cancelled.
  bool look(int index, const std::string &path) {
    std::lock_guard<std::mutex> lock(mu_);
    tell(index, path);
    return !cancelled_;
  }

private:
  void tell(int index, const std::string &path) {
    if (!progress_ || cancelled_)
      return;
    ProgressInfo info;
    info.stage = Stage::Measure;
    info.fraction = count_ > 0 ? std::min(1.0, done_ / (2.0 * count_)) : 1.0;
    info.file_index = index;
    info.files_done = done_ / 2;
    info.file_count = count_;
    info.file = path;
    if (!progress_->update(info))
      cancelled_ = true;
  }

  Progress *progress_;
  int count_;
  int done_ = 0;
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};
};

// Runs fn(i) for every index on up to `jobs` threads (the calling one
// among them, so fewer when the system starts no more); stops handing out
// indices once the reporter is cancelled.
template <class Fn> void run_each(int count, int jobs, Reporter &rep, Fn fn) {
  std::atomic<int> next{0};
  auto worker = [&] {
    // FFmpeg's messages of this work are the library's own: not the host's log.
    LibraryCall call;
    for (int i; !rep.cancelled() && (i = next.fetch_add(1)) < count;)
      fn(i);
  };
  const int n = std::clamp(jobs, 1, std::max(count, 1));
  std::vector<std::thread> threads = start_threads(n - 1, worker);
  worker();
  for (std::thread &t : threads)
    t.join();
}

// Fills in one file's container and loudness; the reason it cannot be
// tagged otherwise.
void measure_file(const std::string &path, int index, Reporter &rep, TagFile *f, Measured *m) {
  f->path = path;
  // A file is rewritten in place: a named pipe or a device would be read
  // (or waited on) as if it were one.
  if (Status st = check_input_file(path.c_str()); !st.ok()) {
    f->error = st.message();
    return;
  }
  Result<TagContainer> c = tag_container(path.c_str());
  if (!c.ok()) {
    f->error = c.message();
    return;
  }
  m->container = *c;
  f->container = container_name(*c);
  struct Looker {
    Reporter &rep;
    int index;
    const std::string &path;
  } looker{rep, index, path};
  Result<R128Scan> scan = scan_file(
      path.c_str(),
      [](void *p) {
        auto *l = static_cast<Looker *>(p);
        return l->rep.look(l->index, l->path);
      },
      &looker);
  if (!scan.ok()) {
    f->error = scan.message();
  } else if (scan->integrated() <= -70) {
    f->error = "no loudness to measure in " + path + " (silent or too short)";
  } else {
    f->ok = true;
    f->loudness_lufs = scan->integrated();
    m->peak = scan->true_peak();
    f->peak_dbtp = to_db(m->peak);
    m->blocks = scan->blocks();
  }
}

// The album's loudness and gain over the files measured; returns the
// album's peak (linear, 0 without any).
double measure_album(const std::vector<Measured> &measured, TagReport *report) {
  std::vector<const std::vector<double> *> series;
  double peak = 0;
  for (std::size_t i = 0; i < measured.size(); ++i) {
    if (!report->files[i].ok)
      continue;
    series.push_back(&measured[i].blocks);
    peak = std::max(peak, measured[i].peak);
  }
  if (!series.empty()) {
    TagAlbum a;
    a.loudness_lufs = R128Scan::gated_loudness(series);
    a.peak_dbtp = to_db(peak);
    a.gain_db = kReplayGainReference - a.loudness_lufs;
    report->album = a;
  }
  return peak;
}

// The tags one file gets, and the prefixes of the keys they replace.
struct GainTags {
  TagList tags;
  std::vector<std::string> replaced;
};

// Opus files carry R128 gains (against -23 LUFS), the others ReplayGain
// with peaks; the album's figures only where there is an album.
GainTags gain_tags(const Measured &m, const std::optional<TagAlbum> &album, double album_peak,
                   TagFile *f) {
  GainTags g;
  const bool opus = m.container == TagContainer::Opus;
  const double ref = opus ? kR128Reference : kReplayGainReference;
  f->track_gain_db = ref - f->loudness_lufs;
  if (opus) {
    g.tags.emplace_back("R128_TRACK_GAIN", r128_text(f->track_gain_db));
    g.replaced = {"R128_TRACK_GAIN", "REPLAYGAIN_TRACK_"};
  } else {
    g.tags.emplace_back("REPLAYGAIN_TRACK_GAIN", gain_text(f->track_gain_db));
    g.tags.emplace_back("REPLAYGAIN_TRACK_PEAK", peak_text(m.peak));
    g.replaced = {"REPLAYGAIN_TRACK_"};
  }
  if (!album)
    return g;
  f->album_gain_db = ref - album->loudness_lufs;
  if (opus) {
    g.tags.emplace_back("R128_ALBUM_GAIN", r128_text(*f->album_gain_db));
    g.replaced.insert(g.replaced.end(), {"R128_ALBUM_GAIN", "REPLAYGAIN_ALBUM_"});
  } else {
    g.tags.emplace_back("REPLAYGAIN_ALBUM_GAIN", gain_text(*f->album_gain_db));
    g.tags.emplace_back("REPLAYGAIN_ALBUM_PEAK", peak_text(album_peak));
    g.replaced.emplace_back("REPLAYGAIN_ALBUM_");
  }
  return g;
}

// Writes one measured file's tags; a failure leaves the file unmarked.
void write_file_tags(const std::string &path, const Measured &m,
                     const std::optional<TagAlbum> &album, double album_peak, TagFile *f) {
  if (!f->ok)
    return;
  const GainTags g = gain_tags(m, album, album_peak, f);
  if (Status st = retag_file(path, m.container, g.tags, g.replaced); !st.ok()) {
    f->ok = false;
    f->error = st.message();
    f->album_gain_db.reset();
  }
}

} // namespace

Result<TagReport> tag(const std::vector<std::string> &paths, bool album, int jobs,
                      Progress *progress) {
  if (paths.empty())
    return fail("no files to tag");
  const int count = static_cast<int>(paths.size());
  TagReport report;
  report.files.resize(paths.size());
  std::vector<Measured> measured(paths.size());
  Reporter rep(progress, count);

  run_each(count, jobs, rep, [&](int i) {
    measure_file(paths[i], i, rep, &report.files[i], &measured[i]);
    rep.step(i, paths[i]);
  });
  if (rep.cancelled())
    return cancelled_error();

  const double album_peak = album ? measure_album(measured, &report) : 0;

  run_each(count, jobs, rep, [&](int i) {
    write_file_tags(paths[i], measured[i], report.album, album_peak, &report.files[i]);
    rep.step(i, paths[i]);
  });
  for (const TagFile &f : report.files)
    (f.ok ? report.tagged : report.failed)++;
  if (rep.cancelled())
    return cancelled_error();
  return report;
}

} // namespace bv::core
