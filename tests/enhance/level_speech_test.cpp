// The speech leveler on made "voices" (noise bursts shaped like phrases of
// syllables): two voices 12 dB apart come out close, the noise in the
// pauses is not pumped up, the gain never clips, and silence or strength
// 0 leaves the audio alone.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/r128_scan.h"
#include "enhance/level_speech.h"
#include "media/hooks.h"
#include "media/spill.h"

namespace {

constexpr int kRate = 16000;

struct Lcg {
  uint64_t s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0 * 2 - 1;
  }
};

struct Made {
  std::vector<float> audio;
  std::vector<int> turn_at; // sample of each turn's start, and the end
  std::vector<char> pause;  // per sample: between phrases
};

// Turns of 10 s: phrases of 2 s (syllables 0.2 s on, 0.1 s off) with 1.5 s
// pauses, at the turn's level in dBFS, over a noise bed.
Made make(const std::vector<double> &turn_db, double bed_db, uint64_t seed = 1) {
  Made m;
  Lcg r{seed};
  const double bed = std::pow(10, bed_db / 20);
  for (double db : turn_db) {
    m.turn_at.push_back(static_cast<int>(m.audio.size()));
    const double amp = std::pow(10, db / 20) * std::sqrt(3.0);
    for (int i = 0; i < 10 * kRate; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double in_phrase = std::fmod(t, 3.5);
      const bool voiced = in_phrase < 2.0 && std::fmod(in_phrase, 0.3) < 0.2;
      const double v = voiced ? amp * r.next() : 0.0;
      const double x = v + bed * std::sqrt(3.0) * r.next();
      m.audio.push_back(static_cast<float>(x));
      // Pauses, away from the phrases' edges.
      m.pause.push_back(in_phrase > 2.4 && in_phrase < 3.1);
    }
  }
  m.turn_at.push_back(static_cast<int>(m.audio.size()));
  return m;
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

double loudness(const std::vector<float> &s, int a, int b) {
  bv::R128Scan scan(kRate, 1, false);
  scan.push(s.data() + a, b - a);
  return scan.integrated();
}

double pause_db(const Made &m, const std::vector<float> &s) {
  double e = 0;
  int64_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (m.pause[i]) {
      e += static_cast<double>(s[i]) * s[i];
      ++n;
    }
  return 10 * std::log10(e / static_cast<double>(n));
}

TEST(LevelSpeech, TwoVoicesComeTogetherWithoutPumpingThePauses) {
  const Made m = make({-20, -32, -20, -32, -20, -32}, -50);
  bv::SpillFile f = spill_of(m.audio);
  bv::AppliedList applied;
  bv::LevelReport rep;
  ASSERT_TRUE(bv::level_speech_spill(&f, kRate, 1, 10, &applied, nullptr, &rep).ok());
  const std::vector<float> out = read_all(f);
  ASSERT_EQ(out.size(), m.audio.size());
  EXPECT_TRUE(rep.applied);
  EXPECT_NEAR(rep.spread_before, 12, 1.5);

  double lo = 1e9, hi = -1e9, lo_in = 1e9, hi_in = -1e9;
  for (std::size_t t = 0; t + 1 < m.turn_at.size(); ++t) {
    const double l = loudness(out, m.turn_at[t], m.turn_at[t + 1]);
    const double l_in = loudness(m.audio, m.turn_at[t], m.turn_at[t + 1]);
    lo = std::min(lo, l), hi = std::max(hi, l);
    lo_in = std::min(lo_in, l_in), hi_in = std::max(hi_in, l_in);
  }
  EXPECT_GT(hi_in - lo_in, 11);
  EXPECT_LT(hi - lo, 2.0);
  // The pauses rise no more than the programme does, give or take 3 dB.
  const double programme = loudness(out, 0, static_cast<int>(out.size())) -
                           loudness(m.audio, 0, static_cast<int>(m.audio.size()));
  EXPECT_LT(pause_db(m, out) - pause_db(m, m.audio) - programme, 3.0);

  // Slow: within a phrase (syllables and their gaps) the gain hardly moves.
  // Compare the level of each syllable of the middle of a quiet turn's
  // phrase against the next.
  const int turn = m.turn_at[1];
  for (int k = 1; k < 5; ++k) {
    const int a = turn + static_cast<int>((3.5 + 0.3 * k) * kRate);
    const int b = a + static_cast<int>(0.3 * kRate);
    const double ga = loudness(out, a, a + 3200 * 2) - loudness(m.audio, a, a + 3200 * 2);
    const double gb = loudness(out, b, b + 3200 * 2) - loudness(m.audio, b, b + 3200 * 2);
    EXPECT_LT(std::fabs(ga - gb), 1.0) << k;
  }
  ASSERT_EQ(applied.count, 1);
}

TEST(LevelSpeech, OneSteadyVoiceIsLeftNearlyAsItWas) {
  const Made m = make({-20, -20, -20}, -50, 7);
  bv::SpillFile f = spill_of(m.audio);
  bv::LevelReport rep;
  ASSERT_TRUE(bv::level_speech_spill(&f, kRate, 1, 10, nullptr, nullptr, &rep).ok());
  EXPECT_GT(rep.gain_min_db, -1.5);
  EXPECT_LT(rep.gain_max_db, 1.5);
}

TEST(LevelSpeech, GainNeverClipsAQuietVoiceWithLoudPeaks) {
  Made m = make({-14, -30, -14, -30}, -55, 3);
  // Clicks near full scale inside the quiet turns.
  for (int t : {1, 3})
    for (int k = 0; k < 5; ++k)
      m.audio[static_cast<std::size_t>(m.turn_at[t] + 20000 + k * 30000)] = 30000 / 32768.0f;
  bv::SpillFile f = spill_of(m.audio);
  ASSERT_TRUE(bv::level_speech_spill(&f, kRate, 1, 10, nullptr, nullptr, nullptr).ok());
  const std::vector<float> out = read_all(f);
  // Nothing reaches the 16-bit rails (overs are kept in float, and would
  // clip on the way out).
  int clipped = 0;
  for (float s : out)
    clipped += std::fabs(s) >= 32767 / 32768.0f;
  EXPECT_EQ(clipped, 0);
}

TEST(LevelSpeech, SilenceAndStrengthZeroChangeNothing) {
  const std::vector<float> silence(kRate * 5, 0.0f);
  const Made m = make({-20, -32}, -50);
  struct Case {
    const std::vector<float> *audio;
    int strength;
  };
  for (const Case &c : {Case{&silence, 10}, Case{&m.audio, 0}}) {
    bv::SpillFile f = spill_of(*c.audio);
    bv::AppliedList applied;
    bv::LevelReport rep;
    ASSERT_TRUE(bv::level_speech_spill(&f, kRate, 1, c.strength, &applied, nullptr, &rep).ok());
    EXPECT_TRUE(read_all(f) == *c.audio);
    EXPECT_FALSE(rep.applied);
    EXPECT_EQ(applied.count, 0);
  }
}

TEST(LevelSpeech, AWriteFailureIsReported) {
  const Made m = make({-20, -32}, -50);
  bv::SpillFile f = spill_of(m.audio);
  bv::HookScope scope(bv::MediaHooks{.spill_write_fault = [] { return true; }});
  bv::Status st = bv::level_speech_spill(&f, kRate, 1, 10, nullptr, nullptr, nullptr);
  EXPECT_FALSE(st.ok());
}

} // namespace
