#!/usr/bin/env bash
# Makes the test media into the directory given, with the ffmpeg tool that
# the setup installs. Deterministic and small; rebuilt on every test run.
# Files whose exact sample values matter are written by the tests themselves.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
bx=(-fflags +bitexact -flags:a +bitexact)
tone="sine=frequency=440:sample_rate=44100:duration=1"

# One second of a 440 Hz tone, stereo, 44.1 kHz, as 16-bit wav.
ff -f lavfi -i "$tone" -ac 2 -c:a pcm_s16le s16.wav

# The same tone in the other wav sample formats and in the compressed
# formats (each run makes several outputs from one input).
st=(-ac 2 "${bx[@]}")
ff -f lavfi -i "$tone" \
  "${st[@]}" -c:a pcm_u8 u8.wav \
  "${st[@]}" -c:a pcm_s32le s32.wav \
  "${st[@]}" -c:a pcm_f32le float.wav \
  "${st[@]}" -c:a flac flac.flac \
  "${st[@]}" -c:a libmp3lame -b:a 128k mp3.mp3 \
  "${st[@]}" -c:a libvorbis -q:a 3 vorbis.ogg \
  "${st[@]}" -c:a aac -b:a 96k -movflags +faststart m4a.m4a

# A video stream first, then an audio stream (22.05 kHz mono, 1 s).
ff -f lavfi -i "testsrc=size=32x32:rate=5:duration=1" \
  -f lavfi -i "sine=frequency=300:sample_rate=22050:duration=1" \
  "${bx[@]}" -map 0:v -map 1:a -c:v mpeg4 -c:a pcm_s16le video_audio.mkv

# Two audio streams: a 2 s stereo one without the default mark, then a
# 0.5 s mono 16 kHz one marked default, which is the one FFmpeg ranks best.
ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" \
  -f lavfi -i "sine=frequency=880:sample_rate=16000:duration=0.5" \
  "${bx[@]}" -map 0:a -map 1:a -ac:0 2 -c:a pcm_s16le \
  -disposition:a:0 0 -disposition:a:1 default two_audio.mkv

# Six channels (5.1) and ten channels of 16-bit wav, 8 kHz, 0.5 s. Channel
# k of the ten-channel file is the constant k/32 of full scale
# (k * 1024 as 16-bit), so their mean is 4608.
ff -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.5" "${bx[@]}" \
  -af "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0" -c:a pcm_s16le six.wav
ff -f lavfi -i "aevalsrc=0|1/32|2/32|3/32|4/32|5/32|6/32|7/32|8/32|9/32:s=8000:d=0.5" \
  "${bx[@]}" -c:a pcm_s16le ten.wav

# A wav whose data chunk is empty.
ff -f lavfi -i "anullsrc=r=44100:cl=stereo" -t 0 "${bx[@]}" -c:a pcm_s16le empty.wav

# The first 70% of the flac file (its 8 KiB of header padding included): a
# stream cut off in the middle of its audio.
head -c "$(($(stat -c %s flac.flac) * 7 / 10))" flac.flac >truncated.flac

# A file with only a video stream.
ff -f lavfi -i "testsrc=size=32x32:rate=5:duration=1" "${bx[@]}" -c:v mpeg4 video_only.mkv

# Text that no demuxer recognises, under an audio file's name.
printf 'this is a plain text file, not a recording\n%.0s' {1..20} >not_media.wav

echo "fixtures ready in $out"
