#!/usr/bin/env bash
# Makes the test media into the directory given, with the ffmpeg tool that
# the setup installs. Deterministic and small; rebuilt on every test run.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# One second of a 440 Hz tone, stereo, 44.1 kHz, as 16-bit wav.
ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" -ac 2 -c:a pcm_s16le s16.wav
echo "fixtures ready in $out"
