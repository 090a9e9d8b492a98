#!/usr/bin/env bash
# Each layer sees only its own headers and those of the layers below it:
# for every layer, a header of the layer itself and of the lowest layer
# compile with the layer's include directory, and a header of the layer
# above does not.
#   check_layers.sh BUILD_DIR CXX LAYER...
set -uo pipefail
build=$1
cxx=$2
shift 2
layers=("$@")
work=$(mktemp -d /tmp/bvlayers.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
# The first header of a layer's folder, by name.
header_of() { (cd "$build/layers/$1/$1" && ls *.h | head -n 1); }
try() { # VIEW HEADER
  printf '#include "%s"\n' "$2" >"$work/t.cpp"
  "$cxx" -std=c++20 -fsyntax-only -I"$build/layers/$1" -I"$build/generated" \
    $(pkg-config --cflags libavformat yyjson rnnoise 2>/dev/null) "$work/t.cpp" 2>/dev/null
}
for ((i = 0; i < ${#layers[@]}; i++)); do
  layer=${layers[$i]}
  for own in "$layer/$(header_of "$layer")" "base/error.h"; do
    try "$layer" "$own" || { echo "layer $layer: cannot include its own or a lower header $own" >&2; status=1; }
  done
  if ((i + 1 < ${#layers[@]})); then
    up=${layers[$((i + 1))]}
    above="$up/$(cd "$build/layers/$up/$up" && ls *.h | head -n 1)"
    if try "$layer" "$above"; then
      echo "layer $layer: the higher header $above compiles there" >&2
      status=1
    fi
  fi
done
[ $status -eq 0 ] && echo "layers: every layer sees only itself and the layers below"
exit $status
