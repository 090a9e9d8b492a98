#!/usr/bin/env bash
# Which of the measuring pass's figures loudnorm's dynamic second pass
# uses, and how much each matters, with the ffmpeg tool alone:
#   bench/onepass_dynamic_offset.sh [DIR]     (default /tmp/bvbench_onepass)
# For quiet speech that needs dynamic processing (the alsa prompts joined,
# 5 dB down; 10 minutes of them with pauses over quiet pink noise at -22
# LUFS, at 44.1 kHz stereo and at 16 kHz mono) and for pink noise, at
# targets from -10 to -16 LUFS, it prints the output's integrated loudness
# and true peak (ebur128=peak=true at 48 kHz) of the second pass fed
#   - the measuring pass's figures and offset (the two-pass output),
#   - the measuring pass's figures with offset 0,
#   - the meter's figures (ebur128=peak=true: I, TP, LRA, threshold) with
#     offset 0, with the threshold left out (-70), and with the measuring
#     pass's offset,
#   - the meter's figures with the offset estimated from them:
#     e^2 / (e + 3.5), e the dB by which one gain to the target would take
#     the true peak over the ceiling (0 where it would not).
set -euo pipefail
dir=${1:-/tmp/bvbench_onepass}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cd "$dir"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
. "$here/alsa_prompts.sh"
joined() { alsa_prompts "$@"; } # $1: pause after each prompt (s), $2: output
[ -f speech_q.wav ] || { joined 0.3 j1.wav && ff -i j1.wav -af volume=-5dB -c:a pcm_s16le speech_q.wav; }
if [ ! -f long.wav ]; then
  joined 1.2 j2.wav
  ff -stream_loop -1 -i j2.wav -f lavfi -i anoisesrc=color=pink:amplitude=0.003:seed=7:sample_rate=48000 \
    -filter_complex "[0:a][1:a]amix=inputs=2:duration=first:normalize=0,volume=-0.4dB" -t 600 \
    -ar 44100 -ac 2 -c:a pcm_s16le long.wav
  ff -i long.wav -ar 16000 -ac 1 -c:a pcm_s16le long16.wav
fi
[ -f pink.wav ] || ff -f lavfi -i anoisesrc=color=pink:amplitude=0.05:seed=3:sample_rate=44100:duration=20 \
  -c:a pcm_s16le pink.wav

C=-1.5
out() { # $1 input, $2 target, $3 loudnorm's figures
  ffmpeg -nostdin -hide_banner -nostats -i "$1" \
    -af "loudnorm=I=$2:TP=$C:LRA=11:$3:linear=true,aresample=48000,ebur128=peak=true" -f null - 2>&1 |
    tail -n 12 | awk '/I:/{i=$2} /Peak:/{p=$2} END{printf "%6.1f %5.1f", i, p}'
}
printf "%-12s %4s | %-32s | %-27s | %s\n" input target "measuring pass: I TP LRA thresh offset" \
  "meter: I TP LRA thresh" "output I TP: two passes | theirs, offset 0 | ours, offset 0 | ours, no thresh | ours, their offset | ours, estimated offset (est)"
run() { # $1 input, $2 target
  local j m field mi mtp mlra mth e est
  j=$(ffmpeg -nostdin -hide_banner -nostats -i "$1" -af "loudnorm=I=$2:TP=$C:LRA=11:print_format=json" -f null - 2>&1 | tail -n 12)
  field() { echo "$j" | sed -n "s/.*\"$1\" : \"\\(.*\\)\".*/\\1/p"; }
  m=$(ffmpeg -nostdin -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 | tail -n 12)
  mi=$(echo "$m" | sed -n 's/ *I: *\(.*\) LUFS/\1/p')
  mth=$(echo "$m" | sed -n 's/ *Threshold: *\(.*\) LUFS/\1/p' | head -n 1)
  mlra=$(echo "$m" | sed -n 's/ *LRA: *\(.*\) LU$/\1/p')
  mtp=$(echo "$m" | sed -n 's/ *Peak: *\(.*\) dBFS/\1/p')
  e=$(awk -v tp="$mtp" -v i="$mi" -v t="$2" -v c="$C" 'BEGIN{e=tp+t-i-c; if(e<0)e=0; print e}')
  est=$(awk -v e="$e" 'BEGIN{printf "%.2f", e*e/(e+3.5)}')
  local theirs="measured_I=$(field input_i):measured_TP=$(field input_tp):measured_LRA=$(field input_lra):measured_thresh=$(field input_thresh)"
  local ours="measured_I=$mi:measured_TP=$mtp:measured_LRA=$mlra:measured_thresh=$mth"
  printf "%-12s %4s | %6s %6s %5s %6s %5s | %6s %6s %5s %6s | %s | %s | %s | %s | %s | %s (%s)\n" "$1" "$2" \
    "$(field input_i)" "$(field input_tp)" "$(field input_lra)" "$(field input_thresh)" "$(field target_offset)" \
    "$mi" "$mtp" "$mlra" "$mth" \
    "$(out "$1" "$2" "$theirs:offset=$(field target_offset)")" "$(out "$1" "$2" "$theirs:offset=0")" \
    "$(out "$1" "$2" "$ours:offset=0")" \
    "$(out "$1" "$2" "measured_I=$mi:measured_TP=$mtp:measured_LRA=$mlra:measured_thresh=-70:offset=0")" \
    "$(out "$1" "$2" "$ours:offset=$(field target_offset)")" "$(out "$1" "$2" "$ours:offset=$est")" "$est"
}
for t in -10 -12 -14 -16; do run speech_q.wav "$t"; done
for t in -12 -14; do run long.wav "$t"; done
run long16.wav -14
for t in -10 -12 -14; do run pink.wav "$t"; done
