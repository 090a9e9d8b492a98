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

# On a pipe: nothing but the report.
status=0
"$BREVANE" enhance "$fx/s16.wav" "$work/c.wav" 2>"$work/err" | cat >"$work/out" || status=$?
expect_status 0 "enhance on a pipe"
grep -q '%' "$work/err" && bad "progress on a pipe: $(cat -v "$work/err")"
status=0
"$BREVANE" batch "$work/in" "$work/out_dir2" 2>"$work/err" | cat >/dev/null || status=$?
grep -q '%' "$work/err" && bad "batch progress on a pipe: $(cat -v "$work/err")"

finish
