#!/usr/bin/env bash
# Ctrl-C and SIGTERM during an enhance: status 130, the message "cancelled",
# no output or temporary file left, and an existing destination unchanged.
# The same while probe or enhance waits on standard input, and when the
# reader of standard output goes away (| head).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
fx=$BV_FIXTURES

# Two minutes of a tone in pink noise, denoised: long enough to be under
# way when the signal arrives.
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "sine=frequency=300:sample_rate=44100:duration=120" \
  -f lavfi -i "anoisesrc=d=120:c=pink:r=44100:a=0.05" \
  -filter_complex amix=inputs=2 -ac 1 -c:a flac "$work/long.flac"

# Starts an enhance of the long file to $1, sends signal $2 once it is under
# way, and waits for it.
cancel_run() {
  "$BREVANE" enhance "$work/long.flac" "$1" --denoise 6 -f >"$work/out" 2>"$work/err" &
  local pid=$!
  sleep 1.5
  kill -s "$2" "$pid"
  status=0
  wait "$pid" || status=$?
}

mkdir "$work/fresh"
cancel_run "$work/fresh/out.flac" INT
expect_status 130 "SIGINT"
expect_contains "$work/err" "brevane: cancelled" "SIGINT"
[ -z "$(ls -A "$work/fresh")" ] || bad "SIGINT left files behind: $(ls -A "$work/fresh")"
[ ! -s "$work/out" ] || bad "SIGINT: printed a report"

mkdir "$work/kept"
cp "$fx/flac.flac" "$work/kept/out.flac"
cancel_run "$work/kept/out.flac" TERM
expect_status 130 "SIGTERM"
expect_contains "$work/err" "brevane: cancelled" "SIGTERM"
cmp -s "$fx/flac.flac" "$work/kept/out.flac" || bad "SIGTERM changed the existing destination"
[ "$(ls -A "$work/kept")" = out.flac ] || bad "SIGTERM left files behind: $(ls -A "$work/kept")"

# A signal while the picture is measured (the output is in place by then):
# status 130 and no picture, the output left as written.
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "sine=frequency=300:sample_rate=48000:duration=900" -c:a flac "$work/ten.flac"
"$BREVANE" enhance "$work/ten.flac" "$work/ten-out.flac" --no-loudnorm --plot "$work/ten.svg" \
  >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1200); do
  [ -e "$work/ten-out.flac" ] && break
  sleep 0.05
done
kill -s TERM "$pid"
status=0
wait "$pid" || status=$?
expect_status 130 "SIGTERM while the picture is measured"
expect_contains "$work/err" "brevane: cancelled" "SIGTERM while the picture is measured"
[ ! -e "$work/ten.svg" ] || bad "SIGTERM while the picture is measured: the picture was written"
[ -z "$(ls -A "$work" | grep '^\.ten')" ] || bad "SIGTERM while the picture is measured left a temporary"

# A signal while waiting on standard input (a pipe held open, nothing
# written): status 130, and the private copy of standard input is gone.
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
mkfifo "$work/fifo"
for args in "probe -" "enhance - $work/fresh/stdin.flac"; do
  for sig in INT TERM; do
    sleep 60 >"$work/fifo" &
    writer=$!
    # shellcheck disable=SC2086
    "$BREVANE" $args <"$work/fifo" >"$work/out" 2>"$work/err" &
    pid=$!
    # The private folder is made once the signals are taken over.
    for _ in $(seq 300); do
      [ -n "$(ls -A "$TMPDIR")" ] && break
      sleep 0.05
    done
    kill -s "$sig" "$pid"
    kill "$writer"
    wait "$writer" 2>/dev/null || true
    status=0
    wait "$pid" || status=$?
    expect_status 130 "$args: SIG$sig while reading standard input"
    expect_contains "$work/err" "brevane: cancelled" "$args: SIG$sig while reading standard input"
    [ -z "$(ls -A "$TMPDIR")" ] || bad "$args: SIG$sig left $(ls -A "$TMPDIR")"
  done
done
[ -z "$(ls -A "$work/fresh")" ] || bad "a cancelled enhance of - wrote $(ls -A "$work/fresh")"

# The reader of standard output goes away: the work stops as a cancel stops
# it, status 1 with the reason, and no temporary is left in the output
# folder or in TMPDIR.
mkdir "$work/many"
for i in 1 2 3 4; do cp "$work/long.flac" "$work/many/t$i.flac"; done
{
  st=0
  "$BREVANE" batch "$work/many" "$work/many-out" -j 2 --denoise 6 2>"$work/err" || st=$?
  echo $st >"$work/status"
} | head -n 1 >/dev/null
status=$(cat "$work/status")
expect_status 1 "batch | head -n 1"
expect_contains "$work/err" "cannot write to standard output: Broken pipe" "batch | head -n 1"
[ -z "$(ls -A "$work/many-out" | grep -v '^t[1-4]\.flac$')" ] ||
  bad "batch | head -n 1 left $(ls -A "$work/many-out")"
{
  st=0
  "$BREVANE" enhance - - --format wav <"$fx/s16.wav" 2>"$work/err" || st=$?
  echo $st >"$work/status"
} | head -c 1 >/dev/null
status=$(cat "$work/status")
expect_status 1 "enhance - - | head -c 1"
expect_contains "$work/err" "cannot write to standard output: Broken pipe" "enhance - - | head -c 1"
[ -z "$(ls -A "$TMPDIR")" ] || bad "enhance - - | head -c 1 left $(ls -A "$TMPDIR")"

finish
