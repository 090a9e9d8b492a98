#!/usr/bin/env bash
# CPU time against the tools a user would run instead, before and after:
# the same work done by an earlier build of the library (BV_BEFORE, default
# the commit 6a7910f, built from `git archive` into /tmp with no tests), by
# the current source tree's build, and by the other tool, in the same
# rounds on the same 10-minute file (the probe also as many times at once
# as there are cores, under as many names, which is how a probe of many
# files runs each one: on one thread). Every run is one command measured by
# GNU time: its wall time and the CPU time (user + system) of it and all
# the children it waited for, so a shell script of two ffmpeg runs counts
# both. Each figure is the median of BV_BENCH_ROUNDS rounds (default 3;
# the lower middle one for an even count);
# within a round the three sides run one after the other, so a change in
# the machine's load falls on all of them.
#   bench/cpu_ratios.sh [BUILD_DIR]     (default build/bench-rel)
# BV_BEFORE_DIR (default /tmp/bv-before-<commit>) holds the earlier build;
# BV_BENCH_DIR (default /tmp/bvbench_speed) the input, which is the speed
# table's (bench_speed) input; BV_BENCH_SECONDS shortens it for a quick
# look; BV_RATIOS_MATCH keeps only the rows whose names hold that text.
# Installs what it compares against when it is missing (loudgain,
# GNU time).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench-rel}
before_rev=${BV_BEFORE:-6a7910f}
before_dir=${BV_BEFORE_DIR:-/tmp/bv-before-$before_rev}
rounds=${BV_BENCH_ROUNDS:-3}
dir=${BV_BENCH_DIR:-/tmp/bvbench_speed}
seconds=${BV_BENCH_SECONDS:-600}

need=()
command -v loudgain >/dev/null 2>&1 || need+=(loudgain)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  $sudo apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

# The current build.
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBREVANE_WERROR=ON -DBREVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BV_BUILD_JOBS:-6}" --target brevane_cli >/dev/null 2>&1 ||
  cmake --build "$build" -j "${BV_BUILD_JOBS:-6}" >/dev/null
after_bin=$build/tools/brevane/brevane

