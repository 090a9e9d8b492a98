#!/usr/bin/env bash
# The pictures of the command: probe and enhance --plot write an SVG that is
# well-formed XML with the expected curves, levels and true-peak overs;
# batch --html writes one page with the table and a curve per output. A
# hostile file name stays text in both.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
fx=$BV_FIXTURES
py=/usr/bin/python3
[ -x "$py" ] || py=python3

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# 12 s: a quiet tone, 2 s of a tone peaking at -0.5 dBFS (true peak above
# every ceiling the tests use), a middling tone.
ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=5" \
  -f lavfi -i "sine=frequency=997:sample_rate=48000:duration=2" \
  -f lavfi -i "sine=frequency=300:sample_rate=48000:duration=5" \
  -filter_complex "[0]volume=-30dB[a];[1]volume=17.6dB[b];[2]volume=-20dB[c];[a][b][c]concat=n=3:v=0:a=1" \
  -c:a pcm_s16le "$work/loud.wav"
hostile=$(printf 'a<b>&"c'"'"'\xff]]>.wav')
cp "$work/loud.wav" "$work/$hostile"

# check_svg FILE EXPECT...: parses FILE as XML and checks it against the
# expectations, each KIND=VALUE:
#   series=LABEL        a curve with that label and points
#   overs=LABEL:N       N runs of overs marked for that series ("+" for 1 or more)
#   level=KIND:LUFS     a dashed line of that kind at that loudness
#   levels=N            that many lines in all
#   title=TEXT          the title holds TEXT
#   xlabel=TEXT         a time label TEXT
check_svg() {
  "$py" - "$@" <<'PY'
import re, sys, xml.etree.ElementTree as ET
path, expects = sys.argv[1], sys.argv[2:]
ns = {"s": "http://www.w3.org/2000/svg"}
try:
    root = ET.parse(path).getroot()
except ET.ParseError as e:
    sys.exit(f"{path}: not XML: {e}")
if root.tag != "{http://www.w3.org/2000/svg}svg":
    sys.exit(f"{path}: root is {root.tag}")
curves = {p.get("data-series"): p for p in root.iterfind(".//s:path[@class='curve']", ns)}
overs = {g.get("data-series"): g for g in root.iterfind(".//s:g[@class='overs']", ns)}
levels = root.findall(".//s:g[@data-lufs]", ns)
errors = []
colours = set()
for e in expects:
    kind, _, value = e.partition("=")
    if kind == "series":
        p = curves.get(value)
        if p is None:
            errors.append(f"no curve {value!r} (have {list(curves)})")
            continue
        pts = re.findall(r"[ML]\s*([-0-9.]+) ([-0-9.]+)", p.get("d", ""))
        if len(pts) < 5 or len(pts) > 2000 or int(p.get("data-points")) > 2000:
            errors.append(f"curve {value}: {len(pts)} points")
        colours.add(p.get("stroke"))
    elif kind == "overs":
        label, _, n = value.partition(":")
        g = overs.get(label)
        marks = [] if g is None else g.findall("s:rect[@class='over']", ns)
        if (n == "+" and not marks) or (n != "+" and len(marks) != int(n)):
            errors.append(f"overs of {label}: {len(marks)}, expected {n}")
        if g is not None and int(g.get("data-count")) != len(marks):
            errors.append(f"overs of {label}: data-count {g.get('data-count')}")
    elif kind == "level":
        k, _, lufs = value.partition(":")
        if not any(k in l.get("class").split() and float(l.get("data-lufs")) == float(lufs)
                   and l.find("s:line", ns).get("stroke-dasharray") for l in levels):
            errors.append(f"no dashed {k} line at {lufs}")
    elif kind == "levels":
        if len(levels) != int(value):
            errors.append(f"{len(levels)} level lines, expected {value}")
    elif kind == "title":
        t = root.find("s:title", ns).text or ""
        if value not in t:
            errors.append(f"title {t!r} lacks {value!r}")
    elif kind == "xlabel":
        labels = [t.text for t in root.iterfind(".//s:text[@class='x-label']", ns)]
        if value not in labels:
            errors.append(f"no time label {value} in {labels}")
    else:
        errors.append(f"unknown expectation {e}")
if len(colours) != len([e for e in expects if e.startswith("series=")]):
    errors.append(f"curves share a colour: {colours}")
if root.findall(".//s:script", ns):
    errors.append("holds a script")
if errors:
    sys.exit(f"{path}: " + "; ".join(errors))
PY
}

