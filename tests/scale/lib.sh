# Helpers of the scale-out tests, on top of the command's shell test helpers:
# a small mixed directory and its unsharded report.
source "$(dirname "${BASH_SOURCE[0]}")/../cli/lib.sh"

# make_mixed DIR: files that enhance, one that fails, two that share an
# output name, and names that are skipped.
make_mixed() {
  local d=$1 fx=$BV_FIXTURES
  mkdir -p "$d"
  cp "$fx/s16.wav" "$d/a.wav"
  cp "$fx/flac.flac" "$d/b.flac"
  cp "$fx/mp3.mp3" "$d/c.mp3"
  cp "$fx/vorbis.ogg" "$d/d.ogg"
  cp "$fx/m4a.m4a" "$d/talk.m4a"
  cp "$fx/m4a.m4a" "$d/talk.mkv"
  cp "$fx/u8.wav" "$d/e.wav"
  cp "$fx/s16.wav" "$d/f g.wav"
  cp "$fx/not_media.wav" "$d/broken.wav"
  echo notes >"$d/readme.txt"
  mkdir "$d/sub.wav"
}

# Options that keep the runs short.
quick=(--no-loudnorm -q)
