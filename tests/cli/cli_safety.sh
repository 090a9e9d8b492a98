#!/usr/bin/env bash
# What the command does with files people already have: side files never
# land on audio, nothing is replaced unasked, a dry run writes nothing,
# errors say why, the options document is checked, names in any case, - for
# standard input and output, and batches over files, folders and subfolders.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
fx=$BV_FIXTURES
cd "$work"
cp "$fx/s16.wav" ep1.wav
cp "$fx/s16.wav" ep2.wav
sum() { md5sum "$@" | cut -d' ' -f1 | tr '\n' ' '; }
orig=$(sum ep1.wav ep2.wav)

# Side files that would replace audio: usage errors, nothing written.
mkdir IN
cp "$fx/s16.wav" IN/a.wav
cp "$fx/s16.wav" IN/b.wav
in_sums=$(sum IN/a.wav IN/b.wav)
side_cases=(
  "probe --plot ep1.wav ep2.wav"
  "enhance --plot ep1.wav ep1.wav o1.wav"
  "enhance ep1.wav o1.wav --plot o1.wav"
  "enhance ep1.wav o1.flac --plot ep1.wav.svg --plot o1.flac"
  "batch --report IN/a.wav IN OUT"
  "batch IN OUT --html IN/b.wav"
  "batch IN OUT --html page.html --report page.html"
  "batch IN OUT --report IN"
  "probe ep1.wav --plot -"
  "enhance ep1.wav o1.wav --plot -"
  "batch IN OUT --report -"
  "batch IN OUT --html -"
)
for c in "${side_cases[@]}"; do
  # shellcheck disable=SC2086
  run $c
  expect_status 2 "side file '$c'"
  [ ! -e o1.wav ] && [ ! -e o1.flac ] && [ ! -e OUT ] && [ ! -e page.html ] && [ ! -e ./- ] ||
    bad "side file '$c': wrote something"
done
[ "$(sum ep1.wav ep2.wav)" = "$orig" ] || bad "a side file replaced an input"
[ "$(sum IN/a.wav IN/b.wav)" = "$in_sums" ] || bad "a side file replaced a batch input"
# A side file whose folder is missing fails before any work (exit 1, the
# reason given, no output); one in the OUT_DIR a batch makes is written.
unwritable_cases=(
  "probe ep1.wav --plot nodir/p.svg"
  "enhance ep1.wav o1.wav --plot nodir/p.svg"
  "batch IN OUT --report nodir/r.json"
  "batch IN OUT --html nodir/p.html"
  "batch IN OUT --report IN/a.wav.d/r.json"
)
for c in "${unwritable_cases[@]}"; do
  # shellcheck disable=SC2086
  run $c
  expect_status 1 "side file in a missing folder '$c'"
  expect_contains err ": No such file or directory" "side file in a missing folder '$c'"
  [ ! -e o1.wav ] && [ ! -e OUT ] || bad "side file in a missing folder '$c': wrote something"
done
run batch IN OUT2/sub --report OUT2/r.json --html ./OUT2/sub/p.html -q
expect_status 0 "side files in the OUT_DIR a batch makes"
[ -s OUT2/r.json ] && [ -s OUT2/sub/p.html ] || bad "side files in the OUT_DIR a batch makes"
run enhance ep1.wav o2.wav --plot o2.svg -q
expect_status 0 "enhance with a picture"
[ -s o2.svg ] && [ "$(head -c 4 o2.svg)" != RIFF ] || bad "no picture"

# Nothing is replaced unless asked: the input needs --in-place, an existing
# output -f.
run enhance ep1.wav ep1.wav
expect_status 1 "enhance onto its input"
expect_contains err "ep1.wav is the input itself: give --in-place" "enhance onto its input"
run enhance ep1.wav o2.wav
expect_status 1 "enhance onto an existing output"
expect_contains err "o2.wav exists: give -f (--force)" "enhance onto an existing output"
[ "$(sum ep1.wav)" = "$(echo "$orig" | cut -d' ' -f1) " ] || bad "enhance replaced its input"
before=$(sum o2.wav)
run enhance ep2.wav o2.wav -f --denoise 3 -q
expect_status 0 "enhance -f"
[ "$(sum o2.wav)" != "$before" ] || bad "-f did not replace the output"
cp ep2.wav inplace.wav
run enhance --in-place inplace.wav --denoise 3 -q
expect_status 0 "enhance --in-place"
[ "$(sum inplace.wav)" != "$(sum ep2.wav)" ] || bad "--in-place left the input as it was"

