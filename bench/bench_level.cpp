// The speech leveler against FFmpeg's levelers, on made material:
// two espeak-ng voices taking turns of 8 to 15 s, one 12 LU quieter than
// the other, over a noise bed 30 dB under the loud voice; one voice alone
// over the same bed; and the two voices over a music bed (chords and a
// beat) 18 dB under the loud voice.
//
// Figures, each over the turns (segments) of the material:
//   spread:     the loudness (integrated, per turn) of the loud voice's turns
//               taken together minus the quiet voice's; and the range over
//               all turns
//   SI-SDR:     of each turn against the clean voice (scale-invariant, so a
//               plain gain changes nothing), the mean over turns, and its
//               change from the input's (a plain gain)
//   pause rise: how far the noise in the pauses (no voice within 0.2 s)
//               rose, less how far the programme's loudness rose
// Needs espeak-ng and the ffmpeg tool.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/r128_scan.h"
#include "enhance/level_speech.h"
#include "media/spill.h"

namespace {

// All signals here are mono at this rate. The raw files carry no header, so the ffmpeg commands
// spell out 48000 themselves and have to change together with this constant.
constexpr int kRate = 48000;

// A 64-bit linear congruential generator that wraps modulo 2^64. The same seed gives the same
// sequence, so turn lengths, gaps and noise repeat from run to run.
struct Lcg {
  uint64_t s;
  double next() { // 0..1
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits over 2^53 fit a double exactly, so the result can be 0 but stays below 1.
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// Reads headerless 16-bit samples in the machine's byte order into floats from -1 to just under 1.
// A file that cannot be opened gives an empty vector.
std::vector<float> read_raw(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> out;
  int16_t buf[4096];
  while (in) {
    in.read(reinterpret_cast<char *>(buf), sizeof buf);
    // The last read usually comes up short and ends the loop, so the count comes from gcount and
    // not from the buffer size.
    const std::streamsize n = in.gcount() / 2;
    for (std::streamsize i = 0; i < n; ++i)
      out.push_back(buf[i] / 32768.0f);
  }
  return out;
}

void write_raw(const std::string &path, const std::vector<float> &x) {
  std::ofstream out(path, std::ios::binary);
  for (float v : x) {
    // Full scale needs the clamp: 1.0 becomes 32768, one more than int16_t holds, and is written
    // as 32767.
    const int16_t s = static_cast<int16_t>(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
    out.write(reinterpret_cast<const char *>(&s), 2);
  }
}

// Integrated loudness of the samples from a up to but not including b. Each call uses a fresh
// scan, so neighbouring turns have no influence on the figure.
double loudness(const std::vector<float> &x, std::size_t a, std::size_t b) {
  bv::R128Scan scan(kRate, 1, false);
  scan.push(x.data() + a, static_cast<int64_t>(b - a));
  return scan.integrated();
}

void scale_to(std::vector<float> *x, double lufs) {
  // First brought under full scale, as the 16-bit files the ffmpeg
  // levelers read need it.
  float peak = 1e-9f;
  // The tiny starting peak keeps the division below finite when the signal is all zeros.
  for (float v : *x)
    peak = std::max(peak, std::fabs(v));
  for (float &v : *x)
    v *= 0.5f / peak;
  const double now = loudness(*x, 0, x->size());
  // The loudness difference in dB becomes an amplitude factor: from -14 to -20 LUFS is 10^(-6/20),
  // about 0.5.
  const float g = static_cast<float>(std::pow(10, (lufs - now) / 20));
  for (float &v : *x)
    v *= g;
}

// One espeak-ng sentence at 48 kHz.
std::vector<float> speak(const std::string &voice, const std::string &text,
                         const std::string &dir) {
  // Every call overwrites the same two files, so calls must follow one another. The text stands in
  // double quotes in the shell command: an apostrophe is fine, but a double quote, dollar sign or
  // backtick would change the command.
  const std::string wav = dir + "/say.wav", raw = dir + "/say.raw";
  const std::string cmd = "espeak-ng -v " + voice + " -s 165 -w " + wav + " \"" + text +
                          "\" && ffmpeg -nostdin -loglevel error -y -i " + wav +
                          " -ar 48000 -ac 1 -f s16le " + raw;
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "espeak-ng or ffmpeg failed\n");
    std::exit(1);
  }
  return read_raw(raw);
}

// main picks from this list with a literal modulus of 12, which has to match the number of
// sentences.
const char *const kSentences[] = {
    "Welcome back to the show, today we talk about recording at home.",
    "The first thing to get right is the room, not the microphone.",
    "Soft furnishings take the edge off the reflections from bare walls.",
    "Keep the microphone a hand's width from your mouth and slightly off axis.",
    "That way the plosives pass by and the level stays steady.",
    "Most of the noise in a home studio comes from the computer itself.",
    "A long cable lets you put it in the next room, which helps a lot.",
    "Record a few seconds of silence first, so the noise can be measured.",
    "Then speak as you would to a friend across the table.",
    "If you lose your place, pause, and start the sentence again.",
    "Editing a clean pause is much easier than editing a stumble.",
    "When both of us talk at once, the listener hears neither of us.",
};

// Turn t covers the samples from turn_at[t] up to turn_at[t + 1], so turn_at has one entry more
// than voice. clean, mix and pause all have the same length.
struct Material {
  std::vector<float> clean;    // the voices alone
  std::vector<float> mix;      // with the bed
  std::vector<size_t> turn_at; // start of each turn (and the end)
  std::vector<int> voice;      // of each turn
  std::vector<char> pause;     // per sample: no voice within 0.2 s
};

// Sums three one-pole low-passes of the same white noise, with slow, medium and fast decay, plus a
// little of the white noise itself; together they approximate a pink slope. The level is
// arbitrary, and make sets it afterwards.
std::vector<float> pink(std::size_t n, uint64_t seed) {
  Lcg r{seed};
  std::vector<float> out(n);
  double b0 = 0, b1 = 0, b2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = r.next() * 2 - 1;
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    out[i] = static_cast<float>(b0 + b1 + b2 + w * 0.1848);
  }
  return out;
}

// Chords changing every two seconds and a kick on every beat.
std::vector<float> music(std::size_t n) {
  const double chords[4][3] = {
      {220, 277.2, 329.6}, {196, 246.9, 293.7}, {174.6, 220, 261.6}, {196, 246.9, 311.1}};
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // Each chord lasts two seconds and the cycle eight: at t = 5 s the index is 2, the third
    // chord.
    const double *c = chords[static_cast<int>(t / 2) % 4];
    double v = 0;
    for (int k = 0; k < 3; ++k)
      v += std::sin(2 * M_PI * c[k] * t) + 0.3 * std::sin(4 * M_PI * c[k] * t);
    // Time since the last beat, 0.5 s apart. The 60 Hz burst restarts at phase zero and has
    // decayed to almost nothing before the next one, so the restarts don't click.
    const double beat = std::fmod(t, 0.5);
    v += 3 * std::exp(-beat * 25) * std::sin(2 * M_PI * 60 * beat);
    out[i] = static_cast<float>(v);
  }
  return out;
}

