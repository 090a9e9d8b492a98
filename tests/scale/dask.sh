#!/usr/bin/env bash
# examples/dask_batch.py on a local cluster of worker processes gives the
# report of the unsharded batch, byte for byte; run again with --resume it
# keeps every output and still gives that report.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
: "${BV_DASK_EXAMPLE:?}"
if ! /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
  echo "python3-distributed is not installed (scripts/setup --dask installs it)" >&2
  exit 1
fi
make_mixed "$work/in"
opts='{"denoise":2,"loudnorm":false}'
run batch "$work/in" "$work/whole" --json -q -j 1 --options "$opts"
cp "$work/out" "$work/whole.json"

dask() {
  status=0
  /usr/bin/python3 "$BV_DASK_EXAMPLE" --brevane "$BREVANE" --workers 3 --options "$opts" "$@" \
    >"$work/out" 2>"$work/err" || status=$?
}
dask "$work/in" "$work/dask" --report "$work/dask-report.json"
expect_status 1 "dask run (a file failed)"
cmp -s "$work/out" "$work/whole.json" ||
  bad "dask report differs: $(cat "$work/out") vs $(cat "$work/whole.json"); $(tail -n 5 "$work/err")"
[ "$(ls "$work/dask")" = "$(ls "$work/whole")" ] || bad "dask wrote other files: $(ls "$work/dask")"

dask "$work/in" "$work/dask" --resume --report "$work/dask-resumed.json"
cmp -s "$work/out" "$work/whole.json" || bad "resumed dask report differs: $(cat "$work/out")"
[ "$(grep -o '"resumed":true' "$work/dask-resumed.json" | wc -l)" -eq 7 ] ||
  bad "resumed run redid files: $(cat "$work/dask-resumed.json")"
finish
