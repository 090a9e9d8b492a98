#include "analysis/hum.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "analysis/r128_scan.h"
#include "media/ff_holders.h"

namespace bv {
namespace {

constexpr double kTargetRate = 4000;   // of the decimated pauses
constexpr double kMinPauseSeconds = 8; // less, and the whole recording is used
constexpr double kPresentDb = 10;      // a harmonic stands this far out
constexpr double kStrongDb = 15;       // the strongest must stand this far out
constexpr double kLoneFundamentalDb = 20;
constexpr double kNotchDb = 8;  // a harmonic shows at all
constexpr int kMinNotches = 10; // harmonics notched whenever hum is found
constexpr int kMaxHarmonics = 30;
constexpr double kMaxHarmonicHz = 1500;

double median_of(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

struct Spectrum {
  std::vector<double> power; // bins 0..n/2
  double hz_per_bin = 1;

  // The highest bin within `halfwidth` Hz of hz, with its centre refined
  // by a parabola through the log powers around it.
  void peak_near(double hz, double halfwidth, double *at_hz, double *p) const {
    const long lo = std::max(1L, std::lround((hz - halfwidth) / hz_per_bin));
    const long hi =
        std::min(static_cast<long>(power.size()) - 2, std::lround((hz + halfwidth) / hz_per_bin));
    long best = lo;
    for (long b = lo; b <= hi; ++b)
      if (power[b] > power[best])
        best = b;
    const double a = std::log(power[best - 1] + 1e-30), m = std::log(power[best] + 1e-30),
                 c = std::log(power[best + 1] + 1e-30);
    const double den = a - 2 * m + c;
    const double off = den < 0 ? std::clamp(0.5 * (a - c) / den, -0.5, 0.5) : 0.0;
    *at_hz = (static_cast<double>(best) + off) * hz_per_bin;
    *p = power[best];
  }

  // dB by which the peak near hz stands above the median 1.5 to 6 Hz
  // either side.
  double contrast(double hz, double *at_hz) const {
    double p = 0;
    peak_near(hz, 1.5 * hz_per_bin + 0.02, at_hz, &p);
    std::vector<double> side;
    for (double d = 1.5; d <= 6; d += hz_per_bin)
      for (double s : {hz - d, hz + d}) {
        const long b = std::lround(s / hz_per_bin);
        if (b > 0 && b < static_cast<long>(power.size()))
          side.push_back(power[b]);
      }
    const double ref = median_of(side);
    return 10 * std::log10((p + 1e-30) / (ref + 1e-30));
  }
};

struct Candidate {
  double f = 0;
  double score = 0;
  int present = 0;
  double strongest = -100;
  double fundamental = -100;
  std::vector<double> peaks; // refined harmonic frequency per k (0: not present)
};

Candidate judge(const Spectrum &sp, double f, double nyquist) {
  Candidate c;
  c.f = f;
  for (int k = 1; k <= kMaxHarmonics && k * f < std::min(kMaxHarmonicHz, nyquist - 10); ++k) {
    double at = 0;
    const double db = sp.contrast(k * f, &at);
    if (k == 1)
      c.fundamental = db;
    c.strongest = std::max(c.strongest, db);
    if (db >= kPresentDb) {
      ++c.present;
      c.score += db;
      c.peaks.push_back(at);
    } else {
      c.peaks.push_back(0);
    }
  }
  return c;
}

// The recording as both passes read it: blocks of frames, with the
// caller asked between blocks whether to go on.
struct HumSource {
  const SpillFile &audio;
  int sample_rate = 0;
  int channels = 0;
  int64_t frames = 0;
  int64_t step = 0;  // frames per 0.1 s step
  int64_t steps = 0; // steps in the recording
  bool (*told_continue)(void *) = nullptr;
  void *ctx = nullptr;
  std::vector<float> buf;

  static constexpr int64_t kBlock = 16384;

  HumSource(const SpillFile &a, int rate, bool (*cont)(void *), void *c)
      : audio(a), sample_rate(rate), channels(a.channels()), frames(a.frames()),
        step(std::max(1, rate / 10)), steps((frames + step - 1) / step), told_continue(cont),
        ctx(c), buf(static_cast<std::size_t>(kBlock * channels)) {}

  // Reads the block from frame `at` into buf; 0 frames at the end.
  Result<int64_t> read(int64_t at) {
    return audio.read(at, buf.data(), std::min(kBlock, frames - at));
  }
  bool cancelled() const { return told_continue && !told_continue(ctx); }
};

// Pass 1: the loudness of every 400 ms block, for the pauses.
Status scan_loudness(HumSource &src, R128Scan *scan) {
  for (int64_t at = 0; at < src.frames;) {
    Result<int64_t> got = src.read(at);
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    scan->push(src.buf.data(), *got);
    at += *got;
    if (src.cancelled())
      return cancelled_error();
  }
  return {};
}

// The weight of every step in the search: 1 in the pauses (quiet steps
// near the floor and well below the loud part), 0.5 at their edges, 0
// elsewhere; 1 everywhere where the pauses are too short to go on.
std::vector<double> pause_gate(const std::vector<double> &blocks, int64_t steps) {
  std::vector<double> gate(static_cast<std::size_t>(std::max<int64_t>(steps, 1)), 1.0);
  if (blocks.empty())
    return gate;
  std::vector<double> m(gate.size());
  std::vector<double> audible;
  for (int64_t j = 0; j < steps; ++j) {
    const double e = blocks[static_cast<std::size_t>(
        std::clamp<int64_t>(j - 2, 0, static_cast<int64_t>(blocks.size()) - 1))];
    m[j] = e > 0 ? -0.691 + 10 * std::log10(e) : -120;
    if (m[j] > -70)
      audible.push_back(m[j]);
  }
  if (audible.empty())
    return gate;
  std::sort(audible.begin(), audible.end());
  const double floor = audible[static_cast<std::size_t>(0.03 * (audible.size() - 1))];
  const double top = audible[static_cast<std::size_t>(0.95 * (audible.size() - 1))];
  int64_t quiet = 0;
  std::vector<double> g(gate.size(), 0.0);
  for (int64_t j = 0; j < steps; ++j)
    if (m[j] <= floor + 6 && m[j] <= top - 20) {
      g[j] = 1;
      ++quiet;
    }
  if (static_cast<double>(quiet) * 0.1 < kMinPauseSeconds)
    return gate;
  // Fades of one step into and out of every pause.
  for (int64_t j = 0; j < steps; ++j)
    gate[j] = g[j] > 0 && (j == 0 || g[j - 1] > 0) && (j + 1 == steps || g[j + 1] > 0) ? 1.0
              : g[j] > 0                                                               ? 0.5
                                                                                       : 0.0;
  return gate;
}

// A Hann-windowed sinc low-pass, cut at 0.45 of the decimated rate.
std::vector<double> lowpass_fir(int dec) {
  const int taps = 16 * dec + 1;
  std::vector<double> fir(static_cast<std::size_t>(taps));
  const double fc = 0.45 / dec; // cycles per input sample
  double sum = 0;
  for (int i = 0; i < taps; ++i) {
    const double x = i - (taps - 1) / 2.0;
    const double sinc =
        x == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * x) / (std::numbers::pi * x);
    fir[i] = sinc * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (taps - 1)));
    sum += fir[i];
  }
  for (double &c : fir)
    c /= sum;
  return fir;
}

