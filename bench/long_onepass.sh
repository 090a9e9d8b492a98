#!/usr/bin/env bash
# Three hours of quiet speech to m4a: the call with one loudness pass
# against the default two-pass call, one after the other on the same file
# (one round each: together they take about 20 minutes). The input is
# onepass_dynamic.sh's 44.1 kHz stereo speech (-22 LUFS; +8 dB would take
# its true peak over the ceiling, so loudnorm levels it dynamically),
# looped to BV_LONG_MINUTES (default 180) with its samples copied. Each
# call runs under GNU time with the default threads; printed are its wall
# and CPU time, peak memory, how many times it encoded the file, and the
# output's loudness and true peak from the call's own report.
#   bench/long_onepass.sh [BUILD_DIR]     (default build/bench-rel)
# BV_BENCH_DIR (default /tmp/bvbench_onepass) keeps the inputs.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench-rel}
dir=${BV_BENCH_DIR:-/tmp/bvbench_onepass}
minutes=${BV_LONG_MINUTES:-180}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBREVANE_WERROR=ON -DBREVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BV_BUILD_JOBS:-6}" --target brevane_cli >/dev/null
bin=$build/tools/brevane/brevane

if [ ! -x /usr/bin/time ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  $sudo apt-get install -y --no-install-recommends time >/dev/null
fi

ten=$dir/speech_600s_stereo44k.wav
if [ ! -s "$ten" ]; then
  # Makes the ten-minute inputs (and measures them: a few minutes).
  BV_ONEPASS_FORMS=stereo44k.m4a BV_BENCH_ROUNDS=1 BV_BENCH_DIR=$dir \
    bash "$src/bench/onepass_dynamic.sh" "$build" >/dev/null
fi
long=$dir/speech_${minutes}min_stereo44k.wav
if [ ! -s "$long" ]; then
  echo "making $long"
  loops=$(((minutes + 9) / 10 - 1))
  ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop "$loops" -i "$ten" \
    -t $((minutes * 60)) -c copy "$long.part.wav"
  mv "$long.part.wav" "$long"
fi
work=$(mktemp -d /tmp/bvbench_long.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The value of a number key in a one-line JSON report (empty when absent).
field() { grep -o "\"$1\":[-0-9.]*" "$2" | head -n1 | cut -d: -f2 || true; }

printf '%s minutes of quiet speech, 44.1 kHz stereo, to m4a\n' "$minutes"
printf '| call | wall s | CPU s | peak MiB | encodes | LUFS | dBTP | mode |\n|---|---|---|---|---|---|---|---|\n'
for call in one-pass two-pass; do
  opts='{}'
  [ "$call" = one-pass ] && opts='{"loudness_passes":1}'
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    "$bin" enhance -q -f --json --options "$opts" "$long" "$work/out.m4a" >"$work/report" 2>&1 || {
    echo "failed: $call" >&2
    cat "$work/report" >&2
    exit 1
  }
  encodes=$(field ceiling_passes "$work/report")
  mode=$(grep -o '"loudnorm_mode":"[a-z]*"' "$work/report" | cut -d'"' -f4)
  awk -v c="$call" -v e="${encodes:-1}" -v i="$(field after_lufs "$work/report")" \
    -v p="$(field after_peak "$work/report")" -v m="$mode" \
    '{ printf "| %s | %.1f | %.1f | %.1f | %s | %s | %s | %s |\n", c, $1, $2 + $3, $4 / 1024, e, i, p, m }' \
    "$work/time"
  rm -f "$work/out.m4a"
done