enum class Bed { Noise, Music };

// Lays whole sentences into one track per voice, turn by turn, sets the level of each track, then
// adds the bed and marks the pauses. The voices stay on separate tracks until they are scaled,
// because each needs a gain of its own.
Material make(int voices, Bed bed, const std::string &dir,
              std::vector<std::vector<float>> sentences[2]) {
  Material m;
  std::vector<float> track[2];
  Lcg r{static_cast<uint64_t>(voices * 17 + static_cast<int>(bed))};
  const double total_s = 110;
  std::size_t at = 0;
  int v = 0;
  std::size_t next_sentence[2] = {0, 0};
  // Only the start of a turn is tested against the total, so the last turn runs to its full length
  // and the material ends between 110 and 125 s.
  while (at < static_cast<std::size_t>(total_s * kRate)) {
    const std::size_t len = static_cast<std::size_t>((8 + 7 * r.next()) * kRate);
    m.turn_at.push_back(at);
    m.voice.push_back(v);
    // Both tracks grow with every turn, so they stay equally long and the voice that isn't
    // speaking is silent there.
    for (auto &t : track)
      t.resize(at + len, 0.0f);
    std::size_t pos = at + static_cast<std::size_t>(0.3 * kRate);
    for (;;) {
      const std::vector<float> &s = sentences[v][next_sentence[v] % sentences[v].size()];
      // Sentences are not cut. One that doesn't fit ends the turn without advancing the counter,
      // so this voice starts its next turn with it.
      if (pos + s.size() > at + len)
        break;
      std::copy(s.begin(), s.end(), track[v].begin() + static_cast<long>(pos));
      ++next_sentence[v];
      pos += s.size() + static_cast<std::size_t>((0.4 + 0.5 * r.next()) * kRate);
    }
    at += len;
    if (voices == 2)
      v = 1 - v;
  }
  // The closing entry gives the last turn its end.
  m.turn_at.push_back(at);
  scale_to(&track[0], -20);
  // With one voice the second track is all zeros and is left unscaled.
  if (voices == 2)
    scale_to(&track[1], -32);
  m.clean.assign(at, 0.0f);
  for (std::size_t i = 0; i < at; ++i)
    m.clean[i] = track[0][i] + (voices == 2 ? track[1][i] : 0.0f);
  std::vector<float> b = bed == Bed::Noise ? pink(at, 99) : music(at);
  // The bed is set against the loud voice at -20 LUFS: -50 is 30 dB below it, -38 is 18 dB below.
  scale_to(&b, bed == Bed::Noise ? -50 : -38);
  m.mix.resize(at);
  for (std::size_t i = 0; i < at; ++i)
    m.mix[i] = m.clean[i] + b[i];
  // Pauses: no voice sample above -60 dBFS within 0.2 s.
  const std::size_t w = kRate / 5;
  std::vector<std::size_t> last_voice(at);
  m.pause.assign(at, 0);
  std::vector<char> loud(at);
  for (std::size_t i = 0; i < at; ++i)
    loud[i] = std::fabs(m.clean[i]) > 0.001f;
  // prefix[i] counts the loud samples before i, so the count in any window is one subtraction
  // instead of a scan of 19200 samples for each position.
  std::vector<std::size_t> prefix(at + 1, 0);
  for (std::size_t i = 0; i < at; ++i)
    prefix[i + 1] = prefix[i] + loud[i];
  for (std::size_t i = 0; i < at; ++i) {
    // The window is cut at both ends of the material. The test before the subtraction matters
    // because an unsigned i - w would wrap: i = 100 gives the window from 0 to 9700.
    const std::size_t a = i > w ? i - w : 0, e = std::min(at, i + w);
    m.pause[i] = prefix[e] - prefix[a] == 0;
  }
  (void)dir;
  return m;
}