# A dry run says what would be done and writes nothing, not even folders.
run enhance ep1.wav dry.flac -n
expect_status 0 "enhance -n"
expect_contains out "would enhance ep1.wav -> dry.flac" "enhance -n"
[ ! -e dry.flac ] || bad "enhance -n wrote its output"
run batch IN new/deep/OUT --dry-run
expect_status 0 "batch -n"
expect_contains out "would enhance  a.wav  -> new/deep/OUT/a.wav" "batch -n"
[ ! -e new ] || bad "batch -n made its output folder"
# An empty OUT_DIR is no folder (joined to the names it would be the root).
run batch IN "" -n
expect_status 2 "batch into an empty name"
expect_contains err "an empty name is not a file or folder" "batch into an empty name"

# A batch into its own folder, and a batch run again, keep what is there.
run batch IN IN -q
expect_status 0 "batch into its own folder"
[ "$(sum IN/a.wav IN/b.wav)" = "$in_sums" ] || bad "batch replaced its inputs"
run batch IN OUT -q
run batch IN OUT
expect_status 0 "batch run again"
grep -qE '^skipped  a\.wav  exists$' out || bad "batch run again: $(cat out)"
expect_contains out "0 enhanced, 0 failed, 2 skipped" "batch run again"
run batch IN OUT -f
expect_contains out "2 enhanced, 0 failed, 0 skipped" "batch -f"

# Errors with their cause.
mkdir adir adir.wav
: >noread.wav
chmod 000 noread.wav
echo "not a recording" >garbage.wav
error_cases=(
  "enhance garbage.wav x.wav|cannot open input garbage.wav: Invalid data found when processing input"
  "probe garbage.wav|cannot open input garbage.wav: Invalid data found when processing input"
  "enhance adir x.wav|adir: is a directory (use brevane batch)"
  "enhance missing.wav x.wav|cannot read missing.wav: No such file or directory"
  "enhance ep1.wav nodir/x.wav|cannot write nodir/x.wav: nodir: No such file or directory"
  "enhance ep1.wav ep2.wav/x.wav|cannot write ep2.wav/x.wav: ep2.wav: not a directory"
  "enhance ep1.wav adir.wav|cannot write adir.wav: is a directory"
  "batch missing OUT|cannot read missing: No such file or directory"
  "batch IN ep1.wav|cannot write into ep1.wav: not a directory"
  "merge adir|adir: cannot read the report: Is a directory"
  "merge missing.json|missing.json: cannot read the report: No such file or directory"
  "enhance ep1.wav $(printf 'n%.0s' $(seq 300)).flac|cannot write $(printf 'n%.0s' $(seq 300)).flac: File name too long"
)
mkdir locked
chmod 555 locked
if [ "$(id -u)" -ne 0 ]; then
  error_cases+=("enhance noread.wav x.wav|cannot read noread.wav: Permission denied"
    "enhance ep1.wav locked/x.wav|cannot write locked/x.wav: locked: Permission denied"
    "batch IN locked|cannot write into locked: Permission denied")
fi
for c in "${error_cases[@]}"; do
  # shellcheck disable=SC2086
  run ${c%%|*}
  expect_status 1 "error '${c%%|*}'"
  [ "$(cat err)" = "brevane: ${c#*|}" ] || bad "error '${c%%|*}': $(cat err)"
done
[ ! -e x.wav ] || bad "a failed enhance wrote x.wav"

# The options document is checked: what it ignores is said, --strict refuses.
run enhance ep1.wav w.wav --options '{"repair_clicks":1,"denoize":6}' --json
expect_status 0 "enhance with ignored options"
expect_contains err 'warning: options document: "repair_clicks" takes true or false, not 1: taken as false' "warnings"
expect_contains err 'warning: options document: unknown key "denoize" ignored' "warnings"
expect_contains out '"warnings":["\"repair_clicks\" takes true or false, not 1: taken as false","unknown key \"denoize\" ignored"]' "report warnings"
run enhance ep1.wav w2.wav --options '{"denoize":6}' --strict
expect_status 2 "--strict"
[ ! -e w2.wav ] || bad "--strict wrote the output"
# An output choice the encoder changes is said before the work, in the
# report too; --strict refuses it before anything is written.
w='"bitrate_kbps" 512 is above libmp3lame'"'"'s 320 kb/s'
run enhance ep1.wav w.mp3 -b 512 --json
expect_status 0 "enhance -b 512 to mp3"
expect_contains err "warning: output: $w" "output warning"
expect_contains out '"warnings":["\"bitrate_kbps\" 512 is above' "output warning in the report"
run enhance ep1.wav w3.mp3 -b 512 --strict
expect_status 2 "--strict on an output warning"
expect_contains err "output: $w" "--strict on an output warning"
[ ! -e w3.mp3 ] || bad "--strict wrote the output"

