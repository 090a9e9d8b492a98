#!/usr/bin/env bash
# GNU parallel runs the shards of a directory (the recipe of
# docs/scale-out.md) and brevane merge gives the unsharded report.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
if ! command -v parallel >/dev/null; then
  echo "GNU parallel is not installed (scripts/setup installs it)" >&2
  exit 1
fi
make_mixed "$work/in"
run batch "$work/in" "$work/whole" --json -q -j 1 --denoise 2
cp "$work/out" "$work/whole.json"

n=3
status=0
PATH="$(dirname "$BREVANE"):$PATH" parallel --will-cite --halt never -j "$n" \
  brevane batch "$work/in" "$work/sharded" --shard {}/"$n" --report "$work/r{}.json" -q -j 1 \
  --denoise 2 ::: $(seq 0 $((n - 1))) >"$work/par.out" 2>"$work/par.err" || status=$?
# parallel's status is the number of shards that failed: here each shard
# holding the broken file.
[ "$status" -le "$n" ] || bad "parallel: status $status: $(cat "$work/par.err")"
run merge "$work"/r*.json
expect_status 1 "merge (a file failed)"
cmp -s "$work/out" "$work/whole.json" ||
  bad "merged report differs: $(cat "$work/out") vs $(cat "$work/whole.json")"
[ "$(ls "$work/sharded")" = "$(ls "$work/whole")" ] || bad "the shards wrote other files"
finish
