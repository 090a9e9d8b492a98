#!/usr/bin/env bash
# brevane tag against loudgain (installed here when missing): the gains and
# peaks both write on the same files, and the time to tag 100 files (20 of
# each of flac, mp3, m4a, ogg and opus) on the same cores.
#   bench/bench_tag.sh [BREVANE]     (default build/distro/tools/brevane/brevane)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
brevane=${1:-$src/build/distro/tools/brevane/brevane}
cores=${BV_BENCH_CORES:-4}
if ! command -v loudgain >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then apt-get install -y -q loudgain >/dev/null; else sudo -n apt-get install -y -q loudgain >/dev/null; fi
fi
work=$(mktemp -d /tmp/bvtag.XXXXXX)
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }

# 100 files of about 12 s: the alsa-utils prompts over pink noise, each at
# its own level.
a=/usr/share/sounds/alsa
ff -i $a/Front_Center.wav -i $a/Front_Left.wav -i $a/Front_Right.wav -i $a/Rear_Center.wav \
  -i $a/Rear_Left.wav -i $a/Rear_Right.wav -filter_complex "concat=n=6:v=0:a=1,aresample=44100" \
  "$work/speech.wav"
mkdir -p "$work/set"
n=0
for ext in flac mp3 m4a ogg opus; do
  case $ext in
    flac) codec=(-c:a flac) ;; mp3) codec=(-c:a libmp3lame -b:a 160k) ;; m4a) codec=(-c:a aac -b:a 160k) ;;
    ogg) codec=(-c:a libvorbis -q:a 5) ;; opus) codec=(-c:a libopus -b:a 96k) ;;
  esac
  for i in $(seq 1 20); do
    n=$((n + 1))
    vol=$(( (n * 7) % 23 - 18 ))
    ff -i "$work/speech.wav" -f lavfi -i "anoisesrc=c=pink:a=0.02:d=13:r=44100:seed=$n" \
      -filter_complex "[0:a]aformat=channel_layouts=stereo[s];[s][1:a]amix=inputs=2:duration=first:normalize=0,volume=${vol}dB" \
      "${codec[@]}" -metadata title="file $n" "$work/set/f$(printf %03d $n).$ext" &
    if (( n % 8 == 0 )); then wait; fi
  done
done
wait

# Gains and peaks: loudgain's scan against brevane's report of the same files.
cp -r "$work/set" "$work/b"
loudgain -q -O "$work/set"/* 2>/dev/null | tail -n +2 | awk -F'\t' '{ sub(/ dB$/, "", $9); print $1 "\t" $9 "\t" $4 }' \
  | sed "s|$work/set/||" | sort >"$work/lg.tsv"
"$brevane" tag --json -j "$cores" "$work/b"/* >"$work/b.json"
python3 - "$work/b.json" "$work/lg.tsv" "$work/b" <<'PY'
import json, sys
rep = json.load(open(sys.argv[1]))
lg = {}
for line in open(sys.argv[2]):
    f, g, p = line.rstrip("\n").split("\t")
    lg[f] = (float(g), float(p))
gd, pd, worst = [], [], ("", 0)
for f in rep["files"]:
    name = f["path"].rsplit("/", 1)[1]
    if name not in lg or not f["ok"]:
        print("missing:", name); continue
    g = round(f["track_gain_db"], 2)
    p = 10 ** (f["peak_dbtp"] / 20)
    gd.append(abs(g - lg[name][0]))
    pd.append(abs(20 * __import__("math").log10(p / lg[name][1])))
    if gd[-1] > worst[1]: worst = (name, gd[-1])
print(f"files compared: {len(gd)}")
print(f"track gain |brevane - loudgain|: max {max(gd):.3f} dB, mean {sum(gd)/len(gd):.4f} dB, within 0.01 dB: {sum(d <= 0.0100001 for d in gd)} of {len(gd)}")
print(f"true peak  |brevane - loudgain|: max {max(pd):.4f} dB, mean {sum(pd)/len(pd):.5f} dB, within 0.01 dB: {sum(d <= 0.01 for d in pd)} of {len(pd)}")
PY

# Speed: tagging (measure and write) the 100 files, on $cores cores.
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
cp -r "$work/set" "$work/c1"; cp -r "$work/set" "$work/c2"; cp -r "$work/set" "$work/c3"
tb=$(t "$brevane" tag -j "$cores" "$work/c1"/*)
tl=$(t loudgain -q -s i "$work/c2"/*)
tp=$(t sh -c "ls $work/c3/* | parallel -j $cores loudgain -q -s i {}")
echo "tag 100 files: brevane -j $cores ${tb} s; loudgain (one process) ${tl} s; loudgain, $cores at once (GNU parallel) ${tp} s"