// The gated mix at the decimated rate, with the gate at each sample.
struct Decimated {
  int dec = 1;
  double rate = 0;
  std::vector<float> sig;
  std::vector<float> gate;
  bool any_gate = false;
};

// Pass 2: the gated mix, low-passed and decimated.
Status decimate_gated(HumSource &src, const std::vector<double> &gate, Decimated *d) {
  d->dec = std::max(1, static_cast<int>(src.sample_rate / kTargetRate));
  d->rate = static_cast<double>(src.sample_rate) / d->dec;
  const std::vector<double> fir = lowpass_fir(d->dec);
  const std::size_t max_out = static_cast<std::size_t>(kHumMaxSeconds * d->rate);
  std::vector<double> hist(fir.size(), 0.0);
  std::size_t hpos = 0;
  int64_t since = 0;
  for (int64_t at = 0; at < src.frames && d->sig.size() < max_out;) {
    Result<int64_t> got = src.read(at);
    if (!got.ok())
      return got.error();
    if (*got == 0)
      break;
    for (int64_t i = 0; i < *got && d->sig.size() < max_out; ++i) {
      const int64_t t = at + i;
      const double g = gate[static_cast<std::size_t>(std::min(t / src.step, src.steps - 1))];
      double x = 0;
      for (int c = 0; c < src.channels; ++c)
        x += src.buf[static_cast<std::size_t>(i * src.channels + c)];
      x *= g / src.channels;
      hist[hpos] = x;
      hpos = (hpos + 1) % hist.size();
      if (++since < d->dec)
        continue;
      since = 0;
      // Outside the pauses the signal is zero, in time with the rest, so
      // the hum's phase runs on from pause to pause.
      d->any_gate = d->any_gate || g > 0;
      d->gate.push_back(static_cast<float>(g));
      double acc = 0;
      for (std::size_t k = 0; k < fir.size(); ++k)
        acc += fir[k] * hist[(hpos + k) % hist.size()];
      d->sig.push_back(static_cast<float>(acc));
    }
    at += *got;
    if (src.cancelled())
      return cancelled_error();
  }
  return {};
}

