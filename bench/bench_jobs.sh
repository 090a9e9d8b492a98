#!/usr/bin/env bash
# Benchmark (not a test): the brevane command batches 16 one-minute files
# with -j 1 and with -j 4 in the same run, and prints the speed-up and the
# cores it ran on. The reports of the two runs must be equal.
#   bench/bench_jobs.sh BREVANE_COMMAND [FILES] [MINUTES] [BATCH OPTION]...
# Each call uses threads of its own too (the options key "threads"); with
# --options '{"threads":1}' the figure shows the batch's own scaling.
set -euo pipefail
brevane=$(realpath "$1")
files=${2:-16}
minutes=${3:-1} # whole minutes, 1 or more
shift $(($# < 3 ? $# : 3))
extra=("$@")
work=$(mktemp -d /tmp/bvjobs.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
seconds=$((minutes * 60))
for i in $(seq -w 1 "$files"); do
  # Speech-like material: a tone under pink noise, different in each file.
  ffmpeg -nostdin -loglevel error -y \
    -f lavfi -i "sine=frequency=$((200 + 10#$i * 17)):sample_rate=44100:duration=$seconds" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.05:sample_rate=44100:duration=$seconds:seed=$((10#$i))" \
    -filter_complex "amix=inputs=2,volume=-10dB" -ac 2 -c:a pcm_s16le "$work/in/ep$i.wav"
done

run() { # JOBS OUT -> seconds
  local start end
  start=$(date +%s.%N)
  "$brevane" batch "$work/in" "$work/$2" -j "$1" --quiet --json "${extra[@]}" >"$work/$2.json"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }' 
}
one=$(run 1 one)
four=$(run 4 four)
cmp -s "$work/one.json" "$work/four.json" || { echo "bench_jobs: the reports differ" >&2; exit 1; }
printf 'batch of %d %d-minute files (44.1 kHz stereo wav -> wav, %s), %d cores\n' \
  "$files" "$minutes" "${extra[*]:-defaults}" "$(nproc)"
printf '  -j 1: %6.1f s\n  -j 4: %6.1f s\n  speed-up: %.2f\n' "$one" "$four" \
  "$(awk -v a="$one" -v b="$four" 'BEGIN { print a / b }')"
