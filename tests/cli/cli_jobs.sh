#!/usr/bin/env bash
# batch -j 4 gives the same report and the same files as -j 1.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
fx=$BV_FIXTURES

mkdir "$work/in"
cp "$fx/s16.wav" "$fx/flac.flac" "$fx/mp3.mp3" "$fx/vorbis.ogg" "$fx/m4a.m4a" "$fx/u8.wav" \
  "$fx/float.wav" "$fx/video_audio.mkv" "$fx/not_media.wav" "$fx/six.wav" "$work/in/"
echo notes >"$work/in/readme.txt"

run batch "$work/in" "$work/one" -j 1 --json --denoise 2
cp "$work/out" "$work/one.json"
run batch "$work/in" "$work/four" -j 4 --json --denoise 2
cmp -s "$work/one.json" "$work/out" || bad "reports differ: $(cat "$work/one.json") vs $(cat "$work/out")"
expect_contains "$work/out" '"failed":1' "-j 4 report"
# Ogg streams get a random serial number, so those files differ anyway.
for f in "$work/one"/*; do
  case "$f" in *.ogg | *.opus) continue ;; esac
  cmp -s "$f" "$work/four/$(basename "$f")" || bad "$(basename "$f") differs between -j 1 and -j 4"
done
[ "$(ls "$work/one")" = "$(ls "$work/four")" ] || bad "other files written with -j 4"

finish