struct Figures {
  double spread = 0, range = 0, sisdr = 0, pause_rise = 0;
};

// Projects est onto ref and treats what is left over as error, so the bed and any gain movement
// within the range both count against the result. The reference must hold some voice between a and
// b, as its energy is the divisor.
double sisdr(const std::vector<float> &ref, const std::vector<float> &est, std::size_t a,
             std::size_t b) {
  double rs = 0, rr = 0;
  for (std::size_t i = a; i < b; ++i) {
    rs += static_cast<double>(ref[i]) * est[i];
    rr += static_cast<double>(ref[i]) * ref[i];
  }
  // The best-fitting gain. Doubling est doubles alpha and raises sig and err fourfold each, which
  // leaves the ratio unchanged.
  const double alpha = rs / rr;
  double sig = 0, err = 0;
  for (std::size_t i = a; i < b; ++i) {
    const double s = alpha * ref[i];
    sig += s * s;
    err += (s - est[i]) * (s - est[i]);
  }
  return 10 * std::log10(sig / err);
}

// Plain mean power in dB over the samples marked as pause, without loudness weighting or gating.
// The small constant holds digital silence at -200 dB. Without any pauses the result is 0 for
// every signal, so differences cancel.
double pause_level(const Material &m, const std::vector<float> &x) {
  double e = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (m.pause[i]) {
      e += static_cast<double>(x[i]) * x[i];
      ++n;
    }
  return n ? 10 * std::log10(e / n + 1e-20) : 0;
}

// Expects out to be as long as the material and aligned with it, since turns, pauses and the clean
// voice are all looked up by sample index.
Figures figures(const Material &m, const std::vector<float> &out) {
  Figures f;
  double energy[2] = {0, 0};
  double dur[2] = {0, 0};
  double lo = 1e9, hi = -1e9, sd = 0;
  const std::size_t turns = m.voice.size();
  for (std::size_t t = 0; t < turns; ++t) {
    const std::size_t a = m.turn_at[t], b = m.turn_at[t + 1];
    const double l = loudness(out, a, b);
    lo = std::min(lo, l);
    hi = std::max(hi, l);
    // Turn loudness is averaged as power weighted by length, not in dB: equal turns at -20 and -23
    // LUFS give about -21.2, not -21.5.
    energy[m.voice[t]] += std::pow(10, l / 10) * static_cast<double>(b - a);
    dur[m.voice[t]] += static_cast<double>(b - a);
    sd += sisdr(m.clean, out, a, b);
  }
  f.range = hi - lo;
  f.spread =
      dur[1] > 0 ? 10 * std::log10(energy[0] / dur[0]) - 10 * std::log10(energy[1] / dur[1]) : 0;
  f.sisdr = sd / static_cast<double>(turns);
  const double rise_prog = loudness(out, 0, out.size()) - loudness(m.mix, 0, m.mix.size());
  // If the pauses go up by 10 dB while the programme gets 4 LU louder, the figure is 6. A plain
  // gain gives 0.
  f.pause_rise = pause_level(m, out) - pause_level(m, m.mix) - rise_prog;
  return f;
}

