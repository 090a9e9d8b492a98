#!/usr/bin/env bash
# The brevane command end to end: usage errors, help, the readable and JSON
# output of each operation against the C host's reports, failures, and the
# bash completion.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
fx=$BV_FIXTURES

# Bad command lines: status 2, one line naming the reason on standard error,
# nothing on standard output, and no operation run (the output stays absent).
usage_cases=(
  ""
  "mix"
  "probe"
  "--json probe $fx/s16.wav"
  "probe --quiet $fx/s16.wav"
  "enhance $fx/s16.wav"
  "enhance $fx/s16.wav $work/u.wav extra"
  "enhance $fx/s16.wav $work/u.wav --denoise 11"
  "enhance $fx/s16.wav $work/u.wav --denoise"
  "enhance $fx/s16.wav $work/u.wav --target 3"
  "enhance $fx/s16.wav $work/u.wav --target -3"
  "enhance $fx/s16.wav $work/u.xyz"
  "enhance $fx/s16.wav $work/u"
  "enhance $fx/s16.wav $work/u.wav --no-loudnorm --target -16"
  "enhance $fx/s16.wav $work/u.wav -q -v"
  "enhance $fx/s16.wav $work/u.wav --codec libopus"
  "enhance $fx/s16.wav $work/u.wav -b 96"
  "enhance $fx/s16.wav $work/u.m4a --bit-depth 24"
  "enhance $fx/s16.wav $work/u.flac --bit-depth 32"
  "enhance $fx/s16.wav $work/u.wav --bit-depth 20"
  "enhance $fx/s16.wav - "
  "enhance $fx/s16.wav $work/u.wav --options {\"denoize\":1} --strict"
  "enhance $fx/s16.wav pipe:1.wav"
  "batch $fx $work/u --resume -f"
  "enhance $fx/s16.wav $work/u.wav --eq rock"
  "enhance $fx/s16.wav $work/u.wav --bogus"
  "enhance $fx/s16.wav $work/u.wav --options [1] --denoise 2"
  "batch $fx"
  "batch $fx $work/u -j 0"
  "batch $fx $work/u -j x"
  "version now"
)
for c in "${usage_cases[@]}"; do
  # shellcheck disable=SC2086
  run $c
  expect_status 2 "usage '$c'"
  [ "$(wc -l <"$work/err")" -eq 1 ] || bad "usage '$c': not one line: $(cat "$work/err")"
  grep -q '^brevane' "$work/err" || bad "usage '$c': $(cat "$work/err")"
  [ ! -s "$work/out" ] || bad "usage '$c': wrote to standard output"
  [ ! -e "$work/u.wav" ] && [ ! -e "$work/u" ] || bad "usage '$c': ran the operation"
done
run enhance "$fx/s16.wav" "$work/u.wav" --eq rock
expect_contains "$work/err" "--eq takes podcast, music, voice or none, not 'rock'" "usage reason"

# Help: each command's own text, on standard output, status 0.
for c in "" probe enhance batch tag version; do
  # shellcheck disable=SC2086
  run $c --help
  expect_status 0 "help '$c'"
  expect_contains "$work/out" "Usage: brevane${c:+ $c}" "help '$c'"
done
run enhance --help
for opt in --denoise --no-loudnorm --target --true-peak --preset --skip-within --repair-clicks \
  --eq --normalize-peak --no-metadata --options --plot --json --quiet; do
  expect_contains "$work/out" "$opt" "enhance help"
done
# Each preset with its figures.
for p in "podcast    -16 LUFS, -1.5 dBTP" "audiobook  -19 LUFS, -3 dBTP" \
  "broadcast  -23 LUFS, -1 dBTP" "music      -14 LUFS, -1 dBTP"; do
  expect_contains "$work/out" "$p" "enhance help presets"
done
run batch --help
for opt in --album --html --preset --true-peak --skip-within --no-metadata; do
  expect_contains "$work/out" "$opt" "batch help"