svg_ok() { # WHAT FILE EXPECT...
  local what=$1
  shift
  [ -s "$1" ] || { bad "$what: no SVG written"; return; }
  check_svg "$@" 2>"$work/py_err" || bad "$what: $(cat "$work/py_err")"
}

# Probe: one curve, the two reference levels, the loud part marked.
run probe "$work/loud.wav" --plot "$work/probe.svg"
expect_status 0 "probe --plot"
expect_contains "$work/out" "loud.wav" "probe --plot still prints the table"
svg_ok "probe --plot" "$work/probe.svg" series=loudness overs=loudness:1 \
  level=reference:-16 level=reference:-23 levels=2 xlabel=0:00 xlabel=0:10 title=loud.wav

# Enhance: before and after, the target of the preset, overs only before
# (the output stays under the preset's ceiling).
run enhance "$work/loud.wav" "$work/e.wav" --preset podcast --plot "$work/e.svg" --json
expect_status 0 "enhance --plot"
expect_contains "$work/out" '"output"' "enhance --plot prints the report"
svg_ok "enhance --plot" "$work/e.svg" series=before series=after overs=before:1 overs=after:0 \
  level=target:-16 levels=1
# Without normalization: no target line, and the untouched peak is marked
# after as well, against the ceiling given.
run enhance "$work/loud.wav" "$work/n.wav" --no-loudnorm --true-peak -6 --plot "$work/n.svg"
expect_status 0 "enhance --no-loudnorm --plot"
svg_ok "enhance --no-loudnorm --plot" "$work/n.svg" series=before series=after overs=before:1 \
  overs=after:1 levels=0
# Standard input and output: the picture is drawn all the same, titled with
# the names given, not the temporaries that stood in for them.
status=0
"$BREVANE" enhance - - --format flac --plot "$work/pipe.svg" <"$work/loud.wav" >"$work/pipe.flac" \
  2>"$work/err" || status=$?
expect_status 0 "enhance - - --plot"
svg_ok "enhance - - --plot" "$work/pipe.svg" series=before series=after "title=- -> -"
status=0
"$BREVANE" probe - --plot "$work/pipe-probe.svg" <"$work/loud.wav" >"$work/out" 2>"$work/err" ||
  status=$?
expect_status 0 "probe - --plot"
svg_ok "probe - --plot" "$work/pipe-probe.svg" series=loudness
! grep -q stdin "$work/pipe.svg" "$work/pipe-probe.svg" || bad "a picture names a temporary"
# A file shorter than the 3 s window: its momentary loudness.
run probe "$fx/s16.wav" --plot "$work/short.svg"
svg_ok "probe --plot of a 1 s file" "$work/short.svg" series=loudness
grep -q "Momentary loudness" "$work/short.svg" || bad "1 s file: not drawn as momentary loudness"

# A hostile name: markup characters and a byte that is not UTF-8 stay text.
run probe "$work/$hostile" --plot "$work/hostile.svg"
expect_status 0 "probe --plot of a hostile name"
svg_ok "probe --plot of a hostile name" "$work/hostile.svg" series=loudness \
  "title=a<b>&\"c'"$'\xef\xbf\xbd'"]]>.wav"

# A plot that cannot be measured or written: status 1, the reason; no SVG.
run probe "$fx/not_media.wav" --plot "$work/bad.svg"
expect_status 1 "probe --plot of a file that is not media"
[ ! -e "$work/bad.svg" ] || bad "probe --plot of a bad file wrote an SVG"
run enhance "$work/loud.wav" "$work/e2.wav" --plot "$work/no/such/dir/e.svg"
expect_status 1 "enhance --plot into a missing directory"
expect_contains "$work/err" "cannot write $work/no/such/dir/e.svg" "enhance --plot error"