std::vector<float> run_ffmpeg(const std::vector<float> &in, const std::string &filter,
                              const std::string &dir) {
  write_raw(dir + "/in.raw", in);
  // The closing aresample brings the result back to 48 kHz for filters that change the rate, as
  // loudnorm does in dynamic mode.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f s16le -ar 48000 -ac 1 -i " + dir +
                          "/in.raw -af '" + filter + ",aresample=48000' -f s16le -ac 1 " + dir +
                          "/out.raw";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  std::vector<float> out = read_raw(dir + "/out.raw");
  // A filter may return a few samples more or fewer; cutting or zero-padding the end keeps the
  // length that figures relies on.
  out.resize(in.size(), 0.0f);
  return out;
}

// Levels through a spill file, which is changed in place: the same file is read back for the
// result. The samples stay floats, without the 16-bit round trip of the ffmpeg runs.
std::vector<float> run_ours(const std::vector<float> &in, int strength, bv::LevelReport *rep) {
  bv::Result<bv::SpillFile> spill = bv::SpillFile::create("", 1);
  if (!spill.ok())
    std::exit(1);
  if (!spill->append(in.data(), static_cast<int64_t>(in.size())).ok())
    std::exit(1);
  bv::Status st = bv::level_speech_spill(&*spill, kRate, 1, strength, nullptr, nullptr, rep);
  if (!st.ok()) {
    std::fprintf(stderr, "level_speech: %s\n", st.message().c_str());
    std::exit(1);
  }
  std::vector<float> out(in.size());
  (void)spill->read(0, out.data(), static_cast<int64_t>(out.size()));
  return out;
}

} // namespace

int main() {
  char tmpl[] = "/tmp/bvlevel.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::vector<std::vector<float>> sentences[2];
  const char *voices[2] = {"en-us+m3", "en+f4"};
  // Speech is made once and shared by all sets. The second voice starts five sentences further on
  // and wraps around (k = 7 gives sentence 0), so the voices don't open with the same words.
  for (int v = 0; v < 2; ++v)
    for (std::size_t k = 0; k < sizeof kSentences / sizeof *kSentences; ++k)
      sentences[v].push_back(speak(voices[v], kSentences[(k + 5 * v) % 12], dir));

  struct Set {
    const char *name;
    int voices;
    Bed bed;
  };
  const Set sets[] = {{"two voices 12 LU apart, noise bed", 2, Bed::Noise},
                      {"one voice, noise bed", 1, Bed::Noise},
                      {"two voices 12 LU apart, music bed", 2, Bed::Music}};
  for (const Set &set : sets) {
    Material m = make(set.voices, set.bed, dir, sentences);
    std::printf("\n%s (%.0f s, %zu turns)\n\n", set.name, m.mix.size() / double(kRate),
                m.voice.size());
    std::printf("| processing | spread LU | range of turns LU | SI-SDR dB | vs plain gain dB | "
                "pause noise rise dB |\n|---|---|---|---|---|---|\n");
    // The unprocessed mix is the reference for the "vs plain gain" column, so the input row shows
    // a change of zero there.
    const Figures base = figures(m, m.mix);
    auto row = [&](const std::string &name, const std::vector<float> &out) {
      const Figures f = figures(m, out);
      std::printf("| %s | %.2f | %.2f | %.2f | %+.2f | %+.2f |\n", name.c_str(), f.spread, f.range,
                  f.sisdr, f.sisdr - base.sisdr, f.pause_rise);
    };
    row("input (a plain gain)", m.mix);
    for (int s : {10, 7, 4}) {
      bv::LevelReport rep;
      row("level_speech " + std::to_string(s), run_ours(m.mix, s, &rep));
      if (std::getenv("BV_LEVEL_DEBUG"))
        std::printf("  (speech %.1f LUFS, gains %.1f..%.1f dB, levels spread %.1f LU)\n",
                    rep.speech_lufs, rep.gain_min_db, rep.gain_max_db, rep.spread_before);
    }
    row("`dynaudnorm`", run_ffmpeg(m.mix, "dynaudnorm", dir));
    row("`speechnorm`", run_ffmpeg(m.mix, "speechnorm", dir));
    row("`speechnorm=e=25:r=0.0001:l=1`", run_ffmpeg(m.mix, "speechnorm=e=25:r=0.0001:l=1", dir));
    row("`loudnorm` (dynamic, defaults)", run_ffmpeg(m.mix, "loudnorm", dir));
    row("`loudnorm=I=-16:TP=-1.5:LRA=11` (dynamic)",
        run_ffmpeg(m.mix, "loudnorm=I=-16:TP=-1.5:LRA=11", dir));
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