# -q prints errors only; -v prints each stage.
run enhance ep1.wav q.flac -q
expect_status 0 "enhance -q"
[ ! -s out ] && [ ! -s err ] || bad "-q printed: $(cat out err)"
run enhance ep1.wav v.flac -v --denoise 2
for stage in decode denoise "second pass and encode"; do
  expect_contains err "brevane: $stage" "-v"
done

# Output names in any case; standard input and output.
run enhance ep1.wav upper.WAV -q
expect_status 0 "output in upper case"
[ "$(head -c 4 upper.WAV)" = RIFF ] || bad "upper.WAV is not a wav file"
[ "$(ls -A | grep -c brevane)" -eq 0 ] || bad "a temporary was left: $(ls -A)"
status=0
"$BREVANE" enhance - - --format flac <ep1.wav >piped.flac 2>err || status=$?
expect_status 0 "enhance - -"
[ "$(head -c 4 piped.flac)" = fLaC ] || bad "standard output is not flac: $(head -c 16 piped.flac | od -c | head -2)"
run probe piped.flac --json
expect_contains out '"codec":"flac"' "piped output probes"
# What cannot be read from standard input is said of "-", not of its copy;
# a report sent to standard error that cannot be written is a failure.
for args in "probe -" "enhance - stdin.flac"; do
  status=0
  # shellcheck disable=SC2086
  echo "not a recording" | "$BREVANE" $args >out 2>err || status=$?
  expect_status 1 "$args of text"
  [ "$(cat err)" = "brevane: cannot open input - (standard input): Invalid data found when processing input" ] ||
    bad "$args of text: $(cat err)"
done
status=0
"$BREVANE" enhance ep1.wav - --format wav --json >/dev/null 2>/dev/full || status=$?
expect_status 1 "enhance --json to a full standard error"
status=0
"$BREVANE" probe - <ep1.wav >out 2>err || status=$?
expect_status 0 "probe -"
# A terminal as standard input (audio is not typed) or as standard output
# (audio is not shown): usage errors, rather than a wait for ever or a
# screen of bytes. The guard only ends a command that waits.
for args in "probe -" "enhance - term.flac" "enhance ep1.wav - --format wav"; do
  # shellcheck disable=SC2086
  /usr/bin/python3 - "$BREVANE" $args >out 2>err <<'PY' || bad "$args on a terminal: $(cat out err)"
import os, pty, subprocess, sys
master, slave = pty.openpty()
try:
    p = subprocess.run(sys.argv[1:], stdin=slave, stdout=slave, stderr=subprocess.PIPE, timeout=60)
except subprocess.TimeoutExpired:
    sys.exit("waited on the terminal")
if p.returncode != 2 or b"is a terminal" not in p.stderr:
    sys.exit(f"status {p.returncode}: {p.stderr.decode(errors='replace')}")
PY
done
[ ! -e term.flac ] || bad "enhance - on a terminal wrote its output"
for name in pipe:1.flac /dev/full; do
  run enhance ep1.wav "$name"
  expect_status 2 "enhance to $name"
done
[ ! -e pipe:1.flac ] || bad "pipe:1.flac was made"
for name in pipe:0 /dev/stdin; do
  run tag "$name" <ep1.wav
  expect_status 2 "tag $name"
  expect_contains err "tag rewrites files, not streams or devices" "tag $name"
done
# A named pipe with no writer: opening it would wait for ever (the guard
# only ends a command that hangs).
mkfifo named-pipe.flac
status=0
timeout -s KILL 60 "$BREVANE" tag named-pipe.flac >out 2>err || status=$?
expect_status 2 "tag of a named pipe"
expect_contains err "tag rewrites files, not streams or devices" "tag of a named pipe"

# What the command prints onto a full disk is a failure, whichever way the
# text went out (flushed at once, as the JSON reports are, or at the end).
for args in "probe ep1.wav" "probe ep1.wav --json" "probe ep1.wav ep2.wav --json -j 2" \
  "enhance ep1.wav full.flac -f --json" "--version"; do
  status=0
  # shellcheck disable=SC2086
  "$BREVANE" $args >/dev/full 2>err || status=$?
  expect_status 1 "$args onto a full disk"
  expect_contains err "cannot write to standard output: No space left on device" "$args onto a full disk"
