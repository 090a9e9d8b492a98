#include "analysis/probe.h"

#include <cstdint>
#include <cstring>

#include <yyjson.h>

#include "analysis/measure.h"
#include "api/error.h"
#include "api/result.h"
#include "enhance/rn_state.h"
#include "media/decoder.h"
#include "media/pcm.h"

namespace bv {

namespace {

// A figure the measurement did not find (or found as minus infinity or not
// a number) is reported as -70.
double or_floor(double v) { return v > -900 ? v : -70; }

struct DocDeleter {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};

} // namespace

int probe_file(const char *in_path, const char **out_json) {
  Decoder d;
  if (decode_open(&d, in_path) != 0)
    return -1;
  int16_t *raw = nullptr;
  int64_t frames = 0;
  if (decode_all(&d, &raw, &frames) != 0) {
    decode_release(&d);
    return -1;
  }
  SampleBlock samples(raw);

  LoudnessStats stats;
  const int measured = measure_pcm(samples.get(), frames, d.sample_rate, d.channels, &stats);
  samples.reset();

  const double duration = d.duration;
  const int sample_rate = d.sample_rate;
  const int channels = d.channels;
  char codec[sizeof d.codec_name];
  char format[sizeof d.format_name];
  std::memcpy(codec, d.codec_name, sizeof codec);
  std::memcpy(format, d.format_name, sizeof format);
  decode_release(&d);
  release_denoiser();

  if (measured != 0) {
    set_err("loudness measurement failed");
    return -1;
  }

  std::unique_ptr<yyjson_mut_doc, DocDeleter> doc(yyjson_mut_doc_new(nullptr));
  if (doc) {
    if (yyjson_mut_val *root = yyjson_mut_obj(doc.get())) {
      yyjson_mut_doc_set_root(doc.get(), root);
      yyjson_mut_doc *m = doc.get();
      yyjson_mut_obj_add_real(m, root, "duration_s", duration);
      yyjson_mut_obj_add_int(m, root, "sample_rate", sample_rate);
      yyjson_mut_obj_add_int(m, root, "channels", channels);
      yyjson_mut_obj_add_real(m, root, "loudness_lufs", stats.integrated);
      yyjson_mut_obj_add_real(m, root, "true_peak_db", or_floor(stats.true_peak));
      yyjson_mut_obj_add_real(m, root, "noisefloor_db", or_floor(stats.noise_floor));
      yyjson_mut_obj_add_strcpy(m, root, "codec", codec);
      yyjson_mut_obj_add_strcpy(m, root, "format", format);
    }
  }
  return finish_json(doc.get(), out_json);
}

} // namespace bv
