# Helpers of the command's shell tests. The environment names the command
# (BREVANE), the C host of the exported functions (BV_HOST) and the test
# media (BV_FIXTURES).
set -euo pipefail
: "${BREVANE:?}" "${BV_HOST:?}" "${BV_FIXTURES:?}"
work=$(mktemp -d /tmp/bvcli.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

bad() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the command with the arguments given; its status, standard output and
# standard error land in $status, $work/out and $work/err.
run() {
  status=0
  "$BREVANE" "$@" >"$work/out" 2>"$work/err" || status=$?
}

expect_status() {
  [ "$status" -eq "$1" ] || bad "$2: status $status, expected $1; stderr: $(head -c 300 "$work/err")"
}

expect_contains() { # FILE TEXT WHAT
  grep -qF -- "$2" "$1" || bad "$3: '$2' not in: $(head -c 500 "$1")"
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
