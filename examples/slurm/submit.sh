#!/bin/bash
# Submits a brevane batch as a Slurm job array of N shards and a merge step
# that waits for the whole array; prints the two job ids.
#
#   submit.sh N IN_DIR OUT_DIR REPORT_DIR [sbatch options...]
#
# BREVANE and BREVANE_ARGS are passed on to the jobs (see batch-array.sbatch).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -ge 4 ] || { echo "usage: submit.sh N IN_DIR OUT_DIR REPORT_DIR [sbatch options...]" >&2; exit 2; }
n=$1
export IN_DIR=$2 OUT_DIR=$3 REPORT_DIR=$4
shift 4
mkdir -p "$REPORT_DIR"
# Reports of an earlier run with another shard count would not merge.
rm -f "$REPORT_DIR"/shard-*.json "$REPORT_DIR/report.json"
array=$(sbatch --parsable --export=ALL --array="0-$((n - 1))" "$@" \
  --output="$REPORT_DIR/shard-%a.log" "$here/batch-array.sbatch")
array=${array%%;*}
merge=$(sbatch --parsable --export=ALL --dependency="afterany:$array" "$@" \
  --output="$REPORT_DIR/merge.log" "$here/merge.sbatch")
echo "$array ${merge%%;*}"
