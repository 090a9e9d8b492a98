// Mains hum detection: a 50 or 60 Hz fundamental (within 1 Hz of it) and
// its harmonics, found in the spectrum of the recording's pauses.
//
// How: the quiet 100 ms steps (within 6 LU of the noise floor and 20 LU or
// more under the loud parts) are the pauses; when they add up to less than
// 8 s (music, or a recording without pauses) the whole recording is used.
// The pauses (faded in and out, the rest zero, so the hum's phase runs
// on) of the channels' mix over the first kHumMaxSeconds of the recording
// are low-passed and decimated to about 4 kHz; Hann-windowed FFTs of 2^17
// points (about 0.03 Hz a bin), their powers averaged, give the spectrum. A
// harmonic is present when the peak near k * f stands 10 dB or more above
// the median of the spectrum 1.5 to 6 Hz either side of it. The
// fundamental is the f within 1 Hz of 50 or 60 whose harmonics stand out
// most; a Goertzel search over its harmonics refines it to half a
// millihertz (narrow notches need that). Hum is found when a harmonic
// stands 15 dB out and either two or more are present or the fundamental
// stands 20 dB out; a lone tonal line (a note of a song) is not hum, and
// neither is a line that does not last (at the strongest harmonic, every
// 4 s stretch of pause must hold within 10 dB of the typical stretch's
// power). The first ten harmonics and every higher one that stands 8 dB
// out are notched (a weak harmonic hides under the quietest speech the
// pauses let in).
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "media/spill.h"

namespace bv {

inline constexpr double kHumMaxSeconds = 120;

struct HumFinding {
  bool found = false;
  double hum_hz = 0;            // the fundamental
  int harmonics = 0;            // how many harmonics (the fundamental included) stand out
  std::vector<double> notch_hz; // the frequencies to notch, ascending
};

// mains: 0 looks at both 50 and 60 Hz; 50 or 60 looks only there, and when
// nothing stands out still returns the nominal fundamental and its first
// three harmonics to notch (found false), as the caller asked for them.
// told_continue, when given, is asked after every block read; false stops
// with "cancelled".
Result<HumFinding> find_hum(const SpillFile &audio, int sample_rate, int mains,
                            bool (*told_continue)(void *) = nullptr, void *ctx = nullptr);

} // namespace bv
