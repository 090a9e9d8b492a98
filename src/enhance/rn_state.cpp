/*
 * Holds the shared RNNoise handle and frees it on request.
 */
#include "enhance/rn_state.h"

#include <rnnoise.h>

namespace bv {

DenoiseState *g_rn = nullptr;

void release_denoiser() {
  if (g_rn) {
    rnnoise_destroy(g_rn);
    // Null makes a repeated release do nothing.
    g_rn = nullptr;
  }
}

} // namespace bv
