#!/usr/bin/env bash
# Where the CPU goes, by library: perf samples the CPU of one call of
# bench_cpu_stages (--only RUN, its child and all its threads) and the
# shares are summed per shared object, which tells FFmpeg's filters
# (libavfilter: loudnorm, ebur128, the chain's filters), its resampler
# (libswresample: loudnorm's 192 kHz, the denoiser's 48 kHz and back), its
# codecs (libavcodec: the AAC encoder, and the output meter's decoder),
# RNNoise and the library's own code apart. Then the pieces alone, as the
# ffmpeg tool runs them over the same input, timed by GNU time. Installs
# perf from the distribution when it is missing; prints a note instead of
# the shares when perf cannot sample.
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
trap 'rm -f "$data" "$data.old" "$data.out"' EXIT
if ! command -v perf >/dev/null 2>&1 || ! perf record -q -o "$data" -- true >/dev/null 2>&1; then
  echo "perf is not available or may not sample here: no profile"
  runs=()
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
tables=()
totals=()
for run in "${runs[@]}"; do
  perf record -q -F 499 -o "$data" -- "$prog" --only "$run" >"$data.out" 2>/dev/null
  # The call's CPU seconds, from the program's table (under the profiler).
  totals+=("$(awk -F'|' '/the call/ { gsub(/[* ]/, "", $3); print $3 }' "$data.out")")
  tables+=("$(perf report -i "$data" --sort dso --stdio 2>/dev/null |
    awk "$groups")")
done
if [ ${#runs[@]} -gt 0 ]; then
printf '| share of the CPU samples (CPU s) |'
for i in "${!runs[@]}"; do printf ' %s (%s s in all) |' "${runs[$i]}" "${totals[$i]}"; done
printf '\n|---|'
for run in "${runs[@]}"; do printf -- '---|'; done
printf '\n'
names=("FFmpeg filters (libavfilter)" "FFmpeg resampler (libswresample)" "FFmpeg codecs (libavcodec)"
  "RNNoise" "brevane" "FFmpeg formats (libavformat)" "FFmpeg utilities (libavutil)"
  "C and C++ runtime" "kernel" "other")
for name in "${names[@]}"; do
  printf '| %s |' "$name"
  for i in "${!tables[@]}"; do
    v=$(printf '%s\n' "${tables[$i]}" | awk -F'\t' -v n="$name" '$1 == n { print $2 }')
    awk -v v="${v:-0}" -v t="${totals[$i]:-0}" 'BEGIN { printf " %.1f %% (%.1f) |", v, v * t / 100 }'
  done
  printf '\n'
done
fi

# The pieces alone, run by the ffmpeg tool over the same input: what one
# resampling to 192 kHz, loudnorm's measuring pass, the true-peak meter,
# click repair and the AAC encoder cost by themselves (CPU = user + system,
# GNU time).
dir=${BV_BENCH_DIR:-/tmp/bvbench_cpu}
in=${BV_BENCH_INPUT:-$dir/speech_${BV_BENCH_SECONDS:-600}s.wav}
if [ -x /usr/bin/time ] && [ -s "$in" ]; then
  echo
  echo "| the ffmpeg tool alone over $(basename "$in") | CPU s | wall s |"
  echo "|---|---|---|"
  t=$(mktemp /tmp/bvbench_time.XXXXXX)
  piece() {
    local what=$1
    shift
    /usr/bin/time -f '%e %U %S' -o "$t" ffmpeg -nostdin -hide_banner -nostats -loglevel error \
      -i "$in" "$@" >/dev/null 2>&1
    awk -v w="$what" '{ printf "| %s | %.2f | %.2f |\n", w, $2 + $3, $1 }' "$t"
  }
  piece "decode only" -f null -
  piece "resampling to 192 kHz (aresample=192000)" -af aresample=192000 -f null -
  piece "loudnorm's measuring pass" -af loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json -f null -
  piece "true-peak meter (ebur128=peak=true)" -af ebur128=peak=true -f null -
  piece "click repair (adeclick)" -af adeclick -f null -
  piece "AAC encoder at 192 kb/s" -c:a aac -b:a 192k -f null -
  rm -f "$t"
fi
