#include "enhance/driver.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <yyjson.h>

#include "analysis/measure.h"
#include "api/entry.h"
#include "api/error.h"
#include "api/result.h"
#include "enhance/applied.h"
#include "enhance/rn_state.h"
#include "enhance/stages.h"
#include "media/decoder.h"
#include "media/pcm.h"
#include "media/writer.h"

namespace bv {

namespace {

struct MutDocDeleter {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};

// What one enhance call holds from the decoding on: the working buffer, the
// input decoder and the denoiser state. Released together on every way out.
struct Holdings {
  Decoder dec;
  PcmBuffer work;
  bool armed = false; // the denoiser state is the call's to release

  void release() {
    work.samples.reset();
    work.frames = 0;
    decode_release(&dec);
    if (armed)
      release_denoiser();
  }
  ~Holdings() { release(); }
};

} // namespace

AfterFigures measure_output(const char *path, const LoudnessStats &mid) {
  AfterFigures after{mid.integrated, mid.true_peak};
  Decoder dec;
  if (decode_open(&dec, path) != 0)
    return after;
  int16_t *raw = nullptr;
  int64_t frames = 0;
  if (decode_all(&dec, &raw, &frames) != 0)
    return after;
  SampleBlock block(raw);
  LoudnessStats st;
  st.integrated = -999;
  st.true_peak = -999;
  measure_pcm(block.get(), frames, dec.sample_rate, dec.channels, &st);
  block.reset();
  decode_release(&dec);
  if (!(st.integrated < -900))
    after = {st.integrated, st.true_peak};
  return after;
}

namespace {

double reported_peak(double tp) { return tp < -900 ? -70.0 : tp; }

} // namespace

int enhance_file(const char *in_path, const char *out_path, const EnhanceOptions &opts,
                 const char **out_json) {
  Holdings h;
  if (decode_open(&h.dec, in_path) != 0)
    return -1;
  {
    int16_t *raw = nullptr;
    if (decode_all(&h.dec, &raw, &h.work.frames) != 0)
      return -1;
    h.work.samples.reset(raw);
  }
  h.armed = true;
  const int rate = h.dec.sample_rate;
  const int channels = h.dec.channels;
  const double duration = h.dec.duration;

  LoudnessStats before;
  if (measure_pcm(h.work.samples.get(), h.work.frames, rate, channels, &before) != 0) {
    h.release();
    set_err("before-measure failed");
    return -1;
  }

  AppliedList applied;
  LoudnessStats mid = before;
  if (opts.denoise >= 1) {
    if (denoise_pcm(&h.work, rate, channels, opts.denoise, &applied) != 0)
      return -1;
    // Only a denoised buffer differs from what the before figures measured.
    if (measure_pcm(h.work.samples.get(), h.work.frames, rate, channels, &mid) != 0) {
      h.release();
      set_err("mid-measure failed");
      return -1;
    }
  }

  LoudnormFirstPass first;
  const bool first_pass = opts.loudnorm != 0;
  if (first_pass) {
    // The first pass measures what the second pass will be given: the block
    // after the chain's level-changing pieces (EQ preset, peak gain).
    char level_pieces[kChainSize];
    build_level_pieces(opts, before.true_peak, mid.true_peak, level_pieces);
    if (loudnorm_measure(h.work, rate, channels, opts.target_lufs, &first, &applied,
                         level_pieces) != 0)
      return -1;
  }

  char chain[kChainSize];
  build_chain(opts, before.true_peak, mid.true_peak, first_pass ? &first : nullptr, chain,
              &applied);

  if (const char *test_chain = std::getenv("BV_TEST_CHAIN"))
    return run_test_chain(test_chain, h.work, rate, channels);

  if (run_chain(chain, &h.work, rate, channels) != 0)
    return -1;
  if (write_output(h.work.samples.get(), h.work.frames, rate, channels, out_path) != 0)
    return -1;
  h.release();

  const AfterFigures after = measure_output(out_path, mid);
  const int64_t size = file_size(out_path);

  std::unique_ptr<yyjson_mut_doc, MutDocDeleter> doc(yyjson_mut_doc_new(nullptr));
  if (doc) {
    yyjson_mut_doc *d = doc.get();
    if (yyjson_mut_val *root = yyjson_mut_obj(d)) {
      yyjson_mut_doc_set_root(d, root);
      yyjson_mut_obj_add_strcpy(d, root, "output", out_path);
      yyjson_mut_obj_add_real(d, root, "before_lufs", before.integrated);
      yyjson_mut_obj_add_real(d, root, "after_lufs", after.integrated);
      yyjson_mut_obj_add_real(d, root, "before_peak", reported_peak(before.true_peak));
      yyjson_mut_obj_add_real(d, root, "after_peak", reported_peak(after.true_peak));
      yyjson_mut_obj_add_real(d, root, "size_mb", static_cast<double>(size) * (1.0 / 1048576.0));
      yyjson_mut_obj_add_real(d, root, "duration_s", duration);
      if (yyjson_mut_val *arr = yyjson_mut_arr(d)) {
        for (int i = 0; i < applied.count; ++i)
          yyjson_mut_arr_add_strcpy(d, arr, applied.labels[i]);
        yyjson_mut_obj_add_val(d, root, "applied", arr);
      }
    }
  }
  return finish_json(doc.get(), out_json);
}

} // namespace bv
