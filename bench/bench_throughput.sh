#!/usr/bin/env bash
# Benchmark (not a test): a full machine kept busy, against the shell loops
# a batch server would run instead, in the same rounds on the same files.
#   (a) batch: BV_BATCH_FILES (default 60) one-minute files to m4a with
#       `brevane batch -j $(nproc)`, against `ls | xargs -P$(nproc)` over
#       the hand-made two-pass ffmpeg loudnorm pipeline (bench/hand_pipeline.sh);
#       both outputs measured by the same meter, file by file, to show the
#       same loudness and true peak.
#   (b) probe: BV_PROBE_FILES (default 200) one-minute files with
#       `brevane probe --json -j $(nproc)`, against loudgain (a libebur128
#       scan, no tags written) one process per file through xargs -P$(nproc)
#       and as one process over all files; beside them the command's probe
#       of the same files one at a time (-j 1), one process per file
#       through xargs, and, with BV_BEFORE_BIN (an earlier build's brevane),
#       that build's `probe --json -j $(nproc)` in the same rounds.
#   With BV_BEFORE_BIN, (a) runs that build's batch in the same rounds too.
# Each run is one command measured by GNU time: its wall time and the CPU
# time (user + system) of it and every child it waited for. Figures are
# medians of BV_BENCH_ROUNDS rounds (default 3; the lower middle for an even
# count); within a round the sides run one after the other, so a change in
# the machine's load falls on all of them.
#   bench/bench_throughput.sh [BUILD_DIR]     (default build/bench-rel)
# BV_THROUGHPUT_DIR (default /tmp/bvbench_throughput) keeps the inputs
# between runs; BV_THROUGHPUT_ONLY=batch or probe runs one part.
# BV_PROBE_MATERIAL=speech probes speech instead (the alsa-utils prompts
# with pauses, looped to a minute from a different start each, 44.1 kHz
# stereo at levels from -1 to -19 dB), whose true peak the probe finds
# without resampling most of the audio.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench-rel}
rounds=${BV_BENCH_ROUNDS:-3}
dir=${BV_THROUGHPUT_DIR:-/tmp/bvbench_throughput}
batch_files=${BV_BATCH_FILES:-60}
probe_files=${BV_PROBE_FILES:-200}
before_bin=${BV_BEFORE_BIN:-}
only=${BV_THROUGHPUT_ONLY:-}
material=${BV_PROBE_MATERIAL:-tones}
cores=$(nproc)

