#!/bin/bash
# One shard of a brevane batch per array task: task K of an array of N
# tasks runs shard K/N and writes its report to REPORT_DIR/shard-K.json. Submit
# with submit.sh (which adds the merge step), or by hand:
#
#   IN_DIR=/data/in OUT_DIR=/data/out REPORT_DIR=/data/reports \
#     sbatch --array=0-7 batch-array.sbatch
#
# Environment: IN_DIR, OUT_DIR, REPORT_DIR (shared by every node), BREVANE
# (the command, default brevane), BREVANE_ARGS (option flags, e.g.
# "--denoise 4 --eq podcast"; the same for every task). --resume makes a
# requeued or re-run task keep the outputs it already finished.
#SBATCH --job-name=brevane-shard
#SBATCH --array=0-3
#SBATCH --cpus-per-task=1
#SBATCH --requeue
set -euo pipefail
: "${IN_DIR:?}" "${OUT_DIR:?}" "${REPORT_DIR:?}"
n=${SLURM_ARRAY_TASK_COUNT:-$((SLURM_ARRAY_TASK_MAX - SLURM_ARRAY_TASK_MIN + 1))}
k=${SLURM_ARRAY_TASK_ID:?not an array task}
mkdir -p "$REPORT_DIR"
# shellcheck disable=SC2086
exec "${BREVANE:-brevane}" batch "$IN_DIR" "$OUT_DIR" --shard "$k/$n" --resume \
  --report "$REPORT_DIR/shard-$k.json" -q -j "${SLURM_CPUS_PER_TASK:-1}" ${BREVANE_ARGS:-}
