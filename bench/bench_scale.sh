#!/usr/bin/env bash
# Scale-out benchmark (not a test): a directory of 32 one-minute files
# enhanced unsharded with -j 1, then as 4 shards run by GNU parallel (each
# shard -j 1) and merged. Prints both times, the speed-up and the machine's
# processors, and checks that the merged report equals the unsharded one.
#
#   bench/bench_scale.sh BUILD_DIR [OPTION FLAGS...]   (default: --denoise 4)
set -euo pipefail
build=${1:?usage: bench_scale.sh BUILD_DIR [option flags...]}
shift
flags=("$@")
[ ${#flags[@]} -eq 0 ] && flags=(--denoise 4)
brevane=$(realpath "$build/tools/brevane/brevane")
command -v parallel >/dev/null || { echo "bench_scale: GNU parallel is needed" >&2; exit 1; }
work=$(mktemp -d /tmp/bv-bench-scale.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/in"
for i in $(seq 1 32); do
  # Speech-like material: a tone swept by a slow tremolo over pink noise.
  ffmpeg -nostdin -loglevel error -f lavfi \
    -i "sine=frequency=$((150 + 7 * i)):sample_rate=44100:duration=60" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.05:sample_rate=44100:duration=60:seed=$i" \
    -filter_complex "[0]tremolo=f=3:d=0.8[a];[a][1]amix=inputs=2:normalize=0" \
    -ac 1 "$work/in/f$(printf %02d "$i").wav"
done

now() { date +%s.%N; }
t0=$(now)
"$brevane" batch "$work/in" "$work/one" -q -j 1 --json "${flags[@]}" >"$work/one.json" || true
t1=$(now)
PATH="$(dirname "$brevane"):$PATH" parallel --will-cite -j 4 \
  brevane batch "$work/in" "$work/four" --shard {}/4 --report "$work/r{}.json" -q -j 1 \
  "${flags[@]}" ::: 0 1 2 3 >/dev/null || true
"$brevane" merge "$work"/r?.json >"$work/merged.json" || true
t2=$(now)

cmp -s "$work/one.json" "$work/merged.json" && same=yes || same=NO
awk -v a="$t0" -v b="$t1" -v c="$t2" -v cores="$(nproc)" -v same="$same" -v flags="${flags[*]}" 'BEGIN {
  one = b - a; four = c - b
  printf "32 files of 60 s, %s\n", flags
  printf "unsharded -j 1:          %7.1f s\n", one
  printf "4 shards (GNU parallel): %7.1f s (merge included)\n", four
  printf "speed-up: %.2fx on %d processors; merged report equals unsharded: %s\n", one / four, cores, same
}'
