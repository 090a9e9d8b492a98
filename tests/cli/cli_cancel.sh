#!/usr/bin/env bash
# Ctrl-C and SIGTERM during an enhance: status 130, the message "cancelled",
# no output or temporary file left, and an existing destination unchanged.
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

finish
