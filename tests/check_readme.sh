#!/usr/bin/env bash
# Runs the README's examples: every fenced block not marked
# "<!-- not run -->" on the line before it. Shell blocks run in one scratch
# directory, in order, with the built command first on PATH; the Python
# block must be the package's example file and runs there; C blocks are
# compiled against the built library and run there.
#   check_readme.sh README BUILD_DIR SOURCE_DIR
set -euo pipefail
readme=$(realpath "$1")
build=$(realpath "$2")
src=$(realpath "$3")
work=$(mktemp -d /tmp/bvreadme.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Split the blocks into files: NN.lang
/usr/bin/python3 - "$readme" "$work" <<'PY'
import re, sys
text = open(sys.argv[1]).read().splitlines(keepends=True)
n, i = 0, 0
while i < len(text):
    m = re.match(r"```(\w*)\n", text[i])
    if not m:
        i += 1
        continue
    skip = i > 0 and text[i - 1].strip() == "<!-- not run -->"
    j = i + 1
    while not text[j].startswith("```"):
        j += 1
    if not skip:
        n += 1
        with open(f"{sys.argv[2]}/{n:02d}.{m.group(1) or 'txt'}", "w") as f:
            f.write("".join(text[i + 1:j]))
    i = j + 1
PY

export PATH="$build/tools/brevane:$PATH"
cd "$work"
status=0
for block in "$work"/[0-9][0-9].*; do
  name=$(basename "$block")
  case "$name" in
    *.sh)
      echo "--- README block $name (shell)"
      bash -euo pipefail "$block" || { echo "README block $name failed" >&2; status=1; } ;;
    *.python)
      echo "--- README block $name (python)"
      if ! cmp -s "$block" "$src/bindings/python/examples/quickstart.py"; then
        echo "README's Python example differs from bindings/python/examples/quickstart.py" >&2
        status=1
      fi
      mkdir -p "$work/py-out"
      # A sanitized library loads into the interpreter only after the
      # sanitizer runtimes (BV_PY_PRELOAD); the interpreter's own memory at
      # exit is not this project's to account for.
      env ${BV_PY_PRELOAD:+LD_PRELOAD="$BV_PY_PRELOAD" ASAN_OPTIONS=detect_leaks=0} \
        PYTHONPATH="$src/bindings/python" BREVANE_LIBRARY="$build/libbrevane.so.1" \
        /usr/bin/python3 "$block" talk.wav "$work/py-out" ||
        { echo "README block $name failed" >&2; status=1; } ;;
    *.c)
      echo "--- README block $name (C)"
      if cc ${BV_HOST_CFLAGS:-} -o "$work/host" -x c "$block" -I"$src/include" -L"$build" -lbrevane \
        -Wl,-rpath,"$build" ${BV_HOST_LDFLAGS:-}; then
        "$work/host" || { echo "README block $name failed" >&2; status=1; }
      else
        echo "README block $name does not compile" >&2; status=1
      fi ;;
    *)
      echo "README block $name: a block of unknown kind, mark it <!-- not run --> or give it a language" >&2
      status=1 ;;
  esac
done
exit $status