// What is reported without hum found: the named mains' first four
// harmonics, or nothing when the mains are not named.
HumFinding mains_fallback(int mains, int sample_rate) {
  HumFinding out;
  if (mains == 50 || mains == 60) {
    out.hum_hz = mains;
    for (int k = 1; k <= 4 && k * mains < sample_rate / 2; ++k)
      out.notch_hz.push_back(k * mains);
  }
  return out;
}

// Hann-windowed FFTs of 2^17 points (about 33 s, 0.03 Hz a bin)
// overlapping by half, their powers averaged.
Result<Spectrum> averaged_spectrum(const Decimated &d) {
  const int n = 1 << 17;
  AVTXContext *raw = nullptr;
  av_tx_fn fft = nullptr;
  const float scale = 1.0f;
  if (av_tx_init(&raw, &fft, AV_TX_FLOAT_FFT, 0, n, &scale, AV_TX_UNALIGNED) < 0 || !raw)
    return fail("oom");
  TxPtr tx(raw);
  std::vector<AVComplexFloat> in(static_cast<std::size_t>(n)), bins(static_cast<std::size_t>(n));
  Spectrum sp;
  sp.hz_per_bin = d.rate / n;
  sp.power.assign(static_cast<std::size_t>(n / 2 + 1), 0.0);
  const std::size_t len = d.sig.size();
  const std::size_t seg = std::min<std::size_t>(len, static_cast<std::size_t>(n));
  for (std::size_t from = 0;; from += static_cast<std::size_t>(n / 2)) {
    const std::size_t start = std::min(from, len - seg);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const double w = i < seg
                           ? 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                                  static_cast<double>(seg - 1))
                           : 0.0;
      in[i].re = i < seg ? static_cast<float>(d.sig[start + i] * w) : 0.0f;
      in[i].im = 0;
    }
    fft(tx.get(), bins.data(), in.data(), sizeof(AVComplexFloat));
    for (std::size_t b = 0; b < sp.power.size(); ++b)
      sp.power[b] += static_cast<double>(bins[b].re) * bins[b].re +
                     static_cast<double>(bins[b].im) * bins[b].im;
    if (start + seg >= len)
      break;
  }
  return sp;
}

// The best fundamental near each nominal one, on a grid of 0.02 Hz.
Candidate best_candidate(const Spectrum &sp, int mains, double rate) {
  const std::vector<int> nominal = mains == 50   ? std::vector<int>{50}
                                   : mains == 60 ? std::vector<int>{60}
                                                 : std::vector<int>{50, 60};
  Candidate best;
  for (int f0 : nominal)
    for (double f = f0 - 1.0; f <= f0 + 1.0 + 1e-9; f += 0.02) {
      Candidate c = judge(sp, f, rate / 2);
      if (c.score > best.score)
        best = c;
    }
  return best;
}

bool is_hum(const Candidate &c) {
  return c.present > 0 && c.strongest >= kStrongDb &&
         (c.present >= 2 || c.fundamental >= kLoneFundamentalDb);
}

// The Goertzel coefficient of harmonic k of f at the given rate.
double goertzel_coef(double f, double k, double rate) {
  return 2 * std::cos(2 * std::numbers::pi * f * k / rate);
}

// Goertzel's power, for the coefficient c, over count samples that
// sample(i) gives.
template <class Sample> double goertzel(double c, std::size_t count, const Sample &sample) {
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double s0 = sample(i) + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Refined on the whole signal: the fundamental whose present harmonics
// hold the most power (Goertzel), 0.005 Hz steps over the bin, then
// 0.0005 Hz steps. Each step is a pass over the whole signal per harmonic,
// so the caller is asked after each.
Result<double> refine_fundamental(const Decimated &d, const Candidate &best, const HumSource &src) {
  const std::size_t len = d.sig.size();
  std::vector<double> win(len);
  for (std::size_t i = 0; i < len; ++i)
    win[i] = d.sig[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                              static_cast<double>(len - 1)));
  auto harmonic_power = [&](double f) {
    double total = 0;
    for (std::size_t k = 0; k < best.peaks.size(); ++k)
      if (best.peaks[k] > 0)
        total += goertzel(goertzel_coef(f, static_cast<double>(k + 1), d.rate), len,
                          [&](std::size_t i) { return win[i]; });
    return total;
  };
  double f = best.f;
  for (double stepsize : {0.005, 0.0005}) {
    const double centre = f;
    double best_power = -1;
    for (int i = -8; i <= 8; ++i) {
      if (src.cancelled())
        return cancelled_error();
      const double g = centre + i * stepsize;
      const double p = harmonic_power(g);
      if (p > best_power) {
        best_power = p;
        f = g;
      }
    }
  }
  return f;
}

