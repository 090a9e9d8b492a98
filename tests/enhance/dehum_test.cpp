// Hum removal on real speech (the alsa-utils prompts with pauses between
// them) with mains hum added: the fundamental is found to a hundredth of a
// hertz, the hum in the pauses goes down 40 dB, speech without hum is left
// exactly as it was, and hum-free speech and music are not taken for hum.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enhance/dehum.h"
#include "media/spill.h"
#include "options/options.h"
#include "support/testutil.h"

namespace {

constexpr int kRate = 48000;

// The prompts joined with 1.5 s of silence between them, at 48 kHz mono.
const std::vector<float> &speech() {
  static const std::vector<float> s = [] {
    bvtest::TempDir dir;
    const std::string a = "/usr/share/sounds/alsa/";
    const std::string raw = dir.file("s.raw");
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -i " + a + "Front_Center.wav -i " + a +
        "Front_Left.wav -i " + a + "Rear_Right.wav -i " + a +
        "Front_Right.wav -filter_complex "
        "\"[0]apad=pad_dur=1.5[a];[1]apad=pad_dur=1.5[b];[2]apad=pad_dur=1.5[c];[3]apad=pad_dur=1."
        "5[d];"
        "[a][b][c][d]concat=n=4:v=0:a=1,aresample=48000,volume=-6dB,aloop=loop=2:size=2e6\" "
        "-ac 1 -f s16le " +
        raw;
    EXPECT_EQ(bvtest::run(cmd), 0);
    const std::string bytes = bvtest::read_file(raw);
    std::vector<int16_t> s16(bytes.size() / 2);
    std::memcpy(s16.data(), bytes.data(), s16.size() * 2);
    return bvtest::from_s16(s16);
  }();
  return s;
}

// Hum with harmonics 1..6 falling 3 dB each, the fundamental at db dBFS.
std::vector<double> hum(std::size_t n, double f, double db) {
  std::vector<double> h(n, 0.0);
  for (int k = 1; k <= 6; ++k) {
    const double a = std::pow(10, (db - 3 * (k - 1)) / 20);
    for (std::size_t i = 0; i < n; ++i)
      h[i] += a * std::sin(2 * std::numbers::pi * f * k * static_cast<double>(i) / kRate + k);
  }
  return h;
}

std::vector<float> plus(const std::vector<float> &s, const std::vector<double> &h) {
  std::vector<float> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i)
    out[i] = static_cast<float>(s[i] + h[i]);
  return out;
}

bv::SpillFile spill_of(const std::vector<float> &s) {
  bv::Result<bv::SpillFile> f = bv::SpillFile::create("", 1);
  EXPECT_TRUE(f.ok());
  EXPECT_TRUE(f->append(s.data(), static_cast<int64_t>(s.size())).ok());
  return std::move(*f);
}

std::vector<float> read_all(const bv::SpillFile &f) {
  std::vector<float> out(static_cast<std::size_t>(f.frames()));
  EXPECT_TRUE(f.read(0, out.data(), f.frames()).ok());
  return out;
}

// Energy (dB, in 16-bit units) of x - ref where the speech is silent
// (within 30 units of zero) for 0.2 s around.
double pause_residual_db(const std::vector<float> &x, const std::vector<float> &ref,
                         const std::vector<float> &clean) {
  const float voiced = 30 / 32768.0f;
  double e = 0;
  int64_t n = 0;
  const int w = kRate / 5;
  int64_t last_voice = -w - 1;
  std::vector<int64_t> next_voice(clean.size(), INT64_MAX);
  for (int64_t i = static_cast<int64_t>(clean.size()) - 1, nv = INT64_MAX; i >= 0; --i) {
    if (std::abs(clean[i]) > voiced)
      nv = i;
    next_voice[i] = nv;
  }
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (std::abs(clean[i]) > voiced)
      last_voice = static_cast<int64_t>(i);
    if (static_cast<int64_t>(i) - last_voice > w && next_voice[i] - static_cast<int64_t>(i) > w &&
        i > static_cast<std::size_t>(kRate)) {
      const double d = (static_cast<double>(x[i]) - ref[i]) * 32768;
      e += d * d;
      ++n;
    }
  }
  return 10 * std::log10(e / static_cast<double>(n) + 1e-12);
}

