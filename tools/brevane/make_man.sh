#!/usr/bin/env bash
# Makes the man page of the brevane command from its --help texts: the
# overview through help2man, then each command's help and the overview's
# examples verbatim (help2man would fill them into paragraphs).
#   make_man.sh BREVANE OUT.1 HELP2MAN VERSION
set -euo pipefail
bin=$(realpath "$1")
out=$2
help2man=$3
version=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Backslashes and lines starting with a control character stay literal.
verbatim() {
  echo ".nf"
  sed -e 's/\\/\\e/g' -e "s/^[.']/\\\\\\&&/"
  echo ".fi"
}

# help2man reads the overview through a stand-in without the examples.
cat >"$tmp/brevane" <<WRAP
#!/bin/sh
if [ "\$1" = --help ]; then "$bin" --help | sed '/^Examples:/,\$d'; else exec "$bin" "\$@"; fi
WRAP
chmod +x "$tmp/brevane"

{
  echo "[COMMAND OPTIONS]"
  for c in probe enhance batch merge tag version; do
    echo ".SS \"brevane $c\""
    "$bin" "$c" --help | verbatim
  done
  echo "[EXAMPLES]"
  "$bin" --help | sed -n '/^Examples:/,$p' | tail -n +2 | sed 's/^  //' | verbatim
} >"$tmp/include"
"$help2man" --no-info --section 1 --version-string "$version" \
  --name "measure, clean up and master recordings of speech and music" \
  --include "$tmp/include" --output "$out" "$tmp/brevane"