# Batch: one page, one row per file, the failed file's error, a curve per
# output, no script; the report on standard output is the one without it.
mkdir "$work/in"
cp "$work/loud.wav" "$work/$hostile" "$fx/s16.wav" "$fx/not_media.wav" "$work/in/"
run batch "$work/in" "$work/out1" -j 2 --json --html "$work/page.html"
expect_status 1 "batch --html with a failing file"
cp "$work/out" "$work/with_html.json"
run batch "$work/in" "$work/out2" -j 2 --json
cmp -s "$work/out" "$work/with_html.json" || bad "batch --html changed the report"
"$py" - "$work/page.html" "$hostile" <<'PY' 2>"$work/py_err" || bad "batch --html: $(cat "$work/py_err")"
import sys
from html.parser import HTMLParser
path = sys.argv[1]
hostile = sys.argv[2].encode("utf-8", "surrogateescape").decode("utf-8", "replace")
class Page(HTMLParser):
    def __init__(self):
        super().__init__()
        self.rows, self.row, self.cell, self.stack = [], None, None, []
        self.svgs, self.curves, self.scripts, self.links = 0, 0, 0, 0
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "tr" and a.get("class") in ("ok", "failed"):
            self.row = {"class": a["class"], "cells": {}}
            self.rows.append(self.row)
        elif tag == "td" and self.row is not None:
            self.cell = a.get("class", "")
            self.row["cells"][self.cell] = ""
        elif tag == "svg":
            self.svgs += 1
        elif tag == "path" and a.get("class") == "curve":
            self.curves += 1
        elif tag == "script":
            self.scripts += 1
        elif tag in ("link", "img") or (tag == "use" and "href" in a):
            self.links += 1
    def handle_endtag(self, tag):
        if tag == "td":
            self.cell = None
    def handle_data(self, data):
        if self.row is not None and self.cell is not None:
            self.row["cells"][self.cell] += data
p = Page()
p.feed(open(path, encoding="utf-8").read())
errors = []
ins = sorted(r["cells"].get("in", "") for r in p.rows)
want = sorted(["loud.wav", hostile, "s16.wav", "not_media.wav"])
if ins != want:
    errors.append(f"rows {ins}, expected {want}")
failed = [r for r in p.rows if r["class"] == "failed"]
if len(failed) != 1 or "cannot open input" not in failed[0]["cells"].get("error", ""):
    errors.append(f"failed rows: {failed}")
if p.svgs != 3 or p.curves != 3:
    errors.append(f"{p.svgs} pictures with {p.curves} curves, expected 3")
if p.scripts or p.links:
    errors.append("the page loads or runs something")
for r in p.rows:
    if r["class"] == "ok" and r["cells"].get("status") != "ok":
        errors.append(f"status of {r['cells']}")
if errors:
    sys.exit("; ".join(errors))
PY
run batch "$work/in" "$work/out3" --plan --html "$work/plan.html"
expect_status 2 "batch --plan --html"

# Album mode: where the album gain would push a file's peaks over the
# ceiling, the whole album gets less, and the table and the page say so;
# with "album_limit": "track" only that file gets less, and its row says so.
mkdir -p "$work/album"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
  -i "aevalsrc=0.02*sin(2*PI*440*t):s=44100:d=4" "$work/album/quiet.wav"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
  -i "aevalsrc=0.05*sin(2*PI*440*t)+if(lt(mod(t\,1)\,0.002)\,0.8\,0):s=44100:d=4" \
  "$work/album/peaky.wav"
run batch "$work/album" "$work/album-out" --album --preset podcast --html "$work/album.html" -j 1
expect_status 0 "batch --album --html"
grep -qE '^album: loudness -[0-9.]+ LUFS, true peak -[0-9.]+ dBTP, gain -?[0-9.]+ dB \(limited by the true-peak ceiling\), output -[0-9.]+ LUFS$' "$work/out" ||
  bad "album table line: $(grep '^album' "$work/out")"
expect_contains "$work/album.html" "(the whole album lowered by the true-peak ceiling), output loudness" "album page"
run batch "$work/album" "$work/album-track" --album --preset podcast --options '{"album_limit":"track"}' \
  --html "$work/album-track.html" --json -j 1
expect_status 0 "batch --album, limit per track"
expect_contains "$work/out" '"gain_limited":true' "album report, limit per track"
grep -qF '"limited":true}' "$work/out" && bad "album limited per track: $(cat "$work/out")"
expect_contains "$work/album-track.html" "album gain limited by the true-peak ceiling" "album page, limit per track"

finish
