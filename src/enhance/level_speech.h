// The speech leveler: a stage of our own that brings the speech loudness
// of the parts of a recording (two voices at different levels, a speaker
// who drifts away from the microphone) towards one level, before the
// loudness stage sets the programme's target and ceiling.
//
// Why our own stage and not FFmpeg's filters: dynaudnorm and speechnorm
// decide their gain from the peaks of a short frame, causally, so a voice's
// gain depends on syllables and the gain rises in every pause (the noise
// with it); loudnorm's dynamic mode follows a 3 s window aimed at one
// target and leaves the voices apart (see bench/RESULTS.md). The stage
// instead looks at the whole recording first, as the loudness meters do:
//
//  1. The K-weighted loudness of 400 ms blocks every 100 ms (BS.1770, the
//     momentary loudness) and each 100 ms step's sample peak.
//  2. The speech blocks: 6 LU or more above the noise floor (the 3rd
//     percentile of the blocks' loudness), within 25 LU of the loud speech
//     (the 95th percentile), and within 10 LU of the loudest fifth of the
//     blocks within 2.5 s. The last makes a bed that never pauses (music)
//     count where a voice is little above it, so the voice over it is
//     leveled too; the first two keep a long pause's noise out.
//  3. The speech level at each step: the median loudness of the speech
//     blocks within 2.5 s either side. A median keeps a change of speaker
//     sharp where a mean would smear it over the window, and ignores the
//     odd loud or soft syllable; the gain it gives moves over seconds.
//  4. The speech gain: (speech loudness of the whole recording - speech
//     level) * strength / 10, at most 1.5 * strength dB either way, the
//     levels first flattened by a second median (3 s either side) and the
//     gain smoothed (1 s triangle, both directions, so no lag).
//  5. The gain is held constant over each phrase (a run of steps with a
//     speech block within 0.3 s) at the phrase's median speech gain, so it
//     never moves under a word; a pause takes the lower of its neighbours'
//     gains and at most 0 dB, so the noise between the phrases of a quiet
//     voice is not raised with it. The changes are 0.5 s ramps inside the
//     pauses. The gain is kept where it would drive a sample within 0.3 dB
//     of full scale, and applied sample by sample, interpolated between
//     the steps.
//
// Both passes read the spill file block by block; memory grows only by a
// few numbers per 100 ms step.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/progress_tracker.h"
#include "enhance/applied.h"
#include "media/spill.h"

namespace bv {

// What the leveler did, for the report.
struct LevelReport {
  bool applied = false;     // false: nothing to level (no speech found)
  double speech_lufs = -70; // the speech loudness it levels towards
  double gain_min_db = 0;   // the lowest gain it applied
  double gain_max_db = 0;   // the highest
  double spread_before = 0; // LU between the loudest and quietest 10% of speech levels
};

// The entry point: levels the working audio in place.
//   work:        the call's spill file (16-bit interleaved), overwritten
//   sample_rate, channels: of the working audio
//   strength:    the options' level_speech, 1..10 (0 does nothing)
//   applied:     gets "level_speech" when the audio was changed
//   progress:    told of 2 * work->frames() sample frames (two passes) in
//                the stage the caller has begun; may be null
//   report:      filled with the figures above; may be null
// Fails on a read or write error of the spill file or "cancelled"; on a
// failure the spill may be partly leveled (the call ends anyway).
Status level_speech_spill(SpillFile *work, int sample_rate, int channels, int strength,
                          AppliedList *applied, ProgressTracker *progress = nullptr,
                          LevelReport *report = nullptr);

} // namespace bv
