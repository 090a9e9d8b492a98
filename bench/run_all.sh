#!/usr/bin/env bash
# Benchmarks (not tests), in one run: builds the benchmark programs in a
# Release build directory, installs the measuring tools the speed table
# compares against when they are missing (loudgain and bs1770gain, from the
# distribution), then prints the speed table (bench_speed: every figure a
# ratio to the tool on the same machine, with peak memory) and, unless
# BV_BENCH_SPEED_ONLY is set, the other benchmark programs' figures, the
# CPU time per stage (bench_cpu_stages) and per library (cpu_profile.sh,
# with perf), the CPU-time ratios before and after (cpu_ratios.sh), one
# loudness pass on quiet speech of ten minutes and of three hours
# (onepass_dynamic.sh, long_onepass.sh), a full
# machine kept busy: batch and probe throughput (bench_throughput.sh), and
# how true the progress bar's estimate of the time left is
# (progress_estimate.py).
#   bench/run_all.sh [BUILD_DIR]        (default build/bench-rel)
# BV_BENCH_ROUNDS (default 3) sets the rounds each figure is the median of.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench-rel}

missing=()
for tool in loudgain bs1770gain; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    apt-get install -y "${missing[@]}" >/dev/null || echo "could not install ${missing[*]}: left out"
  else
    sudo -n apt-get install -y "${missing[@]}" >/dev/null || echo "could not install ${missing[*]}: left out"
  fi
fi

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBREVANE_WERROR=ON -DBREVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

echo "machine: $(nproc) cores, $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "ffmpeg tool: $(ffmpeg -version | head -n1)"
echo
"$build/bench/bench_speed"

if [ -z "${BV_BENCH_SPEED_ONLY:-}" ]; then
  for prog in bench_probe bench_enhance bench_stages bench_memory bench_level bench_dehum bench_cpu_stages bench_segment_joins bench_segment_long; do
    if [ -x "$build/bench/$prog" ]; then
      echo
      echo "== $prog"
      "$build/bench/$prog"
    fi
  done
  echo
  echo "== cpu_profile.sh"
  "$src/bench/cpu_profile.sh" "$build"
  echo
  echo "== cpu_ratios.sh"
  "$src/bench/cpu_ratios.sh" "$build"
  echo && echo "== onepass_dynamic.sh" && "$src/bench/onepass_dynamic.sh" "$build"
  echo && echo "== long_onepass.sh" && bash "$src/bench/long_onepass.sh" "$build"
fi

if [ -z "${BV_BENCH_SPEED_ONLY:-}" ] && [ -x "$build/tools/brevane/brevane" ]; then
  echo
  echo "== bench_tag.sh"
  bash "$src/bench/bench_tag.sh" "$build/tools/brevane/brevane"
  echo
  echo "== bench_throughput.sh"
  bash "$src/bench/bench_throughput.sh" "$build"
  BV_THROUGHPUT_ONLY=probe BV_PROBE_MATERIAL=speech bash "$src/bench/bench_throughput.sh" "$build"
fi

if [ -z "${BV_BENCH_SPEED_ONLY:-}" ] && [ -x "$build/tools/brevane/brevane" ]; then
  echo
  echo "== ceiling_table.sh"
  bash "$src/bench/ceiling_table.sh" "$build/tools/brevane/brevane"
fi

if [ -z "${BV_BENCH_SPEED_ONLY:-}" ] && [ -x "$build/tools/brevane/brevane" ]; then
  echo
  echo "== progress_estimate.py"
  /usr/bin/python3 "$src/bench/progress_estimate.py" "$build/tools/brevane/brevane"
fi
