#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a C host against the
# installed header and pkg-config file.
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d /tmp/bvinstall.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libbrevane.so' -printf '%h\n' | head -n 1)
for f in "$prefix/include/brevane/brevane.h" "$libdir/libbrevane.so" "$libdir/pkgconfig/brevane.pc"; do
  [ -e "$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
export PKG_CONFIG_PATH="$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# shellcheck disable=SC2046
cc ${BV_HOST_CFLAGS:-} -o "$prefix/host" "$src/examples/bv_host.c" $(pkg-config --cflags --libs brevane)
out=$(LD_LIBRARY_PATH="$libdir" "$prefix/host" version)
case "$out" in
  "1.0.2 (libavformat "*", RNNoise)") echo "installed library answers: $out" ;;
  *) echo "unexpected version text: $out" >&2; exit 1 ;;
esac
