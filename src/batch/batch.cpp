#include "batch/batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <thread>

#include "analysis/curve.h"
#include "analysis/file_meter.h"
#include "analysis/measure.h"
#include "base/fs.h"
#include "base/guard.h"
#include "base/worker.h"
#include "enhance/driver.h"
#include "graph/log_capture.h"
#include "media/decoder.h"
#include "media/ff_holders.h"
#include "media/output_file.h"
#include "options/options.h"

namespace bv {

namespace {

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

// Accepted input extensions and the output extension each one gets.
struct ExtMap {
  const char *in;
  const char *out;
};
constexpr ExtMap kExtensions[] = {
    {"wav", "wav"},   {"m4a", "m4a"},   {"mp4", "mp4"}, {"mp3", "mp3"},  {"ogg", "ogg"},
    {"opus", "opus"}, {"flac", "flac"}, {"aac", "m4a"}, {"wma", "m4a"},  {"webm", "m4a"},
    {"mov", "m4a"},   {"mkv", "m4a"},   {"aif", "m4a"}, {"aiff", "m4a"}, {"ac3", "m4a"},
    {"m4b", "m4a"},   {"wv", "m4a"},    {"caf", "m4a"}, {"mka", "m4a"},
};

// A listed name within the bound the listing always had.
std::string cut(std::string s, std::size_t max) {
  if (s.size() > max)
    s.resize(max);
  return s;
}

// Tells the caller how the batch goes: each running file's share, summed
// over the files, as the share of the whole batch. Reports are serialized;
// once the caller has said stop, every file's progress says stop too.
//
// A batch may run in phases (album mode measures every file before
// enhancing any): a phase covers the part of the batch from `from` to
// from + span, so the fraction keeps rising from one phase to the next.
//
// Each file counts by its weight (its audio's duration, when known), so a
// long file moves the bar as much as it costs; files without one count as
// the mean of the others, and all alike when none has one.
class BatchProgress {
public:
  BatchProgress(Progress *sink, int count, double from = 0, double span = 1,
                Stage done_stage = Stage::MeasureAfter, std::map<int, double> weights = {})
      : sink_(sink), count_(count), from_(from), span_(span), done_stage_(done_stage), last_(from),
        weights_(std::move(weights)) {
    for (const auto &[index, w] : weights_)
      total_weight_ += w;
    if (weights_.empty() || total_weight_ <= 0) {
      weights_.clear();
      total_weight_ = count_;
    }
  }

  class File : public Progress {
  public:
    File(BatchProgress &batch, int index, const std::string &name)
        : batch_(batch), index_(index), name_(name) {}
    bool update(const ProgressInfo &info) override {
      return batch_.file_update(index_, name_, info);
    }
    void done() { batch_.file_done(index_, name_); }

  private:
    BatchProgress &batch_;
    int index_;
    const std::string &name_;
  };

  bool cancelled() const { return cancelled_.load(); }

private:
  bool file_update(int index, const std::string &name, const ProgressInfo &info) {
    if (cancelled_.load())
      return false;
    if (!sink_)
      return true;
    std::lock_guard<std::mutex> lock(mu_);
    running_share_[index] = info.fraction;
    return tell(info.stage, index, name);
  }

  void file_done(int index, const std::string &name) {
    // Once cancelled, the caller hears nothing more.
    if (!sink_ || cancelled_.load())
      return;
    std::lock_guard<std::mutex> lock(mu_);
    running_share_.erase(index);
    ++done_;
    done_weight_ += weight(index);
    (void)tell(done_stage_, index, name);
  }

  double weight(int index) const {
    if (weights_.empty())
      return 1.0;
    auto it = weights_.find(index);
    return it != weights_.end() ? it->second : 0.0;
  }

