#!/usr/bin/env bash
# One loudness pass on quiet speech that loudnorm levels dynamically,
# against the hand-made pipeline (bench/hand_pipeline.sh: loudnorm's
# measuring pass, then its second pass into the AAC encoder) and against
# the library's two-pass call, in the same rounds on the same file. Every
# run is one command under GNU time: its wall time and the CPU time (user
# + system) of it and every child it waited for. Each figure is the median
# of BV_BENCH_ROUNDS rounds (default 3; the lower middle one for an even
# count); within a round the sides run one after the other, so a change in
# the machine's load falls on all of them. The outputs' integrated loudness
# and true peak are read with `ffmpeg -af ebur128=peak=true`.
#   bench/onepass_dynamic.sh [BUILD_DIR]     (default build/bench-rel)
# The input: the alsa prompts, each followed by a 1.2 s pause, looped over
# quiet pink noise for BV_BENCH_SECONDS (default 600) at -22 LUFS, as 48
# kHz mono (the prompts' own format: +8 dB takes the true peak 3 dB over
# the ceiling) and as 44.1 kHz stereo (0.1 dB over), to m4a, and the mono
# form to wav, where no encoder's cost hides the loudness passes' (the
# hand pipeline writes 16-bit PCM at loudnorm's 192 kHz, and its AAC at 96
# kHz, the highest rate the encoder takes; the library writes the input's
# rate). BV_ONEPASS_FORMS (default "mono48k.m4a stereo44k.m4a
# mono48k.wav") chooses among them. BV_BENCH_DIR (default
# /tmp/bvbench_onepass) keeps the inputs.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench-rel}
rounds=${BV_BENCH_ROUNDS:-3}
dir=${BV_BENCH_DIR:-/tmp/bvbench_onepass}
seconds=${BV_BENCH_SECONDS:-600}

if [ ! -x /usr/bin/time ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  $sudo apt-get install -y --no-install-recommends time >/dev/null
fi
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBREVANE_WERROR=ON -DBREVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BV_BUILD_JOBS:-6}" --target brevane_cli >/dev/null 2>&1 ||
  cmake --build "$build" -j "${BV_BUILD_JOBS:-6}" >/dev/null
bin=$build/tools/brevane/brevane

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
. "$src/bench/alsa_prompts.sh"
mkdir -p "$dir"
base=$dir/speech_${seconds}s
if [ ! -s "${base}_mono48k.wav" ] || [ ! -s "${base}_stereo44k.wav" ]; then
  echo "making ${base}_*.wav"
  alsa_prompts 1.2 "$dir/joined.wav"
  ff -stream_loop -1 -i "$dir/joined.wav" \
    -f lavfi -i anoisesrc=color=pink:amplitude=0.003:seed=7:sample_rate=48000 \
    -filter_complex "[0:a][1:a]amix=inputs=2:duration=first:normalize=0,volume=-0.4dB" \
    -t "$seconds" -c:a pcm_s16le "${base}_mono48k.wav"
  ff -i "${base}_mono48k.wav" -ar 44100 -ac 2 -c:a pcm_s16le "${base}_stereo44k.wav"
fi
work=$(mktemp -d /tmp/bvbench_onepass.XXXXXX)
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/hand_pipeline.sh
source "$src/bench/hand_pipeline.sh"
export -f hand_loudnorm

# Runs a command under GNU time; prints "wall cpu". What the command
# printed is kept in $work/printed.
measure() {
  local t=$work/time
  /usr/bin/time -f '%e %U %S' -o "$t" "$@" >"$work/printed" 2>&1 || {
    echo "failed: $*" >&2
    exit 1
  }
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$t"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# "I TP" of a file, as ebur128=peak=true reads it.
loudness() {
  ffmpeg -nostdin -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 |
    tail -n 12 | awk '/I:/{ i = $2 } /Peak:/{ p = $2 } END { print i, p }'
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); ffmpeg tool: $(ffmpeg -version | head -n1 | cut -d' ' -f1-3); brevane $(git -C "$src" rev-parse --short HEAD)"
echo "input: $seconds s of quiet speech (-22 LUFS); medians of $rounds rounds; CPU = user + system of the command and its children"
echo
echo "| input | run | wall s | CPU s | wall / hand | CPU / hand | wall / two-pass call | CPU / two-pass call | I LUFS | TP dBTP | report |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for form in ${BV_ONEPASS_FORMS:-mono48k.m4a stereo44k.m4a mono48k.wav}; do
  x=${form##*.}
  in=${base}_${form%.*}.wav
  names=("hand pipeline" "two-pass call" "one-pass call" "one-pass call, threads 1")
  cmds=("bash -c \"hand_loudnorm '$in' $work/hand.$x\""
    "'$bin' enhance -f -q --json '$in' $work/two.$x --options '{}'"
    "'$bin' enhance -f -q --json '$in' $work/one.$x --options '{\"loudness_passes\":1}'"
    "'$bin' enhance -f -q --json '$in' $work/one1.$x --options '{\"loudness_passes\":1,\"threads\":1}'")
  outs=(hand two one one1)
  for k in 0 1 2 3; do : >"$work/t$k"; done
  for ((r = 0; r < rounds; r++)); do
    for k in 0 1 2 3; do
      rm -f "$work/${outs[$k]}.$x"
      eval measure "${cmds[$k]}" >>"$work/t$k"
      tr -d '\n' <"$work/printed" >"$work/printed$k"
    done
  done
  for k in 0 1 2 3; do
    w[$k]=$(cut -d' ' -f1 "$work/t$k" | median)
    c[$k]=$(cut -d' ' -f2 "$work/t$k" | median)
  done
  for k in 0 1 2 3; do
    read -r li lp <<<"$(loudness "$work/${outs[$k]}.$x")"
    report="-"
    if [ "$k" -gt 0 ]; then
      json=$(cat "$work/printed$k")
      passes=$(echo "$json" | sed -n 's/.*"loudness_passes":\([0-9]\).*/\1/p')
      mode=$(echo "$json" | sed -n 's/.*"loudnorm_mode":"\([a-z]*\)".*/\1/p')
      again=$(echo "$json" | sed -n 's/.*"ceiling_passes":\([0-9]\).*/\1/p')
      report="$mode${passes:+, passes $passes}${again:+, encoded $again times}"
    fi
    awk -v form="${form%.*}" -v x="$x" -v name="${names[$k]}" -v w="${w[$k]}" -v c="${c[$k]}" -v hw="${w[0]}" \
      -v hc="${c[0]}" -v tw="${w[1]}" -v tc="${c[1]}" -v li="$li" -v lp="$lp" -v rep="$report" 'BEGIN {
        printf "| %s -> %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s | %s |\n",
          form, x, name, w, c, w / hw, c / hc, w / tw, c / tc, li, lp, rep }'
  done
done