// The present harmonic (1-based) that stands out most at fundamental f.
std::size_t strongest_harmonic(const Spectrum &sp, const Candidate &best, double f) {
  std::size_t strongest_k = 0;
  double strongest_db = -100;
  for (std::size_t k = 0; k < best.peaks.size(); ++k) {
    if (best.peaks[k] <= 0)
      continue;
    double at = 0;
    const double db = sp.contrast(f * static_cast<double>(k + 1), &at);
    if (db > strongest_db) {
      strongest_db = db;
      strongest_k = k + 1;
    }
  }
  return strongest_k;
}

// Hum lasts: at the strongest harmonic, every stretch of about 4 s of
// pause holds within 10 dB of the typical stretch's power there (a bass
// note that comes and goes does not).
bool hum_lasts(const Spectrum &sp, const Decimated &d, const Candidate &best, double f) {
  const std::size_t k = strongest_harmonic(sp, best, f);
  const std::size_t m = static_cast<std::size_t>(4 * d.rate);
  const double c = goertzel_coef(f, static_cast<double>(k), d.rate);
  std::vector<double> powers;
  for (std::size_t from = 0; from + m <= d.sig.size(); from += m) {
    double cover = 0;
    for (std::size_t i = 0; i < m; ++i)
      cover += d.gate[from + i];
    const double p = goertzel(c, m, [&](std::size_t i) {
      const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                            static_cast<double>(m - 1));
      return d.sig[from + i] * w;
    });
    if (cover >= 0.5 * static_cast<double>(m))
      powers.push_back(p);
  }
  if (powers.size() < 2)
    return true;
  const double typical = median_of(powers);
  for (double p : powers)
    if (p < typical * 0.1)
      return false;
  return true;
}

// Judged again at the refined fundamental: the harmonics that stand out
// are counted. Notched are the first kMinNotches harmonics and any
// higher one that shows at all (kNotchDb): a weak harmonic left in is
// what the pauses would keep, and a weak one is often hidden under the
// quietest speech the pauses let in. Each notch costs the speech near
// it a little (its phase), so no more are made.
HumFinding finding_at(const Spectrum &sp, double f, double rate) {
  const Candidate fin = judge(sp, f, rate / 2);
  HumFinding out;
  out.found = true;
  out.hum_hz = std::round(f * 1000) / 1000;
  out.harmonics = fin.present;
  for (int k = 1; k <= kMaxHarmonics && k * f < std::min(kMaxHarmonicHz, rate / 2 - 10); ++k) {
    double at = 0;
    if (k <= kMinNotches || sp.contrast(k * f, &at) >= kNotchDb)
      out.notch_hz.push_back(k * f);
  }
  return out;
}

} // namespace

Result<HumFinding> find_hum(const SpillFile &audio, int sample_rate, int mains,
                            bool (*told_continue)(void *), void *ctx) {
  HumSource src(audio, sample_rate, told_continue, ctx);
  R128Scan scan(sample_rate, src.channels, false);
  BV_TRY(scan_loudness(src, &scan));
  const std::vector<double> gate = pause_gate(scan.blocks(), src.steps);
  Decimated d;
  BV_TRY(decimate_gated(src, gate, &d));
  if (!d.any_gate || d.sig.size() < static_cast<std::size_t>(4 * d.rate))
    return mains_fallback(mains, sample_rate);

  Result<Spectrum> sp = averaged_spectrum(d);
  if (!sp.ok())
    return sp.error();
  const Candidate best = best_candidate(*sp, mains, d.rate);
  if (!is_hum(best))
    return mains_fallback(mains, sample_rate);
  const Result<double> f = refine_fundamental(d, best, src);
  if (!f.ok())
    return f.error();
  if (!hum_lasts(*sp, d, best, *f))
    return mains_fallback(mains, sample_rate);
  return finding_at(*sp, *f, d.rate);
}

} // namespace bv
