#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a user gets: the
# library with its SONAME link, the header, a C host built through the
# pkg-config file, a CMake project built through find_package(brevane), and
# the command with its man page and bash completion.
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d /tmp/bvinstall.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libbrevane.so' -printf '%h\n' | head -n 1)
for f in "$prefix/include/brevane/brevane.h" "$libdir/libbrevane.so" "$libdir/libbrevane.so.1" \
  "$libdir/pkgconfig/brevane.pc" "$libdir/cmake/brevane/brevaneConfig.cmake" \
  "$libdir/cmake/brevane/brevaneConfigVersion.cmake" "$prefix/bin/brevane" \
  "$prefix/share/bash-completion/completions/brevane"; do
  [ -e "$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
[ "$(readlink "$libdir/libbrevane.so")" = libbrevane.so.1 ] || {
  echo "libbrevane.so does not link to the SONAME" >&2; exit 1; }
# The man page is made when help2man was there at configure time.
if [ -e "$build/tools/brevane/brevane.1" ]; then
  [ -e "$prefix/share/man/man1/brevane.1" ] || { echo "man page not installed" >&2; exit 1; }
fi

check_version() { # WHAT TEXT
  case "$2" in
    [0-9]*.[0-9]*.[0-9]*" (libavformat "*", RNNoise)"*) echo "$1 answers: ${2%%$'\n'*}" ;;
    *) echo "$1: unexpected version text: $2" >&2; exit 1 ;;
  esac
}

export PKG_CONFIG_PATH="$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# shellcheck disable=SC2046
cc ${BV_HOST_CFLAGS:-} -o "$prefix/host" "$src/examples/bv_host.c" $(pkg-config --cflags --libs brevane)
check_version "pkg-config host" "$(LD_LIBRARY_PATH="$libdir" "$prefix/host" version)"

# A CMake project of its own, with only the install prefix to go by.
cmake -S "$src/tests/consumer" -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${BV_HOST_CFLAGS:-}" >"$prefix/consumer.log" 2>&1 &&
  cmake --build "$prefix/consumer" >>"$prefix/consumer.log" 2>&1 ||
  { cat "$prefix/consumer.log" >&2; exit 1; }
check_version "find_package consumer" "$(LD_LIBRARY_PATH="$libdir" "$prefix/consumer/consumer")"
# It compiled against the installed header, not the source tree's.
grep -q "$prefix/include" "$prefix/consumer/CMakeFiles/consumer.dir/flags.make" || {
  echo "consumer not built against the installed header" >&2; exit 1; }

check_version "installed command" "$(LD_LIBRARY_PATH="$libdir" "$prefix/bin/brevane" version)"