done
run probe --help
expect_contains "$work/out" "--plot" "probe help"
# No help line but an example is wider than a terminal.
for c in "" probe enhance batch merge version; do
  # shellcheck disable=SC2086
  "$BREVANE" $c --help | awk -v c="$c" '!/^  brevane / && length > 80 { print "help " c ": " $0; bad = 1 } END { exit bad }' >"$work/wide" ||
    bad "$(cat "$work/wide")"
done

run version
expect_status 0 version
[ "$(cat "$work/out")" = "$("$BV_HOST" version)" ] || bad "version: $(cat "$work/out")"

# Probe: one row per file under a header; --json gives the library's report,
# one line per file.
run probe "$fx/s16.wav" "$fx/mp3.mp3"
expect_status 0 probe
[ "$(wc -l <"$work/out")" -eq 3 ] || bad "probe rows: $(cat "$work/out")"
expect_contains "$work/out" "NOISE dB" "probe header"
grep -qE "^$fx/s16.wav +0:01\.0 +44100 +2 +pcm_s16le +-[0-9.]+ +-[0-9.]+ +-[0-9.]+$" "$work/out" ||
  bad "probe row: $(cat "$work/out")"
grep -qE "^$fx/mp3.mp3 .* mp3 " "$work/out" || bad "probe row: $(cat "$work/out")"
run probe --json "$fx/s16.wav" "$fx/mp3.mp3"
expect_status 0 "probe --json"
{ "$BV_HOST" probe "$fx/s16.wav" && "$BV_HOST" probe "$fx/mp3.mp3"; } >"$work/host"
cmp -s "$work/out" "$work/host" || bad "probe --json: $(cat "$work/out") vs $(cat "$work/host")"

# A file that cannot be measured: the library's message, the others still
# measured, status 1.
"$BV_HOST" probe "$fx/not_media.wav" 2>"$work/host_err" >/dev/null || true
run probe "$fx/not_media.wav" "$fx/s16.wav"
expect_status 1 "probe of a bad file"
[ "$(cat "$work/err")" = "brevane: $(sed 's/^bv_host: //' "$work/host_err")" ] ||
  bad "probe error text: $(cat "$work/err")"
grep -q "s16.wav" "$work/out" || bad "probe stopped at the bad file"
run probe --json "$work/missing.wav"
expect_status 1 "probe of a missing file"
[ ! -s "$work/out" ] || bad "probe of a missing file printed a report"

# The test chain hook writes nothing and prints no report: its status is
# whether its description ran, with or without --json.
for json in "" --json; do
  for c in "volume=1:0" "nosuchfilter:1"; do
    BV_TEST_CHAIN=${c%:*} run enhance "$fx/s16.wav" "$work/tc.wav" $json
    expect_status "${c##*:}" "test chain ${c%:*} $json"
    expect_contains "$work/out" "status ${c##*:}" "test chain ${c%:*} $json"
    [ ! -e "$work/tc.wav" ] || bad "the test chain wrote a file"
  done
done

# Enhance: the flags reach the library as the options document; the report
# is the library's.
run enhance "$fx/s16.wav" "$work/e1.wav" --denoise 4 --eq voice --target -18 --json
expect_status 0 "enhance --json"
"$BV_HOST" enhance "$fx/s16.wav" "$work/e2.wav" \
  '{"denoise":4,"eq":"voice","target_lufs":-18,"keep_metadata":true}' \
  >"$work/host"
sed "s|$work/e2.wav|$work/e1.wav|" "$work/host" | cmp -s - "$work/out" ||
  bad "enhance --json: $(cat "$work/out") vs $(cat "$work/host")"
