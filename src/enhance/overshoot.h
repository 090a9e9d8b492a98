// Foreseeing a lossy encoder's overshoot: the true peak a whole encode
// would have, measured on an encode of its loudest stretches only.
#pragma once

#include "base/error.h"
#include "base/progress_tracker.h"
#include "media/spill.h"
#include "media/writer.h"

namespace bv {

// The true peak (dBTP) that encoding `audio` into out_path's format (with
// `extras`' codec choices) gives its loudest stretches: every block of
// 1024 sample frames whose sample peak comes within 1.5 dB of level_db,
// with two blocks either side, faded in and out over them. The stretches
// are encoded one after another with silence between them, under a
// temporary name beside out_path that is removed again, then decoded and
// measured; the tracker, when given, is asked only whether to stop. A
// codec's overshoot is local to what it codes, so these stretches carry
// the whole encode's highest decoded peak, at a small part of its cost.
// -999 when no block comes that near, or when the encoded stretches give
// no figure. Fails on a cancel, or when the stretches cannot be read or
// written (the output beside them would fail the same way).
Result<double> excerpt_true_peak(const SpillFile &audio, int rate, const char *out_path,
                                 const WriteExtras &extras, double level_db, int threads,
                                 const ProgressTracker *progress);

} // namespace bv
