# The hand-made loudness pipeline the benchmarks compare against, as a user
# types it: loudnorm's measuring pass with its figures read from the JSON
# summary, then the linear second pass encoded as aac at 192 kb/s (the
# library's m4a rate), or as 16-bit PCM when OUT ends in .wav. Sourced by
# the benchmark scripts.
#   hand_loudnorm IN OUT [PRE]     PRE: a filter chain ahead of loudnorm
hand_loudnorm() {
  local in=$1 out=$2 pre=${3:-} j codec=(-c:a aac -b:a 192k)
  [ "${out%.wav}" = "$out" ] || codec=(-c:a pcm_s16le)
  j=$(ffmpeg -nostdin -hide_banner -nostats -i "$in" \
    -af "${pre}loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json" -f null - 2>&1 | tail -n 12)
  field() { echo "$j" | sed -n "s/.*\"$1\" : \"\\(.*\\)\".*/\\1/p"; }
  ffmpeg -nostdin -loglevel error -y -i "$in" -af \
    "${pre}loudnorm=I=-14:TP=-1.5:LRA=11:measured_I=$(field input_i):measured_TP=$(field input_tp):measured_LRA=$(field input_lra):measured_thresh=$(field input_thresh):offset=$(field target_offset):linear=true" \
    "${codec[@]}" "$out"
}
