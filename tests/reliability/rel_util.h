// Helpers of the reliability tests: directory listings, generated signals,
// the options of the whole chain.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <set>
#include <string>
#include <vector>

#include "options/options.h"
#include "support/testutil.h"

namespace reltest {

// Every name in a directory, hidden ones included.
inline std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// frames sample frames of a 330 Hz tone at a third of full scale with a
// little noise, the same on every channel but the phase.
inline std::vector<int16_t> tone(int64_t frames, int rate, int channels) {
  std::vector<int16_t> s(static_cast<std::size_t>(frames * channels));
  uint32_t seed = 7;
  for (int64_t i = 0; i < frames; ++i)
    for (int k = 0; k < channels; ++k) {
      seed = seed * 1664525u + 1013904223u;
      const double v = 11000.0 * std::sin(2.0 * M_PI * 330.0 * i / rate + k) +
                       static_cast<double>(seed >> 22) - 512.0;
      s[static_cast<std::size_t>(i * channels + k)] = static_cast<int16_t>(v);
    }
  return s;
}

inline std::string tone_wav(const std::string &path, int64_t frames, int rate, int channels) {
  bvtest::write_wav_s16(path, rate, channels, tone(frames, rate, channels));
  return path;
}

// Every correction on.
inline bv::EnhanceOptions every_option() {
  bv::EnhanceOptions o;
  o.denoise = 7;
  o.repair_clicks = 1;
  o.normalize_peak = 1;
  std::snprintf(o.eq, sizeof o.eq, "%s", "voice");
  return o;
}
inline const char *kEveryOptionJson = "{\"denoise\":7,\"repair_clicks\":true,"
                                      "\"normalize_peak\":true,\"eq\":\"voice\"}";

inline const char *const kOutputExtensions[] = {"wav", "m4a", "mp4", "mp3", "ogg", "opus", "flac"};

} // namespace reltest
