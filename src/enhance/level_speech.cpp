#include "enhance/level_speech.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/r128_scan.h"
#include "enhance/stages.h"

namespace bv {
namespace {

constexpr double kFloorPercentile = 0.03; // of the blocks' loudness: the noise floor
constexpr double kTopPercentile = 0.95;   // of the blocks' loudness: the loud speech
constexpr double kSpeechBelowTop = 25;    // LU under the loud speech a speech block is at most
constexpr double kSpeechAboveFloor = 6;   // LU above the floor a speech block is at least
constexpr double kLocalPercentile = 0.8;  // of the blocks within the median's window
constexpr double kSpeechBelowLocal = 10;  // LU under that a speech block is at most
constexpr int kMedianHalfSteps = 25;      // 2.5 s either side
constexpr int kFlattenHalfSteps = 30;     // 3 s either side, the median of the levels
constexpr int kMinSpeechBlocks = 5;       // in a window, for a level of its own
constexpr int kPauseHangSteps = 3;        // speech this near keeps the speech gain
constexpr int kRampHalfSteps = 2;         // gain changes in the pauses: 0.5 s ramps
constexpr double kPauseCeilingDb = 0;     // the most a pause is raised
constexpr int kSmoothHalfSteps = 5;       // 0.5 s boxes, run twice: a 1 s triangle
constexpr int kPeakHalfSteps = 5;         // the peaks a step's gain must respect
constexpr double kPeakMarginDb = 0.3;     // below full scale

double lufs_of(double energy) { return energy > 0 ? -0.691 + 10 * std::log10(energy) : -120; }

// A centred moving average over 2 * half + 1 steps, shorter at the ends.
std::vector<double> box(const std::vector<double> &v, int half) {
  const int n = static_cast<int>(v.size());
  std::vector<double> prefix(v.size() + 1, 0.0);
  for (int i = 0; i < n; ++i)
    prefix[i + 1] = prefix[i] + v[i];
  std::vector<double> out(v.size());
  for (int i = 0; i < n; ++i) {
    const int a = std::max(0, i - half), b = std::min(n - 1, i + half);
    out[i] = (prefix[b + 1] - prefix[a]) / (b - a + 1);
  }
  return out;
}

// The highest gain (dB) at each step that keeps the peaks near it below
// full scale.
std::vector<double> peak_limits(const std::vector<double> &peaks) {
  const int n = static_cast<int>(peaks.size());
  std::vector<double> out(peaks.size());
  for (int i = 0; i < n; ++i) {
    double p = 0;
    for (int k = std::max(0, i - kPeakHalfSteps); k <= std::min(n - 1, i + kPeakHalfSteps); ++k)
      p = std::max(p, peaks[k]);
    out[i] = p > 0 ? -20 * std::log10(p) - kPeakMarginDb : 60;
  }
  return out;
}

// The recording in steps of 0.1 s: what the first pass measured and what
// the analysis finds from it.
struct Steps {
  int64_t step = 0;          // frames per step
  int n = 0;                 // steps
  std::vector<double> peaks; // the highest sample of each step (linear)
  std::vector<double> m;     // the loudness around each step (LUFS)
  std::vector<char> speech;  // steps taken for speech
  std::vector<double> level; // the speech level at each step
  double target = 0;         // the loudness of all the speech
};

// Pass 1: block loudness and step peaks.
Status scan_pass(SpillFile *work, int sample_rate, int channels, ProgressTracker *progress,
                 R128Scan *scan, Steps *st) {
  int64_t pos = 0;
  return each_block(
      *work, work->frames(), sample_rate,
      [&](const float *s, int64_t n) -> Status {
        scan->push(s, n);
        for (int64_t i = 0; i < n; ++i) {
          double &p = st->peaks[static_cast<std::size_t>((pos + i) / st->step)];
          for (int c = 0; c < channels; ++c)
            p = std::max(p, std::fabs(static_cast<double>(s[i * channels + c])));
        }
        pos += n;
        return {};
      },
      progress);
}

// The loudness around each step: the block centred nearest it.
void step_loudness(const std::vector<double> &blocks, Steps *st) {
  st->m.resize(static_cast<std::size_t>(st->n));
  for (int64_t j = 0; j < st->n; ++j) {
    const int64_t b = std::clamp<int64_t>(j - 2, 0, static_cast<int64_t>(blocks.size()) - 1);
    st->m[j] = lufs_of(blocks[b]);
  }
}

// The value at index `at` of the window were it sorted (it is reordered).
double nth_of(std::vector<double> *w, std::size_t at) {
  std::nth_element(w->begin(), w->begin() + static_cast<long>(at), w->end());
  return (*w)[at];
}

// Speech blocks stand out from the floor and lie near the loudest of
// their neighbourhood: a bed that never pauses (music) counts as speech
// where a voice is little above it, so the voice over it is leveled too.
// False when there is too little speech to level.
bool find_speech(Steps *st) {
  const std::vector<double> &m = st->m;
  const int n = st->n;
  std::vector<double> audible;
  for (double v : m)
    if (v > -70)
      audible.push_back(v);
  if (audible.empty())
    return false;
  std::sort(audible.begin(), audible.end());
  const double floor = audible[static_cast<std::size_t>(kFloorPercentile * (audible.size() - 1))];
  const double top = audible[static_cast<std::size_t>(kTopPercentile * (audible.size() - 1))];
  st->speech.assign(m.size(), 0);
  double speech_energy = 0;
  int64_t speech_count = 0;
  std::vector<double> window;
  for (int j = 0; j < n; ++j) {
    window.clear();
    for (int k = std::max(0, j - kMedianHalfSteps); k <= std::min(n - 1, j + kMedianHalfSteps); ++k)
      if (m[k] > -70)
        window.push_back(m[k]);
    if (window.empty() || m[j] <= -70)
      continue;
    const double local =
        nth_of(&window, static_cast<std::size_t>(kLocalPercentile * (window.size() - 1)));
    st->speech[j] = m[j] >= floor + kSpeechAboveFloor && m[j] >= local - kSpeechBelowLocal &&
                    m[j] >= top - kSpeechBelowTop;
    if (st->speech[j]) {
      speech_energy += std::pow(10, (m[j] + 0.691) / 10);
      ++speech_count;
    }
  }
  if (speech_count < kMinSpeechBlocks)
    return false;
  st->target = lufs_of(speech_energy / static_cast<double>(speech_count));
  return true;
}

// Steps whose level is not known take the level of the nearest step
// that has one (the earlier on a tie).
void fill_from_nearest(const std::vector<char> &known, std::vector<double> *level) {
  const int n = static_cast<int>(level->size());
  std::vector<int> last(level->size(), -1), next(level->size(), -1);
  for (int j = 0, l = -1; j < n; ++j) {
    if (known[j])
      l = j;
    last[j] = l;
  }
  for (int j = n - 1, l = -1; j >= 0; --j) {
    if (known[j])
      l = j;
    next[j] = l;
  }
  std::vector<double> &v = *level;
  for (int j = 0; j < n; ++j) {
    if (known[j])
      continue;
    const int a = last[j], b = next[j];
    v[j] = a < 0 ? v[b] : b < 0 ? v[a] : (j - a <= b - j ? v[a] : v[b]);
  }
}

// A second median over the levels themselves flattens the wiggles
// within one voice (each a gain change inside a turn) and keeps the step
// where the speaker changes.
std::vector<double> flattened(const std::vector<double> &level) {
  const int n = static_cast<int>(level.size());
  std::vector<double> flat(level.size());
  std::vector<double> w;
  for (int j = 0; j < n; ++j) {
    w.assign(level.begin() + std::max(0, j - kFlattenHalfSteps),
             level.begin() + std::min(n - 1, j + kFlattenHalfSteps) + 1);
    flat[j] = nth_of(&w, w.size() / 2);
  }
  return flat;
}

// The speech level at each step: the median of the speech near it;
// steps with too little speech near them take the level of the nearest
// step that has one.
void speech_levels(Steps *st) {
  const int n = st->n;
  std::vector<double> level(st->m.size(), 0.0);
  std::vector<char> known(st->m.size(), 0);
  std::vector<double> window;
  for (int j = 0; j < n; ++j) {
    window.clear();
    for (int k = std::max(0, j - kMedianHalfSteps); k <= std::min(n - 1, j + kMedianHalfSteps); ++k)
      if (st->speech[k])
        window.push_back(st->m[k]);
    if (static_cast<int>(window.size()) < kMinSpeechBlocks)
      continue;
    level[j] = nth_of(&window, window.size() / 2);
    known[j] = 1;
  }
  fill_from_nearest(known, &level);
  st->level = flattened(level);
}

// LU between the 10th and the 90th percentile of the speech's levels.
double level_spread(const Steps &st) {
  std::vector<double> sorted_levels;
  for (int j = 0; j < st.n; ++j)
    if (st.speech[j])
      sorted_levels.push_back(st.level[j]);
  std::sort(sorted_levels.begin(), sorted_levels.end());
  const std::size_t last = sorted_levels.size() - 1;
  return sorted_levels[static_cast<std::size_t>(0.9 * last)] -
         sorted_levels[static_cast<std::size_t>(0.1 * last)];
}

// The steps with speech within the hang of them.
std::vector<char> near_speech(const Steps &st) {
  const int n = st.n;
  std::vector<char> near(st.m.size(), 0);
  for (int j = 0; j < n; ++j)
    for (int k = std::max(0, j - kPauseHangSteps); k <= std::min(n - 1, j + kPauseHangSteps); ++k)
      near[j] = near[j] || st.speech[k];
  return near;
}

// A run of steps near speech and the one gain held over it.
struct Phrase {
  int from = 0, to = 0; // steps [from, to)
  double gain = 0;
};

// Each phrase's gain: the median of its speech steps' smoothed gains, no
// higher than its peaks allow.
std::vector<Phrase> phrases_of(const Steps &st, const std::vector<double> &smooth,
                               const std::vector<double> &limit) {
  const std::vector<char> near = near_speech(st);
  const int n = st.n;
  std::vector<Phrase> phrases;
  for (int j = 0; j < n;) {
    if (!near[j]) {
      ++j;
      continue;
    }
    int e = j;
    std::vector<double> v;
    double lim = 1e9;
    while (e < n && near[e]) {
      if (st.speech[e])
        v.push_back(smooth[e]);
      lim = std::min(lim, limit[e]);
      ++e;
    }
    const double g = v.empty() ? 0 : nth_of(&v, v.size() / 2);
    phrases.push_back({j, e, std::min(g, lim)});
    j = e;
  }
  return phrases;
}

// The speech gain, smoothed, then held constant over each phrase (a run
// of steps with speech within the hang), so that it changes only in the
// pauses between phrases and never under a word. A pause takes the lower
// of its neighbours' gains, at most the pause ceiling; the changes are
// ramps of kRampHalfSteps either side, which end before the speech does.
std::vector<double> gain_curve(const Steps &st, int strength) {
  const int n = st.n;
  const double amount = strength / 10.0;
  const double most = 1.5 * strength;
  std::vector<double> smooth(st.m.size());
  for (int j = 0; j < n; ++j)
    smooth[j] = std::clamp((st.target - st.level[j]) * amount, -most, most);
  smooth = box(box(smooth, kSmoothHalfSteps), kSmoothHalfSteps);
  const std::vector<double> limit = peak_limits(st.peaks);
  const std::vector<Phrase> phrases = phrases_of(st, smooth, limit);
  std::vector<double> gain(st.m.size(), kPauseCeilingDb);
  for (const Phrase &p : phrases)
    for (int k = p.from; k < p.to; ++k)
      gain[k] = p.gain;
  for (std::size_t p = 0; p <= phrases.size(); ++p) {
    const int a = p == 0 ? 0 : phrases[p - 1].to;
    const int b = p == phrases.size() ? n : phrases[p].from;
    double g = kPauseCeilingDb;
    if (p > 0)
      g = std::min(g, phrases[p - 1].gain);
    if (p < phrases.size())
      g = std::min(g, phrases[p].gain);
    for (int k = a; k < b; ++k)
      gain[k] = std::min(g, limit[k]);
  }
  gain = box(gain, kRampHalfSteps);
  for (int j = 0; j < n; ++j)
    gain[j] = std::min(gain[j], limit[j]);
  return gain;
}

// Pass 2: the gain, linear between the steps' centres.
Status apply_gain(SpillFile *work, int sample_rate, int channels, int64_t step,
                  const std::vector<double> &gain, ProgressTracker *progress) {
  const int64_t frames = work->frames();
  const int64_t steps = static_cast<int64_t>(gain.size());
  std::vector<double> lin(gain.size());
  for (std::size_t j = 0; j < gain.size(); ++j)
    lin[j] = std::pow(10, gain[j] / 20);
  const int64_t block = pass_block_frames(sample_rate);
  std::vector<float> buf(static_cast<std::size_t>(block * channels));
  for (int64_t at = 0; at < frames;) {
    Result<int64_t> got = work->read(at, buf.data(), std::min(block, frames - at));
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    for (int64_t i = 0; i < *got; ++i) {
      const double t = (static_cast<double>(at + i) + 0.5) / static_cast<double>(step) - 0.5;
      const int64_t j0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(t)), 0, steps - 1);
      const int64_t j1 = std::min(j0 + 1, steps - 1);
      const double f = std::clamp(t - static_cast<double>(j0), 0.0, 1.0);
      const double g = lin[j0] + (lin[j1] - lin[j0]) * f;
      for (int c = 0; c < channels; ++c) {
        float &x = buf[static_cast<std::size_t>(i * channels + c)];
        x = static_cast<float>(x * g);
      }
    }
    BV_TRY(work->overwrite(at, buf.data(), *got));
    at += *got;
    if (progress)
      BV_TRY(progress->advance(frames + at));
  }
  return {};
}

} // namespace