done

# A closed standard output or error: no file the command opens takes its
# place, so no stage line or report line lands in an output.
run enhance ep1.wav ref.flac -q
run batch IN ref-out -q
status=0
"$BREVANE" enhance ep1.wav closed.flac -v >/dev/null 2>&- || status=$?
expect_status 0 "enhance -v with standard error closed"
cmp -s closed.flac ref.flac || bad "enhance -v with standard error closed: the output differs"
status=0
"$BREVANE" batch IN closed-out -v >&- 2>&- || status=$?
expect_status 1 "batch with standard output and error closed"
for f in ref-out/*; do
  cmp -s "$f" "closed-out/${f#ref-out/}" || bad "batch with closed descriptors: ${f#ref-out/} differs"
done

# Batches over what people have: names in any case, more containers,
# files and folders together, subfolders mirrored, a suffix and a format;
# every skipped name listed with its reason.
mkdir -p mix/sub/deeper
cp "$fx/s16.wav" mix/ZOOM0001.WAV
cp "$fx/mp3.mp3" mix/B.MP3
ffmpeg -nostdin -loglevel error -i "$fx/s16.wav" -c:a aac -f ipod mix/book.m4b
ffmpeg -nostdin -loglevel error -i "$fx/s16.wav" -c:a wavpack mix/sub/pack.wv
cp "$fx/flac.flac" mix/sub/deeper/c.flac
echo notes >mix/notes.txt
run batch mix m1 -j 2
expect_status 0 "batch of field-recorder names"
for line in "ok  ZOOM0001.WAV  -> ZOOM0001.wav" "ok  B.MP3  -> B.mp3" "ok  book.m4b  -> book.m4a" \
  "skipped  notes.txt  not an audio file" "skipped  sub  not a regular file"; do
  expect_contains out "$line" "batch of field-recorder names"
done
run batch mix m2 -r --suffix -master --format mp3 -q
expect_status 0 "batch -r"
[ "$(cd m2 && find . -type f | sort | tr '\n' ' ')" = \
  "./B-master.mp3 ./ZOOM0001-master.mp3 ./book-master.mp3 ./sub/deeper/c-master.mp3 ./sub/pack-master.mp3 " ] ||
  bad "batch -r wrote: $(cd m2 && find . -type f | sort | tr '\n' ' ')"
run probe m2/sub/pack-master.mp3 --json
expect_contains out '"codec":"mp3"' "batch --format"
run batch IN conv --format mp3 -b 96 --rate 22050 -q
expect_status 0 "batch --format mp3 -b 96"
[ "$(ffprobe -v error -show_entries stream=codec_name,bit_rate,sample_rate -of csv=p=0 conv/a.mp3)" = "mp3,22050,96000" ] ||
  bad "batch --format mp3 -b 96 --rate 22050: $(ffprobe -v error -show_entries stream=codec_name,bit_rate,sample_rate -of csv=p=0 conv/a.mp3)"
run batch IN conv2 --format wav -b 96
expect_status 2 "a bit rate for wav"
run batch ep1.wav mix/sub IN/a.wav m3 --json
expect_status 0 "batch of files and a folder"
expect_contains out '"processed":3' "batch of files and a folder"
expect_contains out '"skipped_files":[{"name":"deeper","reason":"not a regular file"}]' "batch of files and a folder"

# Names that are not UTF-8 (the reports write U+FFFD for their stray bytes):
# the shards of such a folder merge into the batch's own report.
mkdir latin1
cp "$fx/s16.wav" latin1/$'caf\xe9.wav'
cp "$fx/s16.wav" latin1/plain.wav
echo notes >latin1/$'r\xe9sum\xe9.txt'
run batch latin1 l-whole --json -q
cp out l-whole.json
for k in 0 1 2; do
  run batch latin1 l-out --shard "$k/3" --report "l$k.json" -q
  expect_status 0 "shard $k of a folder with names that are not UTF-8"
done
run merge l0.json l1.json l2.json
expect_status 0 "merge of names that are not UTF-8"
cmp -s out l-whole.json || bad "merge of names that are not UTF-8: $(cat err out)"

# More files than the library's default listing: none left out.
mkdir many
for i in $(seq 600); do : >"many/n$i.wav"; done
run batch many many-out -j 4
expect_status 1 "batch of 600 files"
expect_contains out "0 enhanced, 600 failed, 0 skipped" "batch of 600 files"

finish
