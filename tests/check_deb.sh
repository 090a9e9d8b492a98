#!/usr/bin/env bash
# Builds the Debian packages from debian/ (libbrevane1, libbrevane-dev,
# brevane, python3-brevane) in a copy of the source tree, runs lintian on
# them, installs them with apt-get, uses each (the command, a C host through
# pkg-config and through CMake, the Python package), purges them and checks
# that nothing they installed is left. Runs as root, on a machine without
# brevane installed.
#   check_deb.sh BUILD_DIR     (the packages are made under BUILD_DIR/deb)
set -euo pipefail
build=$(realpath "$1")
src=$(cd "$(dirname "$0")/.." && pwd)
pkgs=(libbrevane1 libbrevane-dev brevane python3-brevane)
jobs=${BREVANE_JOBS:-$(nproc)}
[ "$jobs" -gt 6 ] && jobs=6
fail() { echo "check_deb: $*" >&2; exit 1; }

for p in "${pkgs[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    fail "the package $p is installed already; not touching it"
  fi
done
work="$build/deb"
rm -rf "$work"
mkdir -p "$work/src"
tmp=$(mktemp -d /tmp/bvdeb.XXXXXX)
installed=0
cleanup() {
  [ "$installed" -eq 0 ] || apt-get purge -y -q "${pkgs[@]}" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive

# The source as it stands (uncommitted changes included), without build trees.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$src" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$work/src" -xf -
else
  tar -C "$src" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$work/src" -xf -
fi

# The packages carry the project's version.
project=$(sed -nE 's/^project\(brevane VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")
changelog=$(cd "$work/src" && dpkg-parsechangelog -S Version)
[ "$changelog" = "$project" ] || fail "debian/changelog is at $changelog, the project at $project"

echo "building the packages (dpkg-buildpackage, $jobs jobs)"
(cd "$work/src" && DEB_BUILD_OPTIONS="nocheck noddebs parallel=$jobs" \
  dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log" >&2; fail "dpkg-buildpackage failed (log: $work/build.log)"; }
changes=$(ls "$work"/brevane_*.changes)
for p in "${pkgs[@]}"; do
  ls "$work/${p}_"*.deb >/dev/null 2>&1 || fail "no package $p was made"
done

# Debian's checks: no error may be reported (warnings are shown).
lintian --fail-on error --tag-display-limit 0 "$changes" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
grep -E '^[WE]: ' "$work/lintian.log" || true
echo "lintian: no errors"

# Where Debian wants each file.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
contents() { dpkg-deb -c "$work/$1_"*.deb | awk '{print $6}' | sed 's|^\./|/|'; }
expect_in() { # PACKAGE PATH...
  local p=$1 list
  shift
  list=$(contents "$p")
  for f in "$@"; do
    grep -qx "$f" <<<"$list" || fail "$p lacks $f"
  done
}
expect_in libbrevane1 "/usr/lib/$multiarch/libbrevane.so.1" /usr/share/doc/libbrevane1/copyright
expect_in libbrevane-dev /usr/include/brevane/brevane.h "/usr/lib/$multiarch/libbrevane.so" \
  "/usr/lib/$multiarch/pkgconfig/brevane.pc" "/usr/lib/$multiarch/cmake/brevane/brevaneConfig.cmake"
expect_in brevane /usr/bin/brevane /usr/share/man/man1/brevane.1.gz \
  /usr/share/bash-completion/completions/brevane /usr/share/doc/brevane/copyright
expect_in python3-brevane /usr/lib/python3/dist-packages/brevane/__init__.py
for p in "${pkgs[@]}"; do
  if contents "$p" | grep -q '__pycache__'; then fail "$p ships __pycache__"; fi
done
dpkg-deb -f "$work"/libbrevane1_*.deb Depends | grep -q libavformat ||
  fail "libbrevane1's Depends lacks the FFmpeg libraries"
dpkg-deb -I "$work"/python3-brevane_*.deb postinst | grep -q py3compile ||
  fail "python3-brevane's postinst does not run py3compile"
dpkg-deb -I "$work"/python3-brevane_*.deb prerm | grep -q py3clean ||
  fail "python3-brevane's prerm does not run py3clean"

# What exists before the install: afterwards, the paths the packages added
# must all be gone again.
all_paths=$(for p in "${pkgs[@]}"; do contents "$p"; done | sed 's|/$||' | grep . | sort -u)
before=$(while read -r f; do [ -e "$f" ] && echo "$f"; done <<<"$all_paths" || true)

installed=1
apt-get install -y -q $(for p in "${pkgs[@]}"; do echo "$work/${p}_"*.deb; done) \
  >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; fail "apt-get install failed"; }

version=$(/usr/bin/brevane version)
case "$version" in
  "$project (libavformat "*", RNNoise)") echo "installed command answers: $version" ;;
  *) fail "unexpected version text: $version" ;;
esac
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" \
  -ac 2 -c:a pcm_s16le "$tmp/tone.wav"
report=$(/usr/bin/brevane probe --json "$tmp/tone.wav")
case "$report" in
  *'"sample_rate":44100,"channels":2,'*'"codec":"pcm_s16le","format":"wav"}') ;;
  *) fail "unexpected probe report: $report" ;;
esac
[ -e /usr/share/man/man1/brevane.1.gz ] || fail "no compressed manual page"

# A C host through pkg-config: the flags name no odd directory.
cflags=$(pkg-config --cflags brevane)
case "$cflags" in *..*) fail "pkg-config gives $cflags" ;; esac
# shellcheck disable=SC2046
cc -o "$tmp/pc_host" "$src/tests/consumer/consumer.c" $(pkg-config --cflags --libs brevane)
[ "$("$tmp/pc_host" "$tmp/tone.wav" | head -n 1)" = "$version" ] ||
  fail "the pkg-config host does not answer"
# A C host through find_package(brevane), with nothing but the system paths.
cmake -S "$src/tests/consumer" -B "$tmp/consumer" >"$tmp/consumer.log" 2>&1 &&
  cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 ||
  { cat "$tmp/consumer.log" >&2; fail "the CMake consumer does not build"; }
[ "$("$tmp/consumer/consumer" | head -n 1)" = "$version" ] || fail "the CMake consumer does not answer"
echo "C hosts through pkg-config and CMake answer"

# Debian's python3 finds the package and the library it loads, with no setting;
# py3compile has compiled it.
py=$(cd "$tmp" && env -u PYTHONPATH -u BREVANE_LIBRARY /usr/bin/python3 -c \
  "import brevane; print(brevane.version())") || fail "python3 cannot import brevane"
[ "$py" = "$version" ] || fail "python3 says $py"
ls /usr/lib/python3/dist-packages/brevane/__pycache__/*.pyc >/dev/null 2>&1 ||
  fail "py3compile did not compile the Python package"
echo "installed Python package answers: $py"

apt-get purge -y -q "${pkgs[@]}" >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log" >&2; fail "purge failed"; }
installed=0
left=$(while read -r f; do
  [ -e "$f" ] && ! grep -qxF "$f" <<<"$before" && echo "$f"
done <<<"$all_paths" || true)
[ -z "$left" ] || fail "left after purging: $left"
[ ! -e /usr/lib/python3/dist-packages/brevane ] || fail "/usr/lib/python3/dist-packages/brevane left after purging"
echo "packages built, checked, installed, used and purged: ${pkgs[*]}"