Status level_speech_spill(SpillFile *work, int sample_rate, int channels, int strength,
                          AppliedList *applied, ProgressTracker *progress, LevelReport *report) {
  LevelReport rep;
  if (report)
    *report = rep;
  if (strength <= 0 || work->frames() == 0)
    return {};
  strength = std::min(strength, 10);
  Steps st;
  st.step = std::max(1, sample_rate / 10);
  st.n = static_cast<int>((work->frames() + st.step - 1) / st.step);
  st.peaks.assign(static_cast<std::size_t>(st.n), 0.0);

  R128Scan scan(sample_rate, channels, false);
  BV_TRY(scan_pass(work, sample_rate, channels, progress, &scan, &st));
  if (scan.blocks().empty())
    return {};
  step_loudness(scan.blocks(), &st);
  if (!find_speech(&st))
    return {};
  speech_levels(&st);
  rep.spread_before = level_spread(st);

  const std::vector<double> gain = gain_curve(st, strength);
  rep.gain_min_db = *std::min_element(gain.begin(), gain.end());
  rep.gain_max_db = *std::max_element(gain.begin(), gain.end());
  rep.speech_lufs = st.target;
  BV_TRY(apply_gain(work, sample_rate, channels, st.step, gain, progress));
  rep.applied = true;
  if (applied)
    applied->add("level_speech");
  if (report)
    *report = rep;
  return {};
}

} // namespace bv
