#!/bin/bash
# The final step after the shard array: merges REPORT_DIR/shard-*.json into
# REPORT_DIR/report.json, the report of the whole directory. Submitted by
# submit.sh with --dependency=afterany on the array, so it also runs when a
# shard failed a file (exit status 1): merge then still gives the report, or
# names the shard whose report is missing.
#SBATCH --job-name=brevane-merge
#SBATCH --cpus-per-task=1
set -uo pipefail
: "${REPORT_DIR:?}"
status=0
"${BREVANE:-brevane}" merge "$REPORT_DIR"/shard-*.json >"$REPORT_DIR/report.json.part" || status=$?
if [ -s "$REPORT_DIR/report.json.part" ]; then
  mv "$REPORT_DIR/report.json.part" "$REPORT_DIR/report.json"
else
  rm -f "$REPORT_DIR/report.json.part"
fi
exit "$status"