  bool tell(Stage stage, int index, const std::string &name) {
    double sum = done_weight_;
    for (const auto &[i, share] : running_share_)
      sum += share * weight(i);
    const double own = total_weight_ > 0 ? std::min(1.0, sum / total_weight_) : 1.0;
    ProgressInfo out;
    out.stage = stage;
    out.fraction = std::max(last_, std::min(1.0, from_ + span_ * own));
    last_ = out.fraction;
    out.file_index = index;
    out.files_done = done_;
    out.file_count = count_;
    out.file = name;
    if (!sink_->update(out)) {
      cancelled_.store(true);
      return false;
    }
    return true;
  }

  Progress *sink_;
  int count_;
  double from_;
  double span_;
  Stage done_stage_;
  std::mutex mu_;
  std::map<int, double> running_share_; // file position -> its own share done
  int done_ = 0;
  double last_ = 0;
  std::map<int, double> weights_; // file position -> its weight; empty: all alike
  double total_weight_ = 0;
  double done_weight_ = 0;
  std::atomic<bool> cancelled_{false};
};

// The duration in seconds the container states for a file, or 0 when it
// states none (read from the header only, nothing decoded).
double stated_duration(const std::string &path) {
  AVFormatContext *raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
    return 0;
  InputContextPtr ctx(raw);
  if (ctx->duration == AV_NOPTS_VALUE || ctx->duration <= 0) {
    if (avformat_find_stream_info(ctx.get(), nullptr) < 0 || ctx->duration == AV_NOPTS_VALUE)
      return 0;
  }
  return ctx->duration > 0 ? static_cast<double>(ctx->duration) / AV_TIME_BASE : 0;
}

// Each file's weight in a batch's progress: its stated duration, and the
// mean of the known ones for a file that states none.
std::map<int, double> duration_weights(const std::vector<BatchItem> &items,
                                       const std::vector<int> &work) {
  LibraryCall quiet; // what FFmpeg says of a file it cannot open is not shown here
  std::map<int, double> w;
  double known = 0;
  int count = 0;
  for (int index : work) {
    const double d = stated_duration(items[static_cast<std::size_t>(index)].in_path);
    w[index] = d;
    if (d > 0) {
      known += d;
      ++count;
    }
  }
  if (count == 0)
    return {};
  for (auto &[index, d] : w)
    if (d <= 0)
      d = known / count;
  return w;
}

// Runs task on every position of work, on up to jobs threads of the
// calling one (all joined before it returns), in order of work; no new
// task starts once stop() is true. Where the system starts fewer threads
// than asked for, those it started do all the work, or the calling thread
// when it started none.
template <class Task, class Stop>
void run_all(const std::vector<int> &work, int jobs, const Stop &stop, const Task &task) {
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    for (std::size_t k = next++; k < work.size(); k = next++) {
      if (stop())
        break;
      task(work[k]);
    }
  };
  if (jobs <= 1 || work.size() <= 1) {
    drain();
    return;
  }
  const int n = std::min<int>(jobs, static_cast<int>(work.size()));
  std::vector<std::thread> threads = start_threads(n, drain);
  if (threads.empty())
    drain();
  for (std::thread &t : threads)
    t.join();
}

// A measuring pass over a whole file costs about this share of enhancing
// it (decode and one meter against decode, several passes and encode):
// the weight of album mode's measuring phase in the batch's progress.
constexpr double kMeasureWeight = 0.25;

// Integrated loudness and true peak of a file, measured as the enhance
// call measures its input and its written output (the same meter over the
// decoded blocks), so a kept output reports what its enhance call did.
Result<LoudnessStats> measure_whole(const char *path, int threads) {
  LoudnessStats stats;
  bool measured = false;
  BV_TRY(measure_file(path, nullptr, threads, &stats, &measured, false));
  if (!measured)
    return fail("loudness measurement failed: %s", path);
  return stats;
}

// The figures of a file whose output an earlier run wrote, or none when
// its input or its output cannot be measured.
std::optional<FileFigures> kept_figures(const BatchItem &item, int threads) noexcept {
  try {
    LibraryCall quiet;
    Result<LoudnessStats> before = measure_whole(item.in_path.c_str(), threads);
    if (!before.ok())
      return std::nullopt;
    Result<LoudnessStats> after = measure_whole(item.out_path.c_str(), threads);
    if (!after.ok())
      return std::nullopt;
    return FileFigures{before->integrated, after->integrated, reported_peak(before->true_peak),
                       reported_peak(after->true_peak)};
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace

const char *output_extension(const char *ext, bool any_case) {
  for (const ExtMap &m : kExtensions)
    if ((any_case ? strcasecmp(m.in, ext) : std::strcmp(m.in, ext)) == 0)
      return m.out;
  return nullptr;
}

BatchItem plan_item(const std::string &in_dir, const std::string &out_dir, const std::string &name,
                    const NameRules &rules, const std::string &given_path) {
  BatchItem item;
  item.name = name;
  item.skip = true;
  item.skip_reason = "not an audio file";
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // Paths are never cut short: a cut path names another file. One longer
  // than the system takes fails where it is opened, with its reason.
  const std::string in_path = given_path.empty() ? in_dir + "/" + name : given_path;
  const char *out_ext = nullptr;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    out_ext = output_extension(cut(name.substr(dot + 1), 63).c_str(), rules.any_case);
  if (!out_ext) {
    if (is_directory(in_path.c_str()))
      item.skip_reason = "not a regular file";
    return item;
  }
  if (!is_regular_file(in_path.c_str())) {
    item.skip_reason = "not a regular file";
    return item;
  }
  std::string stem = name;
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (const std::size_t last = stem.rfind('.'); last != std::string::npos && last > base)
    stem.resize(last);
  item.skip = false;
  item.skip_reason.clear();
  item.in_path = in_path;
  item.out_name = stem + rules.suffix + "." + (rules.format.empty() ? out_ext : rules.format);
  item.out_path = out_dir + "/" + item.out_name;
  return item;
}

namespace {

// FNV-1a over the sorted names, each closed by a zero byte: the same on
// every machine that lists the same names.
std::string names_digest(const std::vector<BatchItem> &items, const std::vector<int> &order) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (int pos : order) {
    for (char c : items[static_cast<std::size_t>(pos)].name)
      mix(static_cast<unsigned char>(c));
    mix(0);
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The device and inode of an existing path.
std::optional<std::pair<dev_t, ino_t>> identity(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// Outputs that would destroy a file of the batch fail here, before
// anything runs (see plan_batch in the header).
void plan_collisions(std::vector<BatchItem> &items) {
  std::vector<std::size_t> accepted;
  std::map<std::pair<dev_t, ino_t>, std::string> inputs; // file -> its name in the batch
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!items[i].skip) {
      accepted.push_back(i);
      if (auto id = identity(items[i].in_path))
        inputs.emplace(*id, items[i].name);
    }
  // An input that keeps its name claims it first; then sorted order.
  std::stable_sort(accepted.begin(), accepted.end(), [&](std::size_t a, std::size_t b) {
    const bool ka = items[a].out_name == items[a].name, kb = items[b].out_name == items[b].name;
    if (ka != kb)
      return ka;
    return items[a].rank < items[b].rank;
  });
  std::map<std::string, std::string> claimed; // output path -> the input writing it
  for (std::size_t i : accepted) {
    BatchItem &item = items[i];
    const auto out_id = identity(item.out_path);
    if (out_id && out_id != identity(item.in_path) && inputs.count(*out_id)) {
      item.error = "output " + item.out_name + " would replace " + inputs[*out_id] +
                   ", another input of this batch";
      continue;
    }
    auto [it, fresh] = claimed.emplace(item.out_path, item.name);
    if (!fresh)
      item.error =
          "output " + item.out_name + " is already the output of " + it->second + " in this batch";
  }
}

// Strictly newer, to the nanosecond the file system keeps.
bool newer(const struct stat &a, const struct stat &b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
    return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// An output is complete once it has its name (the writer renames a
// finished temporary into place); it is kept when newer than its input.
bool output_is_current(const BatchItem &item) {
  struct stat in, out;
  return ::stat(item.in_path.c_str(), &in) == 0 && ::stat(item.out_path.c_str(), &out) == 0 &&
         S_ISREG(out.st_mode) && item.in_path != item.out_path && newer(out, in);
}

} // namespace

namespace {

// One listed name and the path it is read from.
struct Listed {
  std::string name;
  std::string path;
};

// Appends the names of dir (those not beginning with "."), in the
// directory's own order, each cut to kNameMax bytes, prefixed. Recursive:
// subdirectories (not symbolic links to them, and not the one at skip) are
// listed in their place instead of being named.
Status list_dir(const std::string &dir, const std::string &prefix, bool recursive,
                const std::optional<std::pair<dev_t, ino_t>> &skip, std::vector<Listed> *out) {
  std::vector<std::string> subdirs;
  {
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d)
      return fail(ErrorKind::Io, "cannot open dir %s: %s", dir.c_str(), std::strerror(errno));
    while (struct dirent *e = readdir(d.get())) {
      if (e->d_name[0] == '.')
        continue;
      const std::string name = cut(e->d_name, kNameMax);
      const std::string path = dir + "/" + name;
      struct stat st;
      if (recursive && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!skip || skip != std::make_pair(st.st_dev, st.st_ino))
          subdirs.push_back(name);
        continue;
      }
      out->push_back({prefix + name, path});
    }
  }
  for (const std::string &sub : subdirs)
    BV_TRY(list_dir(dir + "/" + sub, prefix + sub + "/", true, skip, out));
  return {};
}

} // namespace

Result<BatchPlan> plan_batch(const std::string &in_dir, const std::string &out_dir,
                             const BatchSelection &selection, const NameRules &rules) {
  // The whole listing is taken before anything is written, so outputs that
  // land in the input directory are never picked up.
  std::vector<Listed> listed;
  const auto out_id = identity(out_dir);
  if (selection.inputs.empty()) {
    BV_TRY(list_dir(in_dir, "", selection.recursive, out_id, &listed));
  } else {
    for (const std::string &path : selection.inputs) {
      if (is_directory(path.c_str())) {
        BV_TRY(list_dir(path, "", selection.recursive, out_id, &listed));
        continue;
      }
      struct stat st;
      if (::stat(path.c_str(), &st) != 0)
        return fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
      const std::size_t slash = path.rfind('/');
      listed.push_back(
          {cut(slash == std::string::npos ? path : path.substr(slash + 1), kNameMax), path});
    }
  }
  BatchPlan plan;
  plan.items.reserve(listed.size());
  for (const Listed &l : listed)
    plan.items.push_back(plan_item(in_dir, out_dir, l.name, rules, l.path));

  // Byte order (std::string compares as unsigned char), the same anywhere.
  plan.order.resize(plan.items.size());
  for (std::size_t i = 0; i < plan.order.size(); ++i)
    plan.order[i] = static_cast<int>(i);
  std::stable_sort(plan.order.begin(), plan.order.end(), [&](int a, int b) {
    return plan.items[static_cast<std::size_t>(a)].name <
           plan.items[static_cast<std::size_t>(b)].name;
  });
  for (std::size_t r = 0; r < plan.order.size(); ++r) {
    BatchItem &item = plan.items[static_cast<std::size_t>(plan.order[r])];
    item.rank = static_cast<int>(r);
    item.selected =
        static_cast<int>(r % static_cast<std::size_t>(selection.shards)) == selection.shard;
    // The names past the limit are the last in sorted order, whatever
    // order the directory lists them in, and each is reported.
    if (static_cast<long>(r) >= rules.max_names) {
      item.skip = true;
      item.skip_reason = "over the listing limit";
    }
    plan.any_accepted = plan.any_accepted || !item.skip;
  }
  plan.digest = names_digest(plan.items, plan.order);
  plan_collisions(plan.items);
  if (selection.resume)
    for (BatchItem &item : plan.items)
      item.resumed = item.selected && !item.skip && item.error.empty() && output_is_current(item);
  if (selection.keep_existing || selection.keep_inputs)
    for (BatchItem &item : plan.items) {
      if (item.skip || !item.error.empty() || item.resumed)
        continue;
      const auto existing = identity(item.out_path);
      if (!existing)
        continue;
      const bool onto_input = existing == identity(item.in_path);
      if (onto_input ? selection.keep_inputs : selection.keep_existing) {
        item.skip = true;
        item.skip_reason = "exists";
      }
    }
  return plan;
}

Result<BatchPlan> plan_dir(const char *in_dir, const char *out_dir, const BatchSelection &selection,
                           const char *options_json) {
  if (selection.shards < 1 || selection.shard < 0 || selection.shard >= selection.shards)
    return fail(ErrorKind::InvalidOptions, "shard %d of %d does not exist: a shard is 0 to %d",
                selection.shard, selection.shards, selection.shards - 1);
  // A document that does not parse fails every file with its message, as
  // in any batch.
  EnhanceOptions opts;
  if (parse_options(options_json, &opts).ok() && opts.album && selection.shards > 1)
    return fail(ErrorKind::InvalidOptions,
                "album mode needs the whole listing in one batch: the album gain comes from "
                "every file, so it cannot run as shard %d of %d",
                selection.shard, selection.shards);
  if (selection.inputs.empty() && !is_directory(in_dir))
    return fail(ErrorKind::NotFound, "input dir not found: %s", in_dir);
  // An empty name is no folder: joined to each file's name it would put
  // every output in the root folder.
  if (!*out_dir)
    return fail(ErrorKind::InvalidOptions, "output dir is empty: name the folder to write into");
  if (selection.make_out_dir)
    make_dirs(out_dir);
  NameRules rules;
  rules.any_case = opts.extensions_any_case;
  rules.max_names = opts.max_files;
  rules.suffix = selection.suffix;
  rules.format = selection.format;
  return plan_batch(in_dir, out_dir, selection, rules);
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  return cores > 0 ? cores : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int threads_per_job(int jobs, int threads, int cores) {
  // A call with "threads" T above 1 has its calling thread and T more
  // alive, all of them busy at times (the caller runs a pass while the
  // others meter and encode); with 1 it runs on the calling thread alone.
  // Each job's share of the cores is therefore 1, or T + 1 when it holds
  // at least 3.
  const int share = cores / std::max(jobs, 1);
  return share >= 3 ? std::min(share - 1, std::max(threads, 1)) : 1;
}

namespace {
constexpr double kAbsoluteGateLufs = -70;
} // namespace

double album_gain(double target_lufs, double album_lufs, double album_peak, double ceiling,
                  bool limit_album, bool *limited) {
  *limited = false;
  // No block of the album passed the absolute gate (-70 LUFS): it has no
  // loudness to bring to the target, as a single file below the gate is
  // not normalized, and raising its noise by the whole distance is wrong.
  if (!(album_lufs > kAbsoluteGateLufs))
    return 0;
  const double gain = target_lufs - album_lufs;
  if (!limit_album || !std::isfinite(album_peak))
    return gain;
  // In hundredths, as the gain is written.
  const double room = std::floor((ceiling - album_peak - 0.05) * 100.0) / 100.0;
  if (gain <= room)
    return gain;
  *limited = true;
  return room;
}

namespace {

// One batch as it runs: the plan, the options read once, and what each
// file came to.
class BatchRun {
public:
  BatchRun(BatchPlan &plan, const char *options_json, Progress *progress, int jobs,
           const BatchSelection &selection, const CallHooks &hooks)
      : plan_(plan), items_(plan.items), progress_(progress), jobs_(jobs), selection_(selection),
        hooks_(hooks), results_(items_.size()), album_error_(items_.size()),
        out_blocks_(items_.size()) {
    parsed_ = parse_options(options_json, &opts_);
    // Album mode gives every file one gain towards the loudness target; it
    // has nothing to do without loudness normalization.
    album_ = parsed_.ok() && opts_.album && opts_.loudnorm;
  }

  Result<BatchReport> run(const char *in_dir);

private:
  std::vector<int> accepted() const;
  void tell_done(const BatchItem &item, const BatchFile &r);
  Status measure_album(const std::vector<int> &accepted, double share);
  void measure_output(int index, const BatchProgress &progress);
  void run_one(int index, BatchProgress &progress);
  void album_after(const std::vector<int> &work);
  BatchReport report(const char *in_dir);

  BatchPlan &plan_;
  const std::vector<BatchItem> &items_;
  Progress *progress_;
  const int jobs_;
  const BatchSelection &selection_;
  const CallHooks &hooks_;
  EnhanceOptions opts_;
  Status parsed_;
  bool album_ = false;
  std::vector<BatchFile> results_;
  std::vector<std::string> album_error_;
  std::optional<AlbumFigures> album_figures_;
  // Album mode: each written output's block loudness.
  std::vector<std::optional<std::vector<float>>> out_blocks_;
  std::mutex told_mu_;
};

// The files the batch works on: those to enhance, and the kept outputs
// whose figures are measured again; started in sorted order, so that one
// job finishes them in that order.
std::vector<int> BatchRun::accepted() const {
  std::vector<int> accepted;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].selected && !items_[i].skip && items_[i].error.empty())
      accepted.push_back(static_cast<int>(i));
  std::sort(accepted.begin(), accepted.end(), [&](int a, int b) {
    return items_[static_cast<std::size_t>(a)].rank < items_[static_cast<std::size_t>(b)].rank;
  });
  return accepted;
}

// Tells the caller's listener of a finished file, as the report will hold it.
void BatchRun::tell_done(const BatchItem &item, const BatchFile &r) {
  if (!selection_.on_file)
    return;
  std::lock_guard<std::mutex> lock(told_mu_);
  try {
    BatchFile entry = r;
    entry.in = item.name;
    entry.rank = item.rank;
    if (item.resumed) {
      entry.ok = true;
      entry.resumed = true;
      entry.out = item.out_name;
      entry.size_bytes = file_size(item.out_path.c_str());
    }
    selection_.on_file(entry);
  } catch (...) {
    // A caller's listener that fails does not change the batch.
  }
}

// Every file's 400 ms block loudness, so that the album is measured over
// all their blocks as one programme; then the album's gain.
Status BatchRun::measure_album(const std::vector<int> &accepted, double share) {
  std::vector<std::optional<LoudnessCurve>> curves(items_.size());
  BatchProgress measure_progress(progress_, static_cast<int>(accepted.size()), 0, share,
                                 Stage::Measure);
  run_all(
      accepted, jobs_, [&] { return measure_progress.cancelled(); },
      [&](int index) {
        const BatchItem &item = items_[static_cast<std::size_t>(index)];
        BatchProgress::File file_progress(measure_progress, index, item.name);
        CurveProgress told;
        if (progress_)
          told = [&file_progress](double fraction) {
            ProgressInfo info;
            info.stage = Stage::Measure;
            info.fraction = fraction;
            return file_progress.update(info);
          };
        Result<LoudnessCurve> curve = guarded(
            [&]() -> Result<LoudnessCurve> { return loudness_curve(item.in_path.c_str(), told); });
        if (curve.ok())
          curves[static_cast<std::size_t>(index)] = std::move(*curve);
        else
          album_error_[static_cast<std::size_t>(index)] = curve.message();
        file_progress.done();
      });
  if (measure_progress.cancelled())
    return cancelled_error();
  std::vector<const std::vector<float> *> blocks;
  double peak = -INFINITY;
  for (const std::optional<LoudnessCurve> &c : curves) {
    if (!c)
      continue;
    blocks.push_back(&c->momentary);
    peak = std::fmax(peak, c->true_peak_max);
  }
  if (blocks.empty())
    return {};
  AlbumFigures a;
  a.loudness_lufs = gated_loudness(blocks);
  a.true_peak_db = peak;
  a.gain_db = album_gain(opts_.target_lufs, a.loudness_lufs, peak, opts_.true_peak,
                         !opts_.album_limit_track, &a.limited);
  album_figures_ = a;
  opts_.gain_db = a.gain_db;
  return {};
}

// Album mode measures each written output (kept ones too) the way the
// inputs were measured, so that the album's output loudness is the gated
// loudness of all of them as one programme.
void BatchRun::measure_output(int index, const BatchProgress &progress) {
  if (!album_figures_)
    return;
  Result<LoudnessCurve> curve = guarded([&]() -> Result<LoudnessCurve> {
    return loudness_curve(items_[static_cast<std::size_t>(index)].out_path.c_str(),
                          [&](double) { return !progress.cancelled(); });
  });
  if (curve.ok())
    out_blocks_[static_cast<std::size_t>(index)] = std::move(curve->momentary);
}

// One file: its output folder, then the kept output's figures or the
// enhance call.
void BatchRun::run_one(int index, BatchProgress &progress) {
  const BatchItem &item = items_[static_cast<std::size_t>(index)];
  BatchFile &r = results_[static_cast<std::size_t>(index)];
  r.in = item.name;
  BatchProgress::File file_progress(progress, index, item.name);
  if (const std::size_t slash = item.out_name.rfind('/'); slash != std::string::npos) {
    const std::string parent =
        item.out_path.substr(0, item.out_path.size() - (item.out_name.size() - slash));
    make_dirs(parent.c_str());
  }
  if (item.resumed) {
    // A kept output may have a temporary beside it that a killed run left.
    (void)remove_stale_temporaries(item.out_path);
    if (parsed_.ok())
      r.figures = kept_figures(item, opts_.threads);
    measure_output(index, progress);
    tell_done(item, r);
    file_progress.done();
    return;
  }
  Result<EnhanceReport> done = parsed_.ok() ? guarded([&]() -> Result<EnhanceReport> {
    return enhance_file(item.in_path.c_str(), item.out_path.c_str(), opts_,
                        progress_ ? &file_progress : nullptr, hooks_);
  })
                                            : Result<EnhanceReport>(parsed_.error());
  if (done.ok() && done->test_chain_status) {
    // The test-chain path writes nothing and reports nothing; it counts
    // as a call that returned its status.
    if (*done->test_chain_status != 0)
      done = Error{""};
  }
  if (done.ok()) {
    r.ok = true;
    r.out = item.out_name;
    r.size_bytes = file_size(item.out_path.c_str());
    if (!done->test_chain_status)
      r.figures =
          FileFigures{done->before_lufs, done->after_lufs, done->before_peak, done->after_peak};
    // The album gain goes in as one plain gain; the driver notes when the
    // file's true-peak ceiling held it lower.
    if (opts_.gain_db && done->loudnorm_mode == "gain" && !done->loudnorm_note.empty())
      r.gain_limited = true;
    measure_output(index, progress);
  } else {
    r.error = done.message();
  }
  tell_done(item, r);
  file_progress.done();
}

// The album's output loudness, when every written output was measured.
void BatchRun::album_after(const std::vector<int> &work) {
  if (!album_figures_)
    return;
  std::vector<const std::vector<float> *> blocks;
  for (int index : work) {
    const std::size_t i = static_cast<std::size_t>(index);
    if (!results_[i].ok && !items_[i].resumed)
      continue;
    if (!out_blocks_[i])
      return;
    blocks.push_back(&*out_blocks_[i]);
  }
  if (!blocks.empty())
    album_figures_->after_lufs = gated_loudness(blocks);
}

// The report: every selected name, in listing order, with the totals.
BatchReport BatchRun::report(const char *in_dir) {
  BatchReport out;
  int64_t total_bytes = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const BatchItem &item = items_[i];
    if (!item.selected)
      continue;
    if (item.skip) {
      ++out.skipped;
      out.skipped_ranks.push_back(item.rank);
      out.skipped_files.push_back(SkippedFile{item.name, item.skip_reason});
      continue;
    }
    BatchFile &r = results_[i];
    r.in = item.name;
    r.rank = item.rank;
    if (!item.error.empty()) {
      r.error = item.error;
    } else if (!album_error_[i].empty()) {
      r.error = "album measurement failed: " + album_error_[i];
    } else if (item.resumed) {
      r.ok = true;
      r.resumed = true;
      r.out = item.out_name;
      r.size_bytes = file_size(item.out_path.c_str());
    }
    if (r.ok) {
      ++out.processed;
      if (r.size_bytes >= 0)
        total_bytes += r.size_bytes;
    } else {
      ++out.failed;
    }
    out.files.push_back(std::move(r));
  }
  std::sort(out.skipped_ranks.begin(), out.skipped_ranks.end());
  std::sort(out.skipped_files.begin(), out.skipped_files.end(),
            [](const SkippedFile &a, const SkippedFile &b) { return a.name < b.name; });
  out.warnings = opts_.warnings;
  if (!plan_.any_accepted)
    out.error = fail(ErrorKind::NotFound, "no audio files found in %s", in_dir);
  for (int pos : plan_.order)
    out.names.push_back(items_[static_cast<std::size_t>(pos)].name);
  out.order = std::move(plan_.order);
  out.names_digest = std::move(plan_.digest);
  out.album = album_figures_;
  out.suffix = selection_.suffix;
  out.format = selection_.format;
  out.total_mb = static_cast<double>(total_bytes) / 1048576.0;
  return out;
}

Result<BatchReport> BatchRun::run(const char *in_dir) {
  const std::vector<int> files = accepted();
  const double measure_share =
      album_ && !files.empty() ? kMeasureWeight / (kMeasureWeight + 1.0) : 0.0;
  if (album_)
    BV_TRY(measure_album(files, measure_share));
  std::vector<int> work;
  for (int index : files)
    if (album_error_[static_cast<std::size_t>(index)].empty())
      work.push_back(index);
  // The jobs that run at once, times the threads of each, stay within the
  // cores this process may use, unless the document asks for a thread
  // count; fewer files than jobs share the cores between them.
  if (!opts_.threads_given)
    opts_.threads =
        threads_per_job(std::clamp(static_cast<int>(work.size()), 1, std::max(jobs_, 1)),
                        opts_.threads, usable_cores());
  BatchProgress progress(progress_, static_cast<int>(work.size()), measure_share,
                         1.0 - measure_share, Stage::MeasureAfter,
                         progress_ ? duration_weights(items_, work) : std::map<int, double>{});
  run_all(
      work, jobs_, [&] { return progress.cancelled(); },
      [&](int index) { run_one(index, progress); });
  if (progress.cancelled())
    return cancelled_error();
  album_after(work);
  return report(in_dir);
}

} // namespace

Result<BatchReport> batch_dir(const char *in_dir, const char *out_dir, const char *options_json,
                              Progress *progress, int jobs, const BatchSelection &selection,
                              const CallHooks &hooks) {
  Result<BatchPlan> planned = plan_dir(in_dir, out_dir, selection, options_json);
  if (!planned.ok())
    return planned.error();
  BatchRun run(*planned, options_json, progress, jobs, selection, hooks);
  return run.run(in_dir);
}

} // namespace bv