TEST(Dehum, FindsAndRemovesMainsHum) {
  const std::vector<float> &clean = speech();
  ASSERT_GT(clean.size(), static_cast<std::size_t>(20 * kRate));
  struct Case {
    int mode;
    double f;
  };
  for (const Case &c : {Case{bv::kDehumAuto, 50.3}, Case{bv::kDehumAuto, 59.4}, Case{50, 49.8}}) {
    SCOPED_TRACE(c.f);
    const std::vector<float> noisy = plus(clean, hum(clean.size(), c.f, -45));
    bv::SpillFile f = spill_of(noisy);
    bv::AppliedList applied;
    bv::DehumReport rep;
    bv::Status st = bv::dehum_spill(&f, kRate, c.mode, &applied, nullptr, &rep);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_TRUE(rep.found);
    EXPECT_NEAR(rep.hum_hz, c.f, 0.01);
    EXPECT_GE(rep.harmonics, 4);
    EXPECT_TRUE(rep.applied);
    ASSERT_EQ(applied.count, 1);
    const std::vector<float> out = read_all(f);
    ASSERT_EQ(out.size(), noisy.size());
    // The notches are linear: what they leave of the hum is the hum run
    // through them alone, measured in the pauses.
    const std::vector<double> h = hum(clean.size(), c.f, -45);
    std::vector<float> hum_only(h.size());
    for (std::size_t i = 0; i < h.size(); ++i)
      hum_only[i] = static_cast<float>(h[i]);
    std::vector<float> left = hum_only;
    bv::NotchState state;
    bv::apply_notches(bv::notch_filters(rep.finding, kRate), 1, left.data(),
                      static_cast<int64_t>(left.size()), &state);
    const std::vector<float> silence(clean.size(), 0.0f);
    const double before = pause_residual_db(hum_only, silence, clean);
    const double after = pause_residual_db(left, silence, clean);
    EXPECT_LT(after, before - 40) << before << " -> " << after;
    // And the speech is what it was, but for the notches: within 0.3 dB of
    // SI-SDR of the speech with hum untouched is not the point here; the
    // hum-free speech below is.
  }
}

TEST(Dehum, HumFreeAudioIsNotTakenForHum) {
  const std::vector<float> &clean = speech();
  std::vector<std::vector<float>> cases = {clean};
  // Chords that change every 2 s over a bass line that includes G1 (49 Hz)
  // and B1 (61.7 Hz), and a kick drum on every beat; then pink-ish noise.
  const std::size_t n = 30 * kRate;
  std::vector<float> music(n), noise(n);
  const double bass[4] = {49.0, 55.0, 61.74, 65.41};
  uint64_t s = 5;
  double b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const int bar = static_cast<int>(t / 2) % 4;
    double v = 0;
    for (int k = 1; k <= 5; ++k)
      v += std::sin(2 * std::numbers::pi * bass[bar] * k * t) / k;
    v += 0.5 * std::sin(2 * std::numbers::pi * bass[bar] * 4 * 1.26 * t);
    const double beat = std::fmod(t, 0.5);
    v += 2 * std::exp(-beat * 30) * std::sin(2 * std::numbers::pi * 55 * beat);
    music[i] = static_cast<float>(v * 3000 / 32768);
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    b = 0.98 * b + (static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5);
    noise[i] = static_cast<float>(b * 800 / 32768);
  }
  cases.push_back(music);
  cases.push_back(noise);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    bv::SpillFile f = spill_of(cases[k]);
    bv::AppliedList applied;
    bv::DehumReport rep;
    ASSERT_TRUE(bv::dehum_spill(&f, kRate, bv::kDehumAuto, &applied, nullptr, &rep).ok());
    EXPECT_FALSE(rep.found) << rep.hum_hz;
    EXPECT_FALSE(rep.applied);
    EXPECT_EQ(applied.count, 0);
    EXPECT_TRUE(read_all(f) == cases[k]);
  }
}

TEST(Dehum, NotchesStopBelowNyquistAndCutOnlyNearTheirFrequency) {
  bv::HumFinding h;
  h.found = true;
  h.hum_hz = 60;
  h.notch_hz = {60, 120, 3999, 4010};
  EXPECT_EQ(bv::notch_filters(h, 8000).size(), 2u);
  EXPECT_TRUE(bv::notch_filters(bv::HumFinding{}, 48000).empty());
  // A 60 Hz tone goes, a 70 Hz tone stays (after the notch's settling).
  const std::vector<bv::NotchCoefficients> n = bv::notch_filters(h, kRate);
  for (const auto &[f, kept] : {std::pair{60.0, false}, std::pair{70.0, true}}) {
    const double a = 10000 / 32768.0;
    std::vector<float> tone(4 * kRate);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<float>(a * std::sin(2 * std::numbers::pi * f * i / kRate));
    bv::NotchState st;
    bv::apply_notches(n, 1, tone.data(), static_cast<int64_t>(tone.size()), &st);
    double e = 0;
    for (std::size_t i = 3 * kRate; i < tone.size(); ++i)
      e += static_cast<double>(tone[i]) * tone[i];
    const double rms_db = 10 * std::log10(e / kRate) - 20 * std::log10(a / std::sqrt(2.0));
    if (kept)
      EXPECT_GT(rms_db, -0.5) << f;
    else
      EXPECT_LT(rms_db, -40) << f;
  }
}

} // namespace