# The earlier build, from the commit's tree alone (no checkout touched).
before_bin=$before_dir/build/tools/brevane/brevane
stamp=$before_dir/commit
want=$(git -C "$src" rev-parse --verify "$before_rev^{commit}")
if [ ! -x "$before_bin" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "building $before_rev into $before_dir"
  rm -rf "$before_dir"
  mkdir -p "$before_dir/src"
  git -C "$src" archive "$want" | tar -x -C "$before_dir/src"
  cmake -S "$before_dir/src" -B "$before_dir/build" -DCMAKE_BUILD_TYPE=Release \
    -DBREVANE_TESTS=OFF -DBREVANE_BENCH=OFF -DBREVANE_PYTHON=OFF >/dev/null
  cmake --build "$before_dir/build" -j "${BV_BUILD_JOBS:-6}" >/dev/null
  echo "$want" >"$stamp"
fi

# The input: the speed table's, tones over pink noise with a slow swell.
mkdir -p "$dir"
in=$dir/input_${seconds}s.wav
if [ ! -s "$in" ]; then
  echo "making $in"
  ffmpeg -nostdin -loglevel error -y \
    -f lavfi -i "sine=f=220:r=44100:d=$seconds" -f lavfi -i "sine=f=331:r=44100:d=$seconds" \
    -f lavfi -i "anoisesrc=c=pink:a=0.05:r=44100:d=$seconds" \
    -filter_complex "[0][1]amerge=inputs=2,tremolo=f=0.1:d=0.5[t];[2]pan=stereo|c0=c0|c1=c0[n];[t][n]amix=inputs=2:normalize=0" \
    -c:a pcm_s16le -f wav "$in.part"
  mv "$in.part" "$in"
fi
# Speech of the same length for the probe's rows on speech: the alsa-utils
# prompts with pauses, looped, 44.1 kHz stereo.
speech=$dir/speech_${seconds}s.wav
if [ ! -s "$speech" ]; then
  echo "making $speech"
  # shellcheck source=bench/alsa_prompts.sh
  source "$src/bench/alsa_prompts.sh"
  alsa_prompts 0.6 "$dir/prompts.wav"
  ffmpeg -nostdin -loglevel error -y -i "$dir/prompts.wav" \
    -af "aloop=loop=-1:size=2000000,atrim=duration=$seconds,asetpts=N/SR/TB,aresample=44100,pan=stereo|c0=c0|c1=c0" \
    -c:a pcm_s16le -f wav "$speech.part"
  mv "$speech.part" "$speech"
fi
work=$(mktemp -d /tmp/bvbench_cpu_ratios.XXXXXX)
trap 'rm -rf "$work"' EXIT
# As many names of the input as there are cores, for the probe of a full
# machine: every file on a core of its own, one thread each.
cores=$(nproc)
mkdir "$work/copies"
for ((i = 1; i <= cores; i++)); do ln -s "$in" "$work/copies/in$i.wav"; done
loudgain_all() { find "$copies" -name '*.wav' -print0 | xargs -0 -P "$cores" -n 1 loudgain -q; }
copies=$work/copies
export -f loudgain_all
export copies cores

# The hand-made pipeline (bench/hand_pipeline.sh) over the input; pre is a
# filter chain ahead of loudnorm in both passes.
# shellcheck source=bench/hand_pipeline.sh
source "$src/bench/hand_pipeline.sh"
hand() { hand_loudnorm "$in" "$2" "$1"; }
export -f hand hand_loudnorm
export in

# Runs a command under GNU time; prints "wall cpu". Fails (after saying
# so) when the command fails.
measure() {
  local t=$work/time
  # The command replaces no existing output: each run writes a new one.
  rm -f "$work/out.m4a" "$work/hand.m4a"
  /usr/bin/time -f '%e %U %S' -o "$t" "$@" >/dev/null 2>&1 || {
    echo "failed: $*" >&2
    return 1
  }
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$t"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

eq="adeclick,highpass=f=80:poles=2,equalizer=f=150:t=q:w=1.0:g=-3,equalizer=f=3000:t=q:w=1.0:g=3,equalizer=f=8000:t=q:w=1.4:g=2,bass=f=120:g=-2,"
podcast="afftdn,adeclick,highpass=f=80:poles=2,equalizer=f=150:t=q:w=1.0:g=-3,equalizer=f=3000:t=q:w=1.0:g=3,equalizer=f=8000:t=q:w=1.4:g=2,bass=f=120:g=-2,"
full='{"denoise":6,"repair_clicks":true,"eq":"podcast"}'
full1='{"denoise":6,"repair_clicks":true,"eq":"podcast","threads":1}'

# The rows: a name, the library's arguments (after the binary), the other
# tool's command and what it is.
rows=(
  "enhance defaults -> m4a|enhance '$in' $work/out.m4a -q --options '{}'|bash -c \"hand '' $work/hand.m4a\"|ffmpeg two passes by hand"
  "the same, \`threads\` 1|enhance '$in' $work/out.m4a -q --options '{\"threads\":1}'|bash -c \"hand '' $work/hand.m4a\"|ffmpeg two passes by hand"
  "probe|probe '$in'|loudgain '$in'|\`loudgain\`"
  "probe|probe '$in'|ffmpeg -nostdin -hide_banner -nostats -i '$in' -af ebur128=peak=true -f null -|\`ffmpeg -af ebur128=peak=true\`"
  "probe of speech|probe '$speech'|loudgain '$speech'|\`loudgain\`"
  "probe of speech|probe '$speech'|ffmpeg -nostdin -hide_banner -nostats -i '$speech' -af ebur128=peak=true -f null -|\`ffmpeg -af ebur128=peak=true\`"
  "probe of $cores names of it at once (-j $cores)|probe --json -j $cores $work/copies/*.wav|bash -c loudgain_all|\`xargs -P$cores -n 1 loudgain\` over the same names"
  "denoise 6 + clicks + eq podcast|enhance '$in' $work/out.m4a -q --options '$full'|bash -c \"hand '$podcast' $work/hand.m4a\"|the same chain by hand (afftdn for RNNoise)"
  "the same, \`threads\` 1|enhance '$in' $work/out.m4a -q --options '$full1'|bash -c \"hand '$podcast' $work/hand.m4a\"|the same chain by hand (afftdn for RNNoise)"
  "denoise 6 + clicks + eq podcast|enhance '$in' $work/out.m4a -q --options '$full'|bash -c \"hand '$eq' $work/hand.m4a\"|the chain by hand with no denoiser"
  "the same, \`threads\` 1|enhance '$in' $work/out.m4a -q --options '$full1'|bash -c \"hand '$eq' $work/hand.m4a\"|the chain by hand with no denoiser"
)

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); ffmpeg tool: $(ffmpeg -version | head -n1 | cut -d' ' -f1-3)"
echo "before: $before_rev ($("$before_bin" --version 2>/dev/null | head -n1)); after: $(git -C "$src" rev-parse --short HEAD)"
echo "input: $seconds s 44.1 kHz stereo wav; medians of $rounds rounds; CPU = user + system of the command and its children"
echo
echo "| brevane | against | CPU s before | CPU s after | CPU s other | CPU ratio before | CPU ratio after | wall ratio before | wall ratio after |"
echo "|---|---|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
  IFS='|' read -r what lib other against <<<"$row"
  case "$what $against" in *"${BV_RATIOS_MATCH:-}"*) ;; *) continue ;; esac
  : >"$work/b" && : >"$work/a" && : >"$work/o"
  # The build before may not have what a row asks for (probe -j came
  # later): its cells are then "-"; a failure of the other two ends the run.
  before_ok=1
  for ((r = 0; r < rounds; r++)); do
    if [ "$before_ok" -eq 1 ]; then
      eval measure "$before_bin" "$lib" >>"$work/b" || before_ok=0
    fi
    eval measure "$after_bin" "$lib" >>"$work/a" || exit 1
    eval measure "$other" >>"$work/o" || exit 1
  done
  bw=$(cut -d' ' -f1 "$work/b" | median) bc=$(cut -d' ' -f2 "$work/b" | median)
  aw=$(cut -d' ' -f1 "$work/a" | median) ac=$(cut -d' ' -f2 "$work/a" | median)
  ow=$(cut -d' ' -f1 "$work/o" | median) oc=$(cut -d' ' -f2 "$work/o" | median)
  awk -v what="$what" -v against="$against" -v ok="$before_ok" -v bw="$bw" -v bc="$bc" \
    -v aw="$aw" -v ac="$ac" -v ow="$ow" -v oc="$oc" 'BEGIN {
      b = ok ? sprintf("%.2f", bc) : "-"
      br = ok ? sprintf("%.2f", bc / oc) : "-"
      bwr = ok ? sprintf("%.2f", bw / ow) : "-"
      printf "| %s | %s | %s | %.2f | %.2f | %s | **%.2f** | %s | **%.2f** |\n",
        what, against, b, ac, oc, br, ac / oc, bwr, aw / ow }'
done
