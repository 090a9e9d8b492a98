#!/usr/bin/env bash
# The progress bar: drawn on standard error when it is a terminal (a
# pseudo-terminal made by script(1)), never on a pipe or with --quiet, and
# never mixed into standard output.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
fx=$BV_FIXTURES

# Runs the command line on a pseudo-terminal with standard output going to
# $work/out; what reached the terminal (standard error) lands in $work/tty.
on_tty() {
  status=0
  script -qfec "$1 >'$work/out'" "$work/tty" >/dev/null </dev/null || status=$?
}

on_tty "'$BREVANE' enhance '$fx/s16.wav' '$work/a.wav' --denoise 3"
expect_status 0 "enhance on a terminal"
grep -qE '[0-9]+% \[[#.]+\] (decode|measure|denoise|first loudness pass|second pass and encode|measure after) +[0-9]+:[0-9]{2} elapsed, ' \
  "$work/tty" || bad "no progress bar on the terminal: $(cat -v "$work/tty")"
grep -q $'\r' "$work/out" && bad "progress reached standard output: $(cat -v "$work/out")"
expect_contains "$work/out" "applied: denoise, loudnorm" "enhance report on a terminal"
# The bar is erased before the command ends: nothing of it follows the last
# line erase.
tty=$(cat -v "$work/tty")
case "${tty##*'^M^[[K'}" in
  *%*) bad "bar left on the terminal: ${tty: -80}" ;;
esac

on_tty "'$BREVANE' enhance '$fx/s16.wav' '$work/b.wav' --quiet"
expect_status 0 "enhance --quiet on a terminal"
grep -q '%' "$work/tty" && bad "--quiet drew a bar: $(cat -v "$work/tty")"

mkdir "$work/in"
cp "$fx/s16.wav" "$fx/flac.flac" "$work/in/"
on_tty "'$BREVANE' batch '$work/in' '$work/out_dir' -j 1"
expect_status 0 "batch on a terminal"
grep -qE '[0-9]+/[0-9]+ +[0-9]+% \[[#.]+\] ' "$work/tty" ||
  bad "no batch progress bar: $(cat -v "$work/tty")"

# A batch's bar moves by audio duration, and each file's line is printed
# as the file is done: a 30 s file then a 1 s one (one job, name order).
mkdir "$work/dur"
ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:duration=30" "$work/dur/a_long.wav"
ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:duration=1" "$work/dur/b_short.wav"
status=0
script -qfec "stty cols 200; '$BREVANE' batch '$work/dur' '$work/dur_out' -j 1 --no-loudnorm" "$work/tty" \
  >/dev/null </dev/null || status=$?
expect_status 0 "batch by duration on a terminal"
/usr/bin/python3 - "$work/tty" <<'PY' 2>"$work/py_err" || bad "batch by duration: $(cat "$work/py_err")"
import re, sys
tty = open(sys.argv[1], "rb").read().decode("utf-8", "replace").replace("\r", "\n")
done_line = tty.find("ok  a_long.wav")
second = [m for m in re.finditer(r"1/2 +(\d+)% .*b_short\.wav", tty)]
if done_line < 0 or not second:
    sys.exit(f"no line for a_long.wav or no bar for b_short.wav: {tty!r}")
if not done_line < second[0].start():
    sys.exit(f"a_long.wav's line came after the next file started: {tty!r}")
# The long file is 30 of the 31 seconds: the bar stands past 90% once it is done.
if int(second[0].group(1)) < 90:
    sys.exit(f"bar at {second[0].group(1)}% after the long file: {tty!r}")
if tty.find("ok  b_short.wav") < second[0].start() or "2 enhanced" not in tty:
    sys.exit(f"b_short.wav's line or the totals missing: {tty!r}")
PY

# -v: each stage of each file has a line.
run batch "$work/dur" "$work/dur_v" -j 1 --no-loudnorm -v
for l in "brevane: a_long.wav: decode" "brevane: b_short.wav: second pass and encode"; do
  expect_contains "$work/err" "$l" "batch -v"
done

# On a pipe: nothing but the report.
status=0
"$BREVANE" enhance "$fx/s16.wav" "$work/c.wav" 2>"$work/err" | cat >"$work/out" || status=$?
expect_status 0 "enhance on a pipe"
grep -q '%' "$work/err" && bad "progress on a pipe: $(cat -v "$work/err")"
status=0
"$BREVANE" batch "$work/in" "$work/out_dir2" 2>"$work/err" | cat >/dev/null || status=$?
grep -q '%' "$work/err" && bad "batch progress on a pipe: $(cat -v "$work/err")"

finish