cmp -s "$work/e1.wav" "$work/e2.wav" || bad "enhance wrote another file than the host"
expect_contains "$work/out" '"applied":["denoise","loudnorm","eq_voice"]' "enhance applied"
# --options members give way to the flags.
run enhance "$fx/s16.wav" "$work/e3.wav" --options '{"eq":"music","denoise":9}' --denoise 4 --json
expect_contains "$work/out" '"applied":["denoise","loudnorm","eq_music"]' "enhance --options"
# A preset gives way to an explicit --target whatever the order; the file
# is the one the library writes for the same document.
for order in "--preset broadcast --target -20" "--target -20 --preset broadcast"; do
  # shellcheck disable=SC2086
  run enhance "$fx/s16.wav" "$work/p1.wav" $order --json -f
  expect_status 0 "enhance $order"
  "$BV_HOST" enhance "$fx/s16.wav" "$work/p2.wav" \
    '{"target_lufs":-20.0,"true_peak":-1.0,"keep_metadata":true}' >"$work/host"
  sed "s|$work/p2.wav|$work/p1.wav|" "$work/host" | cmp -s - "$work/out" ||
    bad "enhance $order: $(cat "$work/out") vs $(cat "$work/host")"
  cmp -s "$work/p1.wav" "$work/p2.wav" || bad "enhance $order wrote another file than the host"
done

run enhance "$fx/s16.wav" "$work/e4.flac" --no-loudnorm --repair-clicks
expect_status 0 enhance
[ -s "$work/e4.flac" ] || bad "enhance wrote no file"
expect_contains "$work/out" "$fx/s16.wav -> $work/e4.flac" "enhance table"
grep -qE "^loudness LUFS +-[0-9.]+ +-[0-9.]+$" "$work/out" || bad "enhance table: $(cat "$work/out")"
grep -qE "^true peak dBTP +-[0-9.]+ +-[0-9.]+$" "$work/out" || bad "enhance table: $(cat "$work/out")"
expect_contains "$work/out" "applied: repair_clicks" "enhance table"
grep -qE "^0:01\.0 of audio in [0-9.]+ s, wrote [0-9.]+ MB$" "$work/out" ||
  bad "enhance table: $(cat "$work/out")"

# Report keys only some reports carry show in the table when present.
run enhance "$fx/s16.wav" "$work/k1.wav" --json
cp "$work/out" "$work/k1.json"
run enhance "$fx/s16.wav" "$work/k2.wav"
/usr/bin/python3 - "$work/k1.json" "$work/out" <<'PY' 2>"$work/py_err" || bad "enhance table: $(cat "$work/py_err")"
import json, re, sys
report, table = json.load(open(sys.argv[1])), open(sys.argv[2]).read()
want = []
if "loudnorm_mode" in report:
    note = f" ({report['loudnorm_note']})" if "loudnorm_note" in report else ""
    want.append(f"loudness normalization: {report['loudnorm_mode']}{note}\n")
if "lra_before" in report:
    want.append(f"loudness range LU  ")
if "skipped_reason" in report:
    want.append(f"skipped: {report['skipped_reason']}\n")
missing = [w for w in want if w not in table]
if missing:
    sys.exit(f"{missing} not in {table!r}")
PY

# Failed enhance calls: the library's message, status 1, nothing written.
for c in "$fx/video_only.mkv $work/f.wav"; do
  # shellcheck disable=SC2086
  "$BV_HOST" enhance $c >/dev/null 2>"$work/host_err" || true
  # shellcheck disable=SC2086
  run enhance $c
  expect_status 1 "enhance $c"
  [ "$(cat "$work/err")" = "brevane: $(sed 's/^bv_host: //' "$work/host_err")" ] ||
    bad "enhance $c: error text $(cat "$work/err")"
  [ ! -s "$work/out" ] || bad "enhance $c: printed a report"
done
run enhance "$fx/s16.wav" "$work/f.wav" --options '{not json'
expect_status 1 "enhance with a document that does not parse"
[ ! -e "$work/f.wav" ] || bad "enhance wrote a file despite a bad options document"

