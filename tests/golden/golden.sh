#!/usr/bin/env bash
# Enhances a fixed set of inputs with a fixed set of options at 1, 2 and 4
# threads and compares a digest of every output file and report with the
# digests recorded for this FFmpeg (tests/golden/<libavcodec version>.txt).
# Restructuring the enhance call must not change a byte of what it writes.
#
#   golden.sh BREVANE            check (skipped when this FFmpeg has no record)
#   golden.sh BREVANE --record   write the record for this FFmpeg
set -euo pipefail
bin=$(realpath "$1")
mode=${2:-check}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ffv=$("$bin" version | sed -E 's/.*libavformat ([0-9.]+).*/\1/')
record="$here/lavf-$ffv.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
bx=(-fflags +bitexact -flags:a +bitexact)
a=/usr/share/sounds/alsa

# Speech, mono 48 kHz, 12 dB quiet; the same much quieter with one loud
# shout (a file the second pass levels dynamically); a stereo tone-and-noise
# bed at 44.1 kHz with clicks; a 5.1 mix.
ff -i $a/Front_Center.wav -i $a/Front_Left.wav -i $a/Rear_Center.wav \
  -filter_complex "concat=n=3:v=0:a=1,volume=-12dB" "${bx[@]}" -ar 48000 -c:a pcm_s16le talk.wav
ff -i talk.wav -filter_complex "volume=-18dB[q];[0]volume=+16dB,atrim=0:0.6[l];[l][q]concat=n=2:v=0:a=1" \
  "${bx[@]}" -c:a pcm_s16le dyn.wav
ff -f lavfi -i "sine=frequency=220:sample_rate=44100:duration=6" \
  -f lavfi -i "anoisesrc=color=pink:seed=7:amplitude=0.05:sample_rate=44100:duration=6" \
  -filter_complex "[0][1]amix=inputs=2:normalize=0,volume=-20dB,aeval='val(0)+if(eq(mod(n\,22050)\,100)\,0.8\,0)':c=same,pan=stereo|c0=c0|c1=0.7*c0" \
  "${bx[@]}" -c:a flac bed.flac
ff -f lavfi -i "sine=frequency=300:sample_rate=48000:duration=4" \
  -filter_complex "volume=-18dB,pan=5.1|FL=c0|FR=0.8*c0|FC=0.6*c0|LFE=0.2*c0|BL=0.4*c0|BR=0.3*c0" \
  "${bx[@]}" -c:a pcm_s16le surround.wav

# A file's digest; Ogg pages carry a random serial number, so for Ogg
# files the digest is that of the audio packets.
digest() {
  case "$1" in
    *.ogg | *.opus) ffmpeg -nostdin -loglevel error -i "$1" -map 0:a -c copy -f md5 - | cut -c5-20 ;;
    *) sha256sum <"$1" | cut -c1-16 ;;
  esac
}

# name  input  output-extension  options
cases=(
  "def talk.wav m4a {}"
  "chain talk.wav flac {\"denoise\":6,\"eq\":\"podcast\",\"repair_clicks\":true}"
  "one talk.wav mp3 {\"loudness_passes\":1,\"target_lufs\":-16}"
  "dyn dyn.wav wav {}"
  "dyn1 dyn.wav ogg {\"loudness_passes\":1}"
  "peak bed.flac wav {\"normalize_peak\":true,\"repair_clicks\":true}"
  "bed bed.flac opus {\"eq\":\"music\",\"target_lufs\":-18}"
  "skip talk.wav flac {\"skip_within_lu\":20}"
  "surr surround.wav flac {\"target_lufs\":-20}"
)
out=digests.txt
: >"$out"
for c in "${cases[@]}"; do
  read -r name in ext opts <<<"$c"
  for t in 1 2 4; do
    o="${opts%\}}"
    [ "$o" = "{" ] && o="{\"threads\":$t}" || o="$o,\"threads\":$t}"
    # The same output name in a folder per thread count, so that the
    # reports can be compared across thread counts too.
    mkdir -p "t$t"
    dst="$name.$ext"
    (cd "t$t" && "$bin" enhance --json --options "$o" "../$in" "$dst" >"$dst.json" 2>"$dst.err") ||
      { echo "golden: enhance failed for $name at $t threads:"; cat "t$t/$dst.err"; exit 1; }
    printf '%s %s %s %s\n' "$name" "$t" "$(digest "t$t/$dst")" \
      "$(sha256sum <"t$t/$dst.json" | cut -c1-16)" >>"$out"
  done
done
if [ "$mode" = --record ]; then
  cp "$out" "$record"
  echo "golden: recorded $(wc -l <"$out") outputs in $record"
  exit 0
fi
if [ ! -f "$record" ]; then
  echo "golden: no record for libavformat $ffv; skipped"
  exit 77
fi
if ! diff -u "$record" "$out"; then
  echo "golden: outputs or reports differ from the record (above: - recorded, + now)"
  exit 1
fi
echo "golden: $(wc -l <"$out") outputs and reports as recorded"
