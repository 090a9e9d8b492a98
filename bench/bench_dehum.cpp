// Hum removal on made material: speech (espeak-ng sentences with pauses)
// with 50 or 60 Hz hum and harmonics added, and ten hum-free files of
// speech and music. Figures: the hum found, how far the hum in the pauses
// went down (the notches run over the hum alone: they are linear), the
// SI-SDR of the speech against the clean speech before and after, and
// whether anything was found in the hum-free files (false detections).
// Needs espeak-ng and the ffmpeg tool.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "enhance/dehum.h"
#include "media/spill.h"
#include "options/options.h"

namespace {

constexpr int kRate = 48000;

std::vector<double> read_raw(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<double> out;
  int16_t buf[4096];
  while (in) {
    in.read(reinterpret_cast<char *>(buf), sizeof buf);
    for (std::streamsize i = 0; i < in.gcount() / 2; ++i)
      out.push_back(buf[i]);
  }
  return out;
}

// Material in 16-bit units as the library takes it: floats of full scale
// 1.0, on the 16-bit grid, as a 16-bit file would give them.
std::vector<float> s16(const std::vector<double> &x) {
  std::vector<float> o(x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    o[i] = static_cast<float>(std::clamp(std::lround(x[i]), -32768L, 32767L)) / 32768.0f;
  return o;
}

std::vector<double> speech(const std::string &voice, const std::string &dir) {
  const char *text = "Welcome back to the show. Today we talk about recording at home. "
                     "The first thing to get right is the room. Soft furnishings help. "
                     "Keep the microphone a hand's width from your mouth. "
                     "Most of the noise comes from the computer. Record some silence first.";
  const std::string cmd = "espeak-ng -v " + voice + " -g 25 -w " + dir + "/s.wav \"" + text +
                          "\" && ffmpeg -nostdin -loglevel error -y -i " + dir +
                          "/s.wav -ar 48000 -ac 1 -af volume=-4dB -f s16le " + dir + "/s.raw";
  if (std::system(cmd.c_str()) != 0)
    std::exit(1);
  return read_raw(dir + "/s.raw");
}

std::vector<double> hum(std::size_t n, double f, double db, int harmonics) {
  std::vector<double> h(n, 0.0);
  for (int k = 1; k <= harmonics; ++k) {
    const double a = std::pow(10, (db - 2.5 * (k - 1)) / 20) * 32768;
    for (std::size_t i = 0; i < n; ++i)
      h[i] += a * std::sin(2 * std::numbers::pi * f * k * static_cast<double>(i) / kRate + 0.7 * k);
  }
  return h;
}

bv::DehumReport run(std::vector<float> *x, int mode) {
  bv::Result<bv::SpillFile> f = bv::SpillFile::create("", 1);
  if (!f.ok() || !f->append(x->data(), static_cast<int64_t>(x->size())).ok())
    std::exit(1);
  bv::DehumReport rep;
  if (!bv::dehum_spill(&*f, kRate, mode, nullptr, nullptr, &rep).ok())
    std::exit(1);
  (void)f->read(0, x->data(), static_cast<int64_t>(x->size()));
  return rep;
}

// Scale-invariant: est may be at any scale.
double sisdr(const std::vector<double> &ref, const std::vector<float> &est) {
  double rs = 0, rr = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    rs += ref[i] * est[i];
    rr += ref[i] * ref[i];
  }
  const double a = rs / rr;
  double sig = 0, err = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    sig += a * ref[i] * a * ref[i];
    err += (a * ref[i] - est[i]) * (a * ref[i] - est[i]);
  }
  return 10 * std::log10(sig / err);
}

// Energy (dB) where the clean speech is silent for 0.2 s either side.
double in_pauses(const std::vector<double> &x, const std::vector<double> &clean) {
  const std::size_t w = kRate / 5;
  std::vector<std::size_t> prefix(clean.size() + 1, 0);
  for (std::size_t i = 0; i < clean.size(); ++i)
    prefix[i + 1] = prefix[i] + (std::fabs(clean[i]) > 30);
  double e = 0;
  std::size_t n = 0;
  for (std::size_t i = kRate; i < clean.size(); ++i) {
    const std::size_t a = i - w, b = std::min(clean.size(), i + w);
    if (prefix[b] - prefix[a] == 0) {
      e += x[i] * x[i];
      ++n;
    }
  }
  return 10 * std::log10(e / static_cast<double>(n) + 1e-12);
}

} // namespace

