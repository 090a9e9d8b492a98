#!/usr/bin/env bash
# brevane configures as a subproject of another project, and the host's
# program gets the library's target and header. Builds only what the host
# needs when BV_SUBPROJECT_BUILD=1 (a whole second build of the library);
# otherwise configures and generates.
#   check_subproject.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
work=$(mktemp -d /tmp/bvsub.XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake -S "$src/tests/subproject" -B "$work" -DBREVANE_SOURCE="$src" >"$work.log" 2>&1 ||
  { cat "$work.log"; rm -f "$work.log"; exit 1; }
rm -f "$work.log"
if [ "${BV_SUBPROJECT_BUILD:-0}" = 1 ]; then
  cmake --build "$work" --target host -j"$(nproc)" >/dev/null
  "$work/host" >/dev/null
fi
echo "brevane configures as a subproject"
