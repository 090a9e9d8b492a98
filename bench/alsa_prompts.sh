# Sourced by the benchmarks that need speech: alsa_prompts PAUSE OUT joins
# the eight alsa-utils prompts, each followed by PAUSE seconds of silence,
# into one 16-bit wav at OUT (48 kHz mono, the prompts' own format).
alsa_prompts() {
  local args=() fc="" cat="" i=0 n
  for n in Front_Center Front_Left Front_Right Rear_Center Rear_Left Rear_Right Side_Left Side_Right; do
    args+=(-i "/usr/share/sounds/alsa/$n.wav")
    fc+="[$i:a]apad=pad_dur=$1[p$i];"
    cat+="[p$i]"
    i=$((i + 1))
  done
  ffmpeg -nostdin -hide_banner -loglevel error -y "${args[@]}" \
    -filter_complex "${fc}${cat}concat=n=8:v=0:a=1" -c:a pcm_s16le "$2"
}
