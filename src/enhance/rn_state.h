// The one process-wide RNNoise state, created by the denoise stage and
// released before the call that created it returns.
#pragma once

struct DenoiseState;

namespace bv {

extern DenoiseState *g_rn;

// Destroys the state if one exists and clears the handle.
void release_denoiser();

} // namespace bv
