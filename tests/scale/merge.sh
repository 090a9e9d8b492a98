#!/usr/bin/env bash
# Shards of a mixed directory merge into the unsharded report byte for
# byte; merge refuses reports that do not make one batch; a shard killed
# mid-run and run again with --resume merges to the same report.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
make_mixed "$work/in"

run batch "$work/in" "$work/whole" --json "${quick[@]}" -j 2
expect_status 1 "unsharded batch with a failing file"
cp "$work/out" "$work/whole.json"
expect_contains "$work/whole.json" '"failed":2' "unsharded report"
expect_contains "$work/whole.json" '"size_bytes":' "unsharded report"
grep -q '"size_bytes":[0-9]*,"before_lufs":[-0-9.]*,"after_lufs":[-0-9.]*,"before_peak":[-0-9.]*,"after_peak":[-0-9.]*}' \
  "$work/whole.json" || bad "entries lack their loudness figures: $(cat "$work/whole.json")"

for n in 1 2 3 7; do
  reports=()
  for ((k = 0; k < n; k++)); do
    run batch "$work/in" "$work/out$n" --shard "$k/$n" --report "$work/r$n-$k.json" "${quick[@]}" -j 2
    [ "$status" -le 1 ] || bad "shard $k/$n: status $status: $(cat "$work/err")"
    reports+=("$work/r$n-$k.json")
  done
  # Given in any order.
  run merge $(printf '%s\n' "${reports[@]}" | sort -r)
  expect_status 1 "merge of $n shards (a file failed)"
  cmp -s "$work/out" "$work/whole.json" ||
    bad "merge of $n shards differs: $(cat "$work/out") vs $(cat "$work/whole.json")"
done
# Outputs named otherwise (--suffix, --format): the shards merge into that
# batch's unsharded report, and not with shards of the usual naming.
naming=(--suffix _m --format flac)
run batch "$work/in" "$work/named-whole" --json "${naming[@]}" "${quick[@]}"
cp "$work/out" "$work/named.json"
for k in 0 1; do
  run batch "$work/in" "$work/named-out" --shard "$k/2" --report "$work/named$k.json" \
    "${naming[@]}" "${quick[@]}"
done
run merge "$work/named1.json" "$work/named0.json"
cmp -s "$work/out" "$work/named.json" || bad "merge with ${naming[*]} differs: $(cat "$work/out")"
run batch "$work/in" "$work/out3" --shard 2/3 --report "$work/r3-2-named.json" \
  "${naming[@]}" "${quick[@]}"

# --json with --shard prints the shard report that --report writes.
run batch "$work/in" "$work/out3" --shard 1/3 --json -f "${quick[@]}"
cmp -s "$work/out" "$work/r3-1.json" || bad "--json and --report of one shard differ"

# Album mode takes the whole listing: as one of several shards it is refused
# before anything is written.
run batch "$work/in" "$work/album-out" --shard 1/2 --album -q
expect_status 1 "album mode as a shard"
expect_contains "$work/err" "album mode needs the whole listing" "album mode as a shard"
[ ! -e "$work/album-out" ] || bad "album mode as a shard made its output directory"
run batch "$work/in" "$work/album-out" --shard 1/2 --album --plan
expect_status 1 "album mode planned as a shard"
expect_contains "$work/err" "album mode needs the whole listing" "album mode planned as a shard"

