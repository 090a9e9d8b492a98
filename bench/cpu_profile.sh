#!/usr/bin/env bash
# Where the CPU goes, by library: perf samples the CPU of one call of
# bench_cpu_stages (--only RUN, its child and all its threads) and the
# shares are summed per shared object, which tells FFmpeg's filters
# (libavfilter: loudnorm, ebur128, the chain's filters), its resampler
# (libswresample: loudnorm's 192 kHz, the denoiser's 48 kHz and back), its
# codecs (libavcodec: the AAC encoder, and the output meter's decoder),
# RNNoise and the library's own code apart. Installs perf from the
# distribution when it is missing; prints nothing but a note when perf
# cannot sample.
#   bench/cpu_profile.sh [BUILD_DIR] [RUN...]  (default build/bench-rel;
#                                               runs: probe defaults-1
#                                               defaults-4 full-1 full-4)
# BV_BENCH_DIR and BV_BENCH_SECONDS are bench_cpu_stages's.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench-rel}
shift || true
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(probe defaults-1 defaults-4 full-1 full-4)
prog=$build/bench/bench_cpu_stages
[ -x "$prog" ] || {
  echo "no $prog: build it first (bench/run_all.sh does)" >&2
  exit 1
}

if ! command -v perf >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  $sudo apt-get install -y --no-install-recommends linux-perf >/dev/null 2>&1 || true
fi
data=$(mktemp /tmp/bvbench_perf.XXXXXX)
trap 'rm -f "$data" "$data.old"' EXIT
if ! command -v perf >/dev/null 2>&1 || ! perf record -q -o "$data" -- true >/dev/null 2>&1; then
  echo "perf is not available or may not sample here: no profile"
  exit 0
fi

# Shares of the samples per group of shared objects, in percent.
groups='
  !/^#/ && NF >= 2 {
    sub("%", "", $1)
    if ($2 ~ /libavfilter/) g = "FFmpeg filters (libavfilter)"
    else if ($2 ~ /libswresample/) g = "FFmpeg resampler (libswresample)"
    else if ($2 ~ /libavcodec/) g = "FFmpeg codecs (libavcodec)"
    else if ($2 ~ /libavformat/) g = "FFmpeg formats (libavformat)"
    else if ($2 ~ /libavutil/) g = "FFmpeg utilities (libavutil)"
    else if ($2 ~ /librnnoise/) g = "RNNoise"
    else if ($2 ~ /libbrevane/) g = "brevane"
    else if ($2 ~ /kernel/) g = "kernel"
    else if ($2 ~ /libc\.so|libm\.so|libstdc|ld-linux/) g = "C and C++ runtime"
    else g = "other"
    s[g] += $1
  }
  END { for (k in s) printf "%s\t%.1f\n", k, s[k] }
'
printf '| run |'
for run in "${runs[@]}"; do printf ' %s |' "$run"; done
printf '\n|---|'
for run in "${runs[@]}"; do printf -- '---|'; done
printf '\n'
tables=()
for run in "${runs[@]}"; do
  perf record -q -F 499 -o "$data" -- "$prog" --only "$run" >/dev/null 2>&1
  tables+=("$(perf report -i "$data" --sort dso --stdio 2>/dev/null |
    awk "$groups")")
done
names=("FFmpeg filters (libavfilter)" "FFmpeg resampler (libswresample)" "FFmpeg codecs (libavcodec)"
  "RNNoise" "brevane" "FFmpeg formats (libavformat)" "FFmpeg utilities (libavutil)"
  "C and C++ runtime" "kernel" "other")
for name in "${names[@]}"; do
  printf '| %s |' "$name"
  for t in "${tables[@]}"; do
    v=$(printf '%s\n' "$t" | awk -F'\t' -v n="$name" '$1 == n { print $2 }')
    printf ' %s %% |' "${v:-0.0}"
  done
  printf '\n'
done
