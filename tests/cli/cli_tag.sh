#!/usr/bin/env bash
# brevane tag: tags that players read (checked with mutagen), audio that
# decodes to the same samples, cover art kept, and the exit statuses.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
pcm_md5() { ffmpeg -nostdin -loglevel error -i "$1" -map 0:a -f s16le - | md5sum | cut -d' ' -f1; }

a=/usr/share/sounds/alsa
ff -i $a/Front_Center.wav -i $a/Front_Left.wav -filter_complex "concat=n=2:v=0:a=1" "$work/src.wav"
ff -f lavfi -i color=c=red:s=32x32:d=1 -frames:v 1 "$work/cover.png"
for e in flac mp3 m4a; do
  ff -i "$work/src.wav" -i "$work/cover.png" -map 0 -map 1 -c:v png -disposition:v:0 attached_pic \
    -metadata title="Title $e" "$work/t.$e"
done
ff -i "$work/src.wav" -c:a libvorbis -metadata title="Title ogg" "$work/t.ogg"
ff -i "$work/src.wav" -c:a libopus -metadata title="Title opus" "$work/t.opus"
files=("$work/t.flac" "$work/t.mp3" "$work/t.m4a" "$work/t.ogg" "$work/t.opus")
declare -A md5
for f in "${files[@]}"; do md5[$f]=$(pcm_md5 "$f"); done

run tag --album -j 3 "${files[@]}"
expect_status 0 "tag --album"
expect_contains "$work/out" "album:" "album line"
for f in "${files[@]}"; do
  [ "$(pcm_md5 "$f")" = "${md5[$f]}" ] || bad "$f decodes differently after tagging"
done

# What a player's tag reader sees.
if ! "$PY" - "$work" >"$work/mut" 2>&1 <<'PYEOF'; then
import sys, mutagen
d = sys.argv[1]
def one(v):
    v = v[0] if isinstance(v, list) else v
    return bytes(v).decode() if isinstance(v, (bytes, mutagen.mp4.MP4FreeForm)) else str(v)
ok = True
def check(cond, what):
    global ok
    if not cond:
        print("mutagen:", what); ok = False
for ext, keys, title, cover in [
    ("flac", ["replaygain_track_gain", "replaygain_track_peak", "replaygain_album_gain", "replaygain_album_peak"], "title", lambda m: len(m.pictures) == 1),
    ("ogg", ["replaygain_track_gain", "replaygain_track_peak", "replaygain_album_gain", "replaygain_album_peak"], "title", None),
    ("mp3", ["TXXX:REPLAYGAIN_TRACK_GAIN", "TXXX:REPLAYGAIN_TRACK_PEAK", "TXXX:REPLAYGAIN_ALBUM_GAIN", "TXXX:REPLAYGAIN_ALBUM_PEAK"], "TIT2", lambda m: any(k.startswith("APIC") for k in m.tags.keys())),
    ("m4a", ["----:com.apple.iTunes:REPLAYGAIN_TRACK_GAIN", "----:com.apple.iTunes:REPLAYGAIN_TRACK_PEAK", "----:com.apple.iTunes:REPLAYGAIN_ALBUM_GAIN", "----:com.apple.iTunes:REPLAYGAIN_ALBUM_PEAK"], "\xa9nam", lambda m: "covr" in m.tags),
    ("opus", ["r128_track_gain", "r128_album_gain"], "title", None),
]:
    m = mutagen.File(f"{d}/t.{ext}")
    for k in keys:
        check(k in m.tags, f"{ext}: no {k}")
        if k not in m.tags: continue
        v = one(m.tags[k])
        if k.lower().endswith("_gain") and ext != "opus":
            check(v.endswith(" dB") and abs(float(v[:-3])) < 30, f"{ext}: {k} = {v}")
        elif k.lower().endswith("_peak"):
            check(0 < float(v) < 2, f"{ext}: {k} = {v}")
        else:
            check(v.lstrip("-").isdigit() and abs(int(v)) < 32768, f"{ext}: {k} = {v}")
    check(title in m.tags and one(m.tags[title]) == f"Title {ext}", f"{ext}: title lost")
    if cover:
        check(cover(m), f"{ext}: cover lost")
sys.exit(0 if ok else 1)
PYEOF
  bad "tags: $(cat "$work/mut")"
fi

# The JSON report, and a file that cannot be tagged.
run tag --json "$work/t.flac" "$work/src.wav"
expect_status 1 "tag with a wav among the files"
"$PY" -c 'import json,sys; r=json.load(open(sys.argv[1])); assert r["tagged"]==1 and r["failed"]==1 and "cannot tag wav" in r["files"][1]["error"] and "album" not in r' "$work/out" \
  || bad "JSON report: $(cat "$work/out")"

run tag
expect_status 2 "tag without files"
expect_contains "$work/err" "expected at least one FILE" "usage error"
run tag --help
expect_status 0 "tag --help"
expect_contains "$work/out" "Usage: brevane tag FILE..." "tag help"
finish
