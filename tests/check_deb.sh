#!/usr/bin/env bash
# Makes the Debian package of a build directory, installs it with apt-get,
# runs the installed command (version, and a probe of a tone made here) and
# removes (purges) the package again. Runs as root, on a machine without brevane
# installed.
#   check_deb.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
if dpkg-query -W -f='${Status}' brevane 2>/dev/null | grep -q 'install ok installed'; then
  echo "check_deb: a brevane package is installed already; not touching it" >&2
  exit 1
fi
tmp=$(mktemp -d /tmp/bvdeb.XXXXXX)
cleanup() {
  apt-get purge -y -q brevane >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive

cd "$build"
rm -f brevane_*.deb
cpack -G DEB >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; exit 1; }
dpkg-deb -f brevane_*.deb Depends | grep -q 'libavformat' ||
  { echo "check_deb: Depends lacks the FFmpeg libraries: $(dpkg-deb -f brevane_*.deb Depends)" >&2; exit 1; }
apt-get install -y -q ./brevane_*.deb >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; exit 1; }

version=$(/usr/bin/brevane version)
case "$version" in
  [0-9]*.[0-9]*.[0-9]*" (libavformat "*", RNNoise)") echo "installed command answers: $version" ;;
  *) echo "check_deb: unexpected version text: $version" >&2; exit 1 ;;
esac
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" \
  -ac 2 -c:a pcm_s16le "$tmp/tone.wav"
report=$(/usr/bin/brevane probe --json "$tmp/tone.wav")
case "$report" in
  *'"sample_rate":44100,"channels":2,'*'"codec":"pcm_s16le","format":"wav"}') echo "installed probe: $report" ;;
  *) echo "check_deb: unexpected probe report: $report" >&2; exit 1 ;;
esac
pkg-config --exists brevane || { echo "check_deb: pkg-config does not find brevane" >&2; exit 1; }
# Debian's python3 finds the package and the library it loads, with no setting.
py=$(cd "$tmp" && env -u PYTHONPATH -u BREVANE_LIBRARY /usr/bin/python3 -c \
  "import brevane; print(brevane.version())") ||
  { echo "check_deb: python3 cannot import brevane from the package" >&2; exit 1; }
[ "$py" = "$version" ] || { echo "check_deb: python3 says $py" >&2; exit 1; }
echo "installed Python package answers: $py"

apt-get purge -y -q brevane >/dev/null
[ ! -e /usr/bin/brevane ] || { echo "check_deb: /usr/bin/brevane left after removal" >&2; exit 1; }
echo "package installed, used and removed"