for tool in loudgain /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "bench_throughput: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  }
done
if [ ! -x "$build/tools/brevane/brevane" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBREVANE_WERROR=ON -DBREVANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${BV_BUILD_JOBS:-4}" --target brevane_cli >/dev/null
fi
brevane=$build/tools/brevane/brevane
# shellcheck source=bench/hand_pipeline.sh
source "$src/bench/hand_pipeline.sh"

# The inputs: one-minute 44.1 kHz stereo wav, each a different pair of tones
# with a slow swell over pink noise of its own seed (the speed table's
# material, whose second pass is linear), at levels from -30 to -12 dBFS.
make_input() { # INDEX PATH
  local i=$1 f=$2
  ffmpeg -nostdin -loglevel error -y \
    -f lavfi -i "sine=f=$((180 + i * 7)):r=44100:d=60" -f lavfi -i "sine=f=$((260 + i * 11)):r=44100:d=60" \
    -f lavfi -i "anoisesrc=c=pink:a=0.05:r=44100:d=60:seed=$i" \
    -filter_complex "[0][1]amerge=inputs=2,tremolo=f=0.1:d=0.5[t];[2]pan=stereo|c0=c0|c1=c0[n];[t][n]amix=inputs=2:normalize=0,volume=-$((i % 19))dB" \
    -c:a pcm_s16le -f wav "$f.part"
  mv "$f.part" "$f"
}
export -f make_input
count=$((probe_files > batch_files ? probe_files : batch_files))
mkdir -p "$dir/all"
seq -w 1 "$count" | while read -r i; do
  [ -s "$dir/all/in$i.wav" ] || echo "$i"
done | xargs -r -P "$cores" -I{} bash -c 'make_input $((10#{})) "$0/all/in{}.wav"' "$dir"
rm -rf "$dir/batch_in" "$dir/probe_in"
mkdir "$dir/batch_in" "$dir/probe_in"
for f in $(ls "$dir/all" | head -n "$batch_files"); do ln -s "$dir/all/$f" "$dir/batch_in/$f"; done
if [ "$material" = speech ]; then
  # shellcheck source=bench/alsa_prompts.sh
  source "$src/bench/alsa_prompts.sh"
  mkdir -p "$dir/speech"
  [ -s "$dir/speech/prompts.wav" ] || alsa_prompts 0.6 "$dir/speech/prompts.wav"
  seq -w 1 "$probe_files" | while read -r i; do
    [ -s "$dir/speech/sp$i.wav" ] || echo "$i"
  done | xargs -r -P "$cores" -I{} bash -c 'n=$((10#{})); ffmpeg -nostdin -loglevel error -y \
      -i "$0/speech/prompts.wav" \
      -af "aloop=loop=-1:size=2000000,atrim=start=$((n % 17)):duration=60,asetpts=N/SR/TB,aresample=44100,pan=stereo|c0=c0|c1=c0,volume=-$((1 + n % 19))dB" \
      -c:a pcm_s16le "$0/speech/sp{}.part.wav" && mv "$0/speech/sp{}.part.wav" "$0/speech/sp{}.wav"' "$dir"
  for f in $(ls "$dir/speech" | grep '^sp' | head -n "$probe_files"); do
    ln -s "$dir/speech/$f" "$dir/probe_in/$f"
  done
else
  for f in $(ls "$dir/all" | head -n "$probe_files"); do ln -s "$dir/all/$f" "$dir/probe_in/$f"; done
fi

work=$(mktemp -d /tmp/bvbench_throughput.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Runs a command under GNU time; prints "wall cpu".
measure() {
  local t=$work/time
  /usr/bin/time -f '%e %U %S' -o "$t" "$@" >"$work/last.out" 2>"$work/last.err" || {
    echo "failed: $* ($(tail -n 3 "$work/last.err"))" >&2
    exit 1
  }
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$t"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Medians of a side's "wall cpu" lines: "wall cpu".
medians() { echo "$(cut -d' ' -f1 "$1" | median) $(cut -d' ' -f2 "$1" | median)"; }

echo "machine: $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg); ffmpeg tool: $(ffmpeg -version | head -n1 | cut -d' ' -f1-3); brevane $(git -C "$src" rev-parse --short HEAD)"
echo "medians of $rounds rounds; CPU = user + system of the command and its children"

if [ "$only" != probe ]; then
  echo
  echo "(a) batch of $batch_files one-minute 44.1 kHz stereo wav files to m4a (aac 192 kb/s), -j $cores / -P $cores"
  : >"$work/b" && : >"$work/h"
  batch_run() {
    rm -rf "$work/bout"
    "$brevane" batch "$dir/batch_in" "$work/bout" -j "$cores" --format m4a --quiet
  }
  hand_run() {
    rm -rf "$work/hout" && mkdir "$work/hout"
    ls "$dir/batch_in" | sed 's/\.wav$//' |
      xargs -P "$cores" -I{} bash -c 'hand_loudnorm "$0/{}.wav" "$1/{}.m4a"' "$dir/batch_in" "$work/hout"
  }
  export -f hand_loudnorm batch_run hand_run
  export brevane dir work cores
  : >"$work/bb"
  for ((r = 0; r < rounds; r++)); do
    measure bash -c batch_run >>"$work/b"
    measure bash -c hand_run >>"$work/h"
    [ -z "$before_bin" ] || measure bash -c 'brevane=$0 batch_run' "$before_bin" >>"$work/bb"
  done
  read -r bw bc <<<"$(medians "$work/b")"
  read -r hw hc <<<"$(medians "$work/h")"
  echo
  echo "| side | wall s | CPU s | files per wall minute | wall ratio | CPU ratio |"
  echo "|---|---|---|---|---|---|"
  awk -v n="$batch_files" -v cores="$cores" -v bw="$bw" -v bc="$bc" -v hw="$hw" -v hc="$hc" 'BEGIN {
    printf "| `brevane batch -j %d --format m4a` | %.1f | %.1f | %.1f | **%.2f** | %.2f |\n", cores, bw, bc, 60 * n / bw, bw / hw, bc / hc
    printf "| `ls \\| xargs -P%d` over ffmpeg two passes by hand | %.1f | %.1f | %.1f | 1.00 | 1.00 |\n", cores, hw, hc, 60 * n / hw }'
  if [ -n "$before_bin" ]; then
    read -r ew ec <<<"$(medians "$work/bb")"
    awk -v n="$batch_files" -v cores="$cores" -v w="$ew" -v c="$ec" -v hw="$hw" -v hc="$hc" -v bin="$before_bin" 'BEGIN {
      printf "| `brevane batch -j %d --format m4a`, the earlier build (%s) | %.1f | %.1f | %.1f | **%.2f** | %.2f |\n", cores, bin, w, c, 60 * n / w, w / hw, c / hc }'
  fi
  # The same meter over both sides' outputs, file by file.
  "$brevane" probe --json -j "$cores" "$work"/bout/*.m4a >"$work/bout.json"
  "$brevane" probe --json -j "$cores" "$work"/hout/*.m4a >"$work/hout.json"
  paste -d'\n' "$work/bout.json" "$work/hout.json" | /usr/bin/python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.stdin if l.strip()]
pairs = list(zip(lines[0::2], lines[1::2]))
di = [abs(a["loudness_lufs"] - b["loudness_lufs"]) for a, b in pairs]
dp = [abs(a["true_peak_db"] - b["true_peak_db"]) for a, b in pairs]
print(f"\noutputs, {len(pairs)} pairs measured by the same meter: |brevane - by hand| loudness max {max(di):.2f} LU "
      f"(mean {sum(di)/len(di):.3f}), true peak max {max(dp):.2f} dB (mean {sum(dp)/len(dp):.3f}); "
      f"within 0.1 LU and 0.1 dB: {sum(a <= 0.1 + 1e-9 and b <= 0.1 + 1e-9 for a, b in zip(di, dp))} of {len(pairs)}")
ok = all(a <= 0.1 + 1e-9 and b <= 0.1 + 1e-9 for a, b in zip(di, dp))
print("same loudness and peaks" if ok else "NOT the same loudness and peaks; outside: " +
      " ".join(f"{a['\''loudness_lufs'\'']}/{a['\''true_peak_db'\'']} against {b['\''loudness_lufs'\'']}/{b['\''true_peak_db'\'']}"
               for a, b, x, y in zip(lines[0::2], lines[1::2], di, dp) if x > 0.1 + 1e-9 or y > 0.1 + 1e-9))
with open(sys.argv[1], "w") as f:
    for i, (x, y) in enumerate(zip(di, dp)):
        if x > 0.1 + 1e-9 or y > 0.1 + 1e-9:
            print(i, file=f)' "$work/outside"
  # The AAC encoder's true peak moves by up to a dB or so with the smallest
  # change of its input on this material; the files outside are written
  # again as 16-bit wav by both sides, which shows the samples that went
  # into the encoders.
  if [ -s "$work/outside" ]; then
    mkdir -p "$work/wav"
    names=($(ls "$dir/batch_in"))
    while read -r i; do
      n=${names[$i]%.wav}
      "$brevane" enhance "$dir/batch_in/$n.wav" "$work/wav/$n.b.wav" -q -f
      hand_loudnorm "$dir/batch_in/$n.wav" "$work/wav/$n.h.wav"
      "$brevane" probe --json "$work/wav/$n.b.wav" "$work/wav/$n.h.wav" | /usr/bin/python3 -c '
import json, sys
a, b = (json.loads(l) for l in sys.stdin)
same = abs(a["loudness_lufs"] - b["loudness_lufs"]) <= 0.1 + 1e-9 and abs(a["true_peak_db"] - b["true_peak_db"]) <= 0.1 + 1e-9
print(f"  {sys.argv[1]} as wav: brevane {a['\''loudness_lufs'\'']} LUFS {a['\''true_peak_db'\'']} dBTP, by hand {b['\''loudness_lufs'\'']} LUFS {b['\''true_peak_db'\'']} dBTP: " + ("the same" if same else "NOT the same"))' "$n"
    done <"$work/outside"
  fi
fi

if [ "$only" != batch ]; then
  echo
  echo "(b) probe of $probe_files one-minute 44.1 kHz stereo wav files ($material), -j $cores / -P $cores"
  : >"$work/p" && : >"$work/pb" && : >"$work/p1" && : >"$work/px" && : >"$work/lx" && : >"$work/l1"
  for ((r = 0; r < rounds; r++)); do
    measure bash -c '"$0" probe --json -j "$2" "$1"/*.wav' "$brevane" "$dir/probe_in" "$cores" >>"$work/p"
    if [ -n "$before_bin" ]; then
      measure bash -c '"$0" probe --json -j "$2" "$1"/*.wav' "$before_bin" "$dir/probe_in" "$cores" >>"$work/pb"
    fi
    measure bash -c '"$0" probe --json -j 1 "$1"/*.wav' "$brevane" "$dir/probe_in" >>"$work/p1"
    measure bash -c 'ls "$1"/*.wav | xargs -P "$2" -n 1 "$0" probe --json' "$brevane" "$dir/probe_in" "$cores" >>"$work/px"
    measure bash -c 'ls "$0"/*.wav | xargs -P "$1" -n 1 loudgain -q' "$dir/probe_in" "$cores" >>"$work/lx"
    measure bash -c 'loudgain -q "$0"/*.wav' "$dir/probe_in" >>"$work/l1"
  done
  read -r lw lc <<<"$(medians "$work/lx")"
  echo
  echo "| side | wall s | CPU s | files per wall second | wall ratio to loudgain -P$cores | CPU ratio to loudgain -P$cores |"
  echo "|---|---|---|---|---|---|"
  sides=("p|\`brevane probe --json -j $cores\`")
  [ -z "$before_bin" ] || sides+=("pb|\`brevane probe --json -j $cores\`, the earlier build ($before_bin)")
  sides+=("px|\`xargs -P$cores -n 1 brevane probe --json\`"
    "p1|\`brevane probe --json\` of all files, one file at a time"
    "lx|\`xargs -P$cores -n 1 loudgain\`" "l1|\`loudgain\` of all files, one process")
  for side in "${sides[@]}"; do
    read -r w c <<<"$(medians "$work/${side%%|*}")"
    awk -v what="${side#*|}" -v n="$probe_files" -v w="$w" -v c="$c" -v lw="$lw" -v lc="$lc" 'BEGIN {
      printf "| %s | %.1f | %.1f | %.1f | **%.2f** | %.2f |\n", what, w, c, n / w, w / lw, c / lc }'
  done
fi
