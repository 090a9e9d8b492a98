#!/usr/bin/env bash
# brevane probe -j N: many files measured at once, printed in the order
# given whatever order they finish in, failures told in their place and
# the others still measured.
source "$(dirname "$0")/lib.sh"
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }

# A long file first, so that with several jobs the short ones after it
# finish before it; each file's rate tells its line apart.
rates=(8000 16000 22050 32000 44100 48000)
ff -f lavfi -i "sine=f=300:r=48000:d=40" -af volume=-12dB "$work/long.wav"
names=("$work/long.wav")
for i in $(seq 0 29); do
  r=${rates[$((i % 6))]}
  f=$work/s$i.wav
  [ -e "$work/r$r.wav" ] || ff -f lavfi -i "sine=f=440:r=$r:d=3" -af volume=-20dB "$work/r$r.wav"
  ln -s "$work/r$r.wav" "$f"
  names+=("$f")
done
want_rates() { # the sample rates of the files of names, in order
  echo 48000
  for i in $(seq 0 29); do echo "${rates[$((i % 6))]}"; done
}

run probe --json -j 1 "${names[@]}"
expect_status 0 "probe --json -j 1"
cp "$work/out" "$work/one.json"
for j in 4 31 256; do
  run probe --json -j "$j" "${names[@]}"
  expect_status 0 "probe --json -j $j"
  cmp -s "$work/one.json" "$work/out" || bad "-j $j prints other lines than -j 1"
done
sed 's/.*"sample_rate":\([0-9]*\).*/\1/' "$work/one.json" >"$work/got_rates"
want_rates | cmp -s - "$work/got_rates" || bad "the lines are not in the order of the files"
# No -j: as many at once as there are cores, the same lines.
run probe --json "${names[@]}"
cmp -s "$work/one.json" "$work/out" || bad "the default -j prints other lines than -j 1"

# Failures in the middle: told on standard error in their order, the rest
# measured and printed in theirs, exit status 1.
echo "not audio" >"$work/notes.wav"
mixed=("$work/long.wav" "$work/missing.wav" "$work/r8000.wav" "$work/notes.wav" "$work/r48000.wav")
run probe --json -j 5 "${mixed[@]}"
expect_status 1 "probe -j with failing files"
[ "$(wc -l <"$work/out")" -eq 3 ] || bad "expected 3 reports, got: $(cat "$work/out")"
[ "$(sed 's/.*"sample_rate":\([0-9]*\).*/\1/' "$work/out" | tr '\n' ' ')" = "48000 8000 48000 " ] ||
  bad "reports out of order around failures: $(cat "$work/out")"
[ "$(grep -c '^brevane: ' "$work/err")" -eq 2 ] || bad "two failures expected: $(cat "$work/err")"
head -n1 "$work/err" | grep -qF "missing.wav" || bad "the first failure is not missing.wav: $(cat "$work/err")"
tail -n1 "$work/err" | grep -qF "notes.wav" || bad "the second failure is not notes.wav: $(cat "$work/err")"

# The table: the same with any -j, standard input among the files.
run probe -j 1 "$work/long.wav" "$work/missing.wav" "$work/r16000.wav" "$work/r44100.wav"
cp "$work/out" "$work/table1"
cp "$work/err" "$work/table1.err"
status=0
"$BREVANE" probe -j 3 "$work/long.wav" "$work/missing.wav" - "$work/r44100.wav" \
  <"$work/r16000.wav" >"$work/out" 2>"$work/err" || status=$?
expect_status 1 "table with a failure and standard input"
sed "s|$work/r16000.wav|-|" "$work/table1" | sed 's/  */ /g' >"$work/want_table"
sed 's/  */ /g' "$work/out" | cmp -s "$work/want_table" - ||
  bad "the table of -j 3 differs: $(cat "$work/out")"
cmp -s "$work/table1.err" "$work/err" || bad "the errors of -j 3 differ: $(cat "$work/err")"

# Under a process limit that starts only some of the threads asked for,
# probe -j and a batch's --html page measure on the threads they got, with
# the figures of a run without the limit (run as a user id of its own,
# whose limit leaves two threads besides the first).
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && command -v prlimit >/dev/null; then
  id=$((40000 + $$ % 20000))
  chmod a+rwx "$work"
  mkdir -m 777 "$work/few" "$work/few-out"
  for r in 8000 16000 22050 32000; do cp "$work/r$r.wav" "$work/few/"; done
  run probe --json -j 8 "$work"/few/*.wav
  cp "$work/out" "$work/free.json"
  status=0
  setpriv --reuid=$id --regid=$id --clear-groups prlimit --nproc=3:3 "$BREVANE" probe --json -j 8 \
    "$work"/few/*.wav >"$work/out" 2>"$work/err" || status=$?
  expect_status 0 "probe -j 8 under a process limit"
  cmp -s "$work/free.json" "$work/out" || bad "probe -j 8 under a limit: $(cat "$work/out" "$work/err")"
  status=0
  setpriv --reuid=$id --regid=$id --clear-groups prlimit --nproc=3:3 "$BREVANE" batch "$work/few" \
    "$work/few-out" -j 8 --no-loudnorm --options '{"threads":1}' --html "$work/few.html" \
    >"$work/out" 2>"$work/err" || status=$?
  expect_status 0 "batch --html -j 8 under a process limit"
  grep -q "r32000.wav" "$work/few.html" || bad "no page under a process limit: $(cat "$work/err")"
fi

run probe -j 0 "$work/long.wav"
expect_status 2 "-j 0"
expect_contains "$work/err" "-j takes a number of files at once from 1 to 256" "-j 0 message"
finish
