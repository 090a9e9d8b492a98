#!/usr/bin/env bash
# Fails when the shared library defines any dynamic symbol of its own other
# than the exported brevane_ functions (the five original ones, their
# counterparts with progress, brevane_tag and brevane_free).
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
want=$(printf "%s\n" brevane_batch brevane_batch2 brevane_enhance brevane_enhance2 brevane_free \
  brevane_last_error brevane_probe brevane_probe2 brevane_tag brevane_version | sort)
# Symbols the linker itself defines are not the library's own.
got=$(printf '%s\n' "$syms" | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' || true)
if [ "$got" != "$want" ]; then
  echo "unexpected dynamic symbols in $lib:" >&2
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2 || true
  exit 1
fi
echo "exports: exactly the brevane_ functions"