# Bad sets of reports: one table. Each case: reports, then the text the
# error must hold.
mk() { # NAME SED-EXPRESSION: a copy of shard 0 of 3 with one edit
  sed -e "$2" "$work/r3-0.json" >"$work/$1.json"
}
mk damaged-json 's/}$//'
mk damaged-total 's/"processed":\([0-9]*\)/"processed":9\1/'
mk damaged-rank 's/"rank":\([0-9]*\)/"rank":1\1/'
mk other-in 's#"in_dir":"[^"]*"#"in_dir":"/elsewhere"#'
mk other-opts 's#"options":"{[^}]*}"#"options":null#'
mk other-names 's/"names_digest":"[0-9a-f]*"/"names_digest":"0000000000000000"/'
mk edited-name 's/"in":"\([^"]*\)"/"in":"x\1"/'
: >"$work/empty.json"
r0=$work/r3-0.json r1=$work/r3-1.json r2=$work/r3-2.json
cases=(
  "$r0 $r1|shard 2 of 3 is missing"
  "$r0 $r1 $r1 $r2|shard 1 of 3 given twice"
  "$r0 $r1 $work/r2-1.json|different shard counts"
  "$work/other-in.json $r1 $r2|different input directories"
  "$r0 $work/other-opts.json $r2|different options"
  "$r0 $r1 $work/r3-2-named.json|different output names (--suffix '_m' --format flac, as usual)"
  "$work/other-names.json $r1 $r2|\"listing\" does not give its names digest"
  "$work/edited-name.json $r1 $r2|is not the name at position"
  "$work/damaged-json.json $r1 $r2|damaged-json.json: not a whole shard report: not JSON"
  "$work/damaged-total.json $r1 $r2|its totals do not count its entries"
  "$work/damaged-rank.json $r1 $r2|not a whole shard report"
  "$work/empty.json $r1 $r2|empty.json: not a whole shard report"
  "$r0 $r1 $work/missing.json|missing.json: cannot read"
)
for c in "${cases[@]}"; do
  files=${c%%|*} want=${c#*|}
  # shellcheck disable=SC2086
  run merge $files
  expect_status 1 "merge $want"
  expect_contains "$work/err" "$want" "merge refusal"
  [ ! -s "$work/out" ] || bad "merge printed a report although refusing ($want)"
done

# A listing of more than 2^20 names (the command lists them all, and skips
# those past its limit) still makes shard reports that merge reads: shard 0
# of 100000, alone, is read whole and found to lack the other shards.
/usr/bin/python3 - "$work/huge.json" <<'PY'
import json, sys
n, shards = (1 << 20) + 1, 100000
names = ["n%07d.txt" % i for i in range(n)]
h, mask = 14695981039346656037, (1 << 64) - 1
for name in names:
    for b in name.encode() + b"\0":
        h = ((h ^ b) * 1099511628211) & mask
ranks = list(range(0, n, shards))
report = {"files": [], "processed": 0, "failed": 0, "skipped": len(ranks), "total_mb": 0.0,
          "skipped_files": [{"name": names[r], "reason": "not an audio file"} for r in ranks],
          "shard": 0, "shards": shards, "in_dir": "in", "out_dir": "out", "options": None,
          "names": n, "names_digest": "%016x" % h, "order": list(range(n)),
          "skipped_ranks": ranks, "listing": names}
open(sys.argv[1], "w").write(json.dumps(report, separators=(",", ":")))
PY
run merge "$work/huge.json"
expect_status 1 "merge of one shard of a huge listing"
expect_contains "$work/err" "shard 1 of 100000 is missing" "merge of one shard of a huge listing"

# Nothing enhanced: the merged report, message and status are the unsharded
# ones, for a directory with no audio file (status 1) and for one whose
# outputs all exist already (every file skipped as "exists", status 0).
mkdir "$work/none" "$work/done"
echo x >"$work/none/a.txt"
cp "$BV_FIXTURES/s16.wav" "$work/done/a.wav"
cp "$BV_FIXTURES/s16.wav" "$work/done/b.wav"
mkdir "$work/done-out"
cp "$work/done/a.wav" "$work/done/b.wav" "$work/done-out/"
for c in "none|1" "done|0"; do
  d=${c%|*} want=${c#*|}
  run batch "$work/$d" "$work/$d-out" --json -q
  expect_status "$want" "unsharded batch of $d"
  cp "$work/out" "$work/$d.json"
  cp "$work/err" "$work/$d.err"
  for k in 0 1; do run batch "$work/$d" "$work/$d-out" --shard "$k/2" --report "$work/$d$k.json" -q; done
  run merge "$work/${d}0.json" "$work/${d}1.json"
  expect_status "$want" "merge of $d"
  cmp -s "$work/out" "$work/$d.json" || bad "merge of $d differs: $(cat "$work/out")"
  cmp -s "$work/err" "$work/$d.err" || bad "merge of $d says otherwise: $(cat "$work/err")"
done

# Resume after kill -9: a shard of longer files is killed once its first
# output is in place, then run again with --resume. No partial output is
# left under a final name, kept files are not redone, and the merged report
# equals the unsharded one.
mkdir "$work/long"
for i in 1 2 3 4 5 6; do
  ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=$((200 * i)):duration=20" \
    -ac 2 "$work/long/t$i.wav"
done
run batch "$work/long" "$work/long-whole" --json -q -j 1 --denoise 3
expect_status 0 "unsharded long batch"
cp "$work/out" "$work/long.json"
"$BREVANE" batch "$work/long" "$work/long-out" --shard 0/2 --report "$work/l0.json" -q -j 1 \
  --denoise 3 >/dev/null 2>&1 &
pid=$!
for _ in $(seq 600); do
  [ -n "$(ls "$work/long-out" 2>/dev/null | grep -v '^\.')" ] && break
  sleep 0.1
done
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
[ ! -e "$work/l0.json" ] || bad "killed shard left a report"
done_before=$(ls "$work/long-out" | wc -l)
[ "$done_before" -lt 3 ] || bad "shard finished before it was killed"
first=$(ls "$work/long-out" | head -n 1)
for f in "$work/long-out"/*; do
  cmp -s "$f" "$work/long-whole/$(basename "$f")" || bad "$(basename "$f") is not a whole output"
done
stamp=$(stat -c %Y.%y "$work/long-out/$first")
run batch "$work/long" "$work/long-out" --shard 0/2 --resume --report "$work/l0.json" -q -j 1 \
  --denoise 3
expect_status 0 "resumed shard"
expect_contains "$work/l0.json" '"resumed":true' "resumed shard report"
[ "$(stat -c %Y.%y "$work/long-out/$first")" = "$stamp" ] || bad "$first was enhanced again"
run batch "$work/long" "$work/long-out" --shard 1/2 --resume --report "$work/l1.json" -q --denoise 3
run merge "$work/l1.json" "$work/l0.json"
expect_status 0 "merge of the resumed run"
cmp -s "$work/out" "$work/long.json" || bad "resumed merge differs: $(cat "$work/out") vs $(cat "$work/long.json")"
grep -q resumed "$work/out" && bad "merged report carries shard keys"

finish