# Batch: a line per file and the totals; status 1 when a file failed.
mkdir "$work/in" "$work/in_ok"
cp "$fx/s16.wav" "$fx/mp3.mp3" "$fx/not_media.wav" "$work/in/"
echo notes >"$work/in/readme.txt"
cp "$fx/s16.wav" "$work/in_ok/"
echo notes >"$work/in_ok/readme.txt"
run batch "$work/in" "$work/out1" -j 1
expect_status 1 "batch with a failing file"
[ "$(grep -c '^ok ' "$work/out")" -eq 2 ] || bad "batch lines: $(cat "$work/out")"
grep -qE "^failed +not_media.wav +cannot open input" "$work/out" || bad "batch lines: $(cat "$work/out")"
grep -qE "^ok +s16.wav +-> s16.wav +[0-9.]+ MB( |$)" "$work/out" || bad "batch lines: $(cat "$work/out")"
grep -qE "^2 enhanced, 1 failed, 1 skipped; [0-9.]+ MB written in [0-9.]+ s$" "$work/out" ||
  bad "batch totals: $(cat "$work/out")"
run batch "$work/in" "$work/out2" -j 1 --json --eq podcast
"$BV_HOST" batch "$work/in" "$work/out3" '{"eq":"podcast","keep_metadata":true}' >"$work/host" || true
cmp -s "$work/out" "$work/host" || bad "batch --json: $(cat "$work/out") vs $(cat "$work/host")"
cmp -s "$work/out2/s16.wav" "$work/out3/s16.wav" || bad "batch options did not reach the files"
# The figures before and after, when the report's entries carry them.
if grep -q '"before_lufs"' "$work/host"; then
  run batch "$work/in" "$work/out2" -j 1 --eq podcast -f
  grep -qE "^ok +s16.wav +-> s16.wav +[0-9.]+ MB +-?[0-9.]+ -> -?[0-9.]+ LUFS +-?[0-9.]+ -> -?[0-9.]+ dBTP$" \
    "$work/out" || bad "batch figures: $(cat "$work/out")"
fi
run batch "$work/in_ok" "$work/out4"
expect_status 0 "batch with a skipped file"
mkdir "$work/none"
echo notes >"$work/none/readme.txt"
run batch "$work/none" "$work/out5"
expect_status 1 "batch without audio files"
expect_contains "$work/err" "no audio files found in $work/none" "batch without audio files"
run batch "$work/missing" "$work/out6"
expect_status 1 "batch of a missing directory"

# Completion: commands, each command's options, values of --eq.
if [ -n "${BV_COMPLETION:-}" ]; then
  # shellcheck disable=SC1090
  source "$BV_COMPLETION"
  complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _brevane
    echo "${COMPREPLY[*]}"
  }
  [ "$(complete_words brevane en)" = enhance ] || bad "completion of the command"
  [ "$(complete_words brevane batch --j)" = "--jobs --json" ] || bad "completion of batch options"
  [ "$(complete_words brevane probe --)" = "--json --jobs --plot --help" ] || bad "completion of probe options"
  [ "$(complete_words brevane enhance a.wav --eq p)" = podcast ] || bad "completion of --eq"
  [ "$(complete_words brevane enhance a.wav --preset "")" = "podcast audiobook broadcast music" ] ||
    bad "completion of --preset"
  [ "$(complete_words brevane batch --a)" = "--album" ] || bad "completion of --album"
  [ "$(complete_words brevane enhance --t)" = "--target --true-peak" ] || bad "completion of --t"
  [ "$(complete_words brevane enhance --no-m)" = "--no-metadata" ] || bad "completion of --no-m"
fi

# Overs of a float source kept until they are written as 16-bit: the line
# counts the samples clipped there.
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
  -i "aevalsrc='if(eq(mod(n\,8000)\,4000)\,1.5\,0.1*sin(2*PI*300*t))':s=8000:d=3" \
  -c:a pcm_f32le "$work/hot.wav"
run enhance "$work/hot.wav" "$work/hot16.wav" --no-loudnorm --bit-depth 16
expect_status 0 "enhance of a float file with overs to 16 bits"
expect_contains "$work/out" "clipped: 3 samples beyond full scale" "the clipped samples"

finish