int main() {
  char tmpl[] = "/tmp/bvdehum.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::printf("| material | found | hum in pauses, before -> after dB | down dB | SI-SDR "
              "before -> after dB |\n|---|---|---|---|---|\n");
  struct Hum {
    const char *voice;
    double f, db;
    int harmonics;
    int mode;
  };
  for (const Hum &h :
       {Hum{"en-us+m3", 50.0, -42, 8, bv::kDehumAuto}, Hum{"en+f4", 60.0, -45, 6, bv::kDehumAuto},
        Hum{"en-us+m1", 50.4, -50, 10, bv::kDehumAuto}, Hum{"en+f2", 59.3, -40, 5, 60}}) {
    const std::vector<double> clean = speech(h.voice, dir);
    const std::vector<double> hh = hum(clean.size(), h.f, h.db, h.harmonics);
    std::vector<double> mix(clean.size());
    for (std::size_t i = 0; i < mix.size(); ++i)
      mix[i] = clean[i] + hh[i];
    std::vector<float> out = s16(mix);
    const double sdr_before = sisdr(clean, out);
    const bv::DehumReport rep = run(&out, h.mode);
    // The notches over the hum alone.
    std::vector<float> hum_s16 = s16(hh);
    bv::NotchState state;
    bv::apply_notches(bv::notch_filters(rep.finding, kRate), 1, hum_s16.data(),
                      static_cast<int64_t>(hum_s16.size()), &state);
    std::vector<double> left(hum_s16.size());
    for (std::size_t i = 0; i < left.size(); ++i)
      left[i] = hum_s16[i] * 32768.0; // back to the 16-bit units of hh
    const double before = in_pauses(hh, clean), after = in_pauses(left, clean);
    char found[64];
    std::snprintf(found, sizeof found, "%.3f Hz, %d harmonics", rep.hum_hz, rep.harmonics);
    std::printf("| %s, %.1f Hz hum at %.0f dBFS%s | %s | %.1f -> %.1f | %.1f | %.2f -> %.2f |\n",
                h.voice, h.f, h.db, h.mode == 60 ? " (asked for 60)" : "",
                rep.found ? found : "none", before, after, before - after, sdr_before,
                sisdr(clean, out));
  }

  // Hum-free files: speech, and music (chords, bass lines, drums).
  std::printf("\n| hum-free file | auto found | auto output | SI-SDR of the output with 50 Hz "
              "asked for, against the input "
              "dB |\n|---|---|---|---|\n");
  int false_found = 0;
  const char *voices[] = {"en-us+m3", "en+f4", "en-us+m1", "en+f2", "de+m2"};
  for (int k = 0; k < 10; ++k) {
    std::vector<double> x;
    std::string name;
    if (k < 5) {
      x = speech(voices[k], dir);
      name = std::string("speech, ") + voices[k];
    } else {
      // Bass notes from G1 (49 Hz) up, chords, a kick and a hi-hat.
      const double roots[] = {49.0, 58.27, 61.74, 65.41, 98.0};
      const std::size_t n = 40 * kRate;
      x.resize(n);
      uint64_t s = static_cast<uint64_t>(k);
      for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double r = roots[(static_cast<int>(t / 2) + k) % 5];
        double v = 0;
        for (int h = 1; h <= 6; ++h)
          v += std::sin(2 * std::numbers::pi * r * h * t) / h;
        for (double ratio : {1.26, 1.5, 2.0})
          v += 0.4 * std::sin(2 * std::numbers::pi * r * 4 * ratio * t);
        const double beat = std::fmod(t, 60.0 / (90 + 10 * k));
        v += 2.5 * std::exp(-beat * 30) * std::sin(2 * std::numbers::pi * 55 * beat);
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        v += 0.6 * std::exp(-std::fmod(t + 0.25, 0.5) * 80) *
             (static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5);
        x[i] = v * 2500;
      }
      name = "music " + std::to_string(k - 4) + " (chords, bass from " +
             std::to_string(static_cast<int>(roots[k % 5])) + " Hz, drums)";
    }
    std::vector<float> out = s16(x);
    const std::vector<float> in = out;
    const bv::DehumReport rep = run(&out, bv::kDehumAuto);
    false_found += rep.found;
    // The cost of the notches where there is no hum: 50 Hz asked for.
    std::vector<float> forced = in;
    run(&forced, 50);
    std::vector<double> ref(in.begin(), in.end());
    std::printf("| %s | %s | %s | %.1f |\n", name.c_str(), rep.found ? "HUM (false)" : "none",
                out == in ? "unchanged" : "changed", sisdr(ref, forced));
  }
  std::printf("\nfalse detections: %d of 10\n", false_found);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
