#!/usr/bin/env bash
# The command keeps an input's tags and cover unless told --no-metadata; the
# library's own default (no "keep_metadata") keeps none.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "sine=f=440:d=4" \
  -f lavfi -i "color=c=red:s=32x32:d=1" -map 0 -map 1 -frames:v 1 -c:a aac -c:v png \
  -disposition:v attached_pic -metadata title=Episode -metadata artist=Host "$work/in.m4a"

title() { ffprobe -v error -show_entries format_tags=title -of default=nw=1:nk=1 "$1"; }
streams() { ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$1" | sort | tr '\n' ' '; }

run enhance "$work/in.m4a" "$work/kept.m4a" -q
expect_status 0 "enhance with the command's defaults"
[ "$(title "$work/kept.m4a")" = "Episode" ] || bad "the title was not kept: '$(title "$work/kept.m4a")'"
[ "$(streams "$work/kept.m4a")" = "audio video " ] || bad "the cover was not kept: $(streams "$work/kept.m4a")"

run enhance "$work/in.m4a" "$work/plain.m4a" -q --no-metadata
expect_status 0 "enhance --no-metadata"
[ -z "$(title "$work/plain.m4a")" ] || bad "--no-metadata kept the title"
[ "$(streams "$work/plain.m4a")" = "audio " ] || bad "--no-metadata kept the cover: $(streams "$work/plain.m4a")"

# Batch carries the same default.
mkdir -p "$work/eps" && cp "$work/in.m4a" "$work/eps/ep1.m4a"
run batch "$work/eps" "$work/eps-out" -q -j 1
expect_status 0 "batch with the command's defaults"
[ "$(title "$work/eps-out/ep1.m4a")" = "Episode" ] || bad "batch did not keep the title"

# Through the exported function with no options the library keeps nothing.
"$BV_HOST" enhance "$work/in.m4a" "$work/lib.m4a" "{}" >/dev/null 2>&1 || bad "bv_host enhance failed"
[ -z "$(title "$work/lib.m4a")" ] || bad "the library kept tags without keep_metadata"

finish
