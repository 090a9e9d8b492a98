// What one enhance call reports: the layer's result and the core's report
// are this one struct; its JSON writer is in the core (report_json).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bv {

struct EnhanceReport {
  std::string output; // the output path, as given
  double before_lufs = 0;
  double after_lufs = 0;
  double before_peak = 0; // -70 when not measured
  double after_peak = 0;  // -70 when not measured
  double size_mb = 0;     // the written file's size in MiB
  double duration_s = 0;
  std::vector<std::string> applied;
  // Set when a test chain (BV_TEST_CHAIN) ran instead of the chain: 1 when
  // its description failed, else 0. No file was written and the other
  // fields are empty.
  std::optional<int> test_chain_status;
  // Set when the options asked for one loudness pass ("loudness_passes": 1):
  // the passes the normalization took (1: its figures came from the call's
  // own measurement). Written after the other members.
  std::optional<int> loudness_passes;
  // How the second loudness pass levelled the audio ("linear", "dynamic",
  // "gain" or "skipped"; "loudnorm_mode"), why when it was not linear
  // ("loudnorm_note", written only when not empty), and the loudness range
  // of the input and of the written file in LU ("lra_before", "lra_after").
  std::string loudnorm_mode;
  std::string loudnorm_note;
  double lra_before = 0;
  double lra_after = 0;
  // Set when the input was already within skip_within_lu of the target and
  // was copied or only re-encoded ("skipped_reason").
  std::optional<std::string> skipped_reason;
  // Set when the output's encoder could not take the input's rate: the
  // rate it was written at ("output_sample_rate").
  std::optional<int> output_sample_rate;
  // True when the input's tail could not be decoded and the part before it
  // was processed; duration_s is that part's length ("input_damaged", only
  // written when true).
  bool input_damaged = false;
  // Packets lost in the middle and replaced by silence ("packets_lost",
  // after "input_damaged", only when above 0).
  int64_t packets_lost = 0;
  // The other hard links of the destination that was replaced: they still
  // name the previous content ("links_broken", only when above 0).
  int links_broken = 0;
  // Set when the written file had to be encoded again to hold the
  // true-peak ceiling (or a dynamic pass's target): the encodes it took in
  // all ("ceiling_passes", only written when more than 1).
  std::optional<int> ceiling_passes;
  // Samples the conversion to the output's integer samples clipped, beyond
  // full scale ("clipped_samples", only written when not 0).
  int64_t clipped_samples = 0;
  // Hum removal ("dehum" asked for): the mains fundamental notched, in Hz
  // ("hum_hz", null when none was found) and how many of its harmonics
  // ("hum_harmonics").
  bool dehum_asked = false;
  std::optional<double> hum_hz;
  int hum_harmonics = 0;
  // Silence trimming ("trim_silence" asked for): the seconds removed in all
  // ("trimmed_s"), at the start and at the end ("trim_start_s",
  // "trim_end_s").
  std::optional<double> trimmed_s;
  double trim_start_s = 0;
  double trim_end_s = 0;
  // What the options document held that was ignored ("warnings", written
  // last and only when not empty).
  std::vector<std::string> warnings;
};

} // namespace bv
