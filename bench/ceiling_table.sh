#!/usr/bin/env bash
# The ceiling and the target on the written file: every output format on
# speech, drum-like and hot float material, enhanced to -16 LUFS under the
# default -1.5 dBTP ceiling, then measured by the ffmpeg tool's ebur128
# (true peak and integrated loudness of the file as written), with the
# encodes the library used and whether its note names a missed target.
#   bench/ceiling_table.sh [BREVANE]   (default build/bench-rel/tools/brevane/brevane)
# Prints one row per output and a summary: outputs over the ceiling by more
# than 0.05 dB, and outputs more than 0.5 LU from the target without a note.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$src/build/bench-rel/tools/brevane/brevane}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff="ffmpeg -nostdin -hide_banner -loglevel error -y"
a=/usr/share/sounds/alsa

# Speech: the alsa voices, one quiet and one loud; drums: decaying noise
# bursts with hard attacks over a low tone; hot: a float file whose
# transients reach +3 dBFS.
$ff -i $a/Front_Center.wav -i $a/Rear_Center.wav -i $a/Front_Left.wav \
  -filter_complex "[0]volume=-14dB[q];[q][1][2]concat=n=3:v=0:a=1,aloop=loop=3:size=200000" \
  -ar 48000 -ac 2 -c:a pcm_s16le "$work/speech.wav"
$ff -f lavfi -i "aevalsrc='0.9*exp(-mod(t\,0.5)*18)*(random(0)*2-1)+0.2*sin(2*PI*55*t)':s=44100:d=20" \
  -ac 2 -c:a pcm_s16le "$work/drums.wav"
$ff -f lavfi -i "aevalsrc='1.4*exp(-mod(t\,0.75)*9)*sin(2*PI*180*t)+0.1*(random(0)*2-1)':s=48000:d=20" \
  -ac 2 -c:a pcm_f32le "$work/hot.wav"

over=0 missed=0 total=0
printf '%-8s %-5s %9s %9s %7s  %s\n' material fmt "TP dBTP" "I LUFS" passes note
for m in speech drums hot; do
  for f in wav flac m4a mp3 ogg opus; do
    out="$work/out-$m.$f"
    json=$("$bin" enhance -f --json --target -16 "$work/$m.wav" "$out" 2>/dev/null)
    stats=$(ffmpeg -nostdin -hide_banner -i "$out" -af ebur128=peak=true -f null - 2>&1)
    tp=$(printf '%s\n' "$stats" | awk '/True peak:/{getline; v=$2} END{print v}')
    il=$(printf '%s\n' "$stats" | awk '/Integrated loudness:/{getline; v=$2} END{print v}')
    passes=$(printf '%s' "$json" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("ceiling_passes",1))')
    note=$(printf '%s' "$json" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("loudnorm_note",""))')
    total=$((total + 1))
    flag=""
    if awk -v t="$tp" 'BEGIN{exit !(t > -1.5 + 0.05)}'; then
      over=$((over + 1))
      flag=" OVER"
    fi
    if awk -v i="$il" 'BEGIN{d=i+16; if (d<0) d=-d; exit !(d > 0.5)}' && [[ $note != *reached* ]]; then
      missed=$((missed + 1))
      flag="$flag MISS"
    fi
    printf '%-8s %-5s %9s %9s %7s  %s%s\n' "$m" "$f" "$tp" "$il" "$passes" "${note:0:60}" "$flag"
  done
done
echo "over the ceiling: $over of $total; off target without a note: $missed of $total"
