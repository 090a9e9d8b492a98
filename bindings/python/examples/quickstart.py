"""Measure a recording, master it for podcasts, and report what changed.

Usage: python3 quickstart.py [INPUT] [OUTPUT_DIR]
"""

import sys
import tempfile
from pathlib import Path

import brevane

src = Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/sounds/alsa/Front_Center.wav")
out_dir = Path(sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp())

print("brevane", brevane.version())

info = brevane.probe(src)
print(f"{src.name}: {info.duration_s:.2f} s, {info.sample_rate} Hz, "
      f"{info.channels} ch, {info.codec}/{info.format}, {info.loudness_lufs} LUFS")

# The command's flags as keywords; the progress line goes to standard error.
with brevane.TextProgress() as bar:
    result = brevane.enhance(src, out_dir / "mastered.flac", preset="podcast",
                             denoise=4, eq="podcast", progress=bar)
print(f"wrote {result.output}: {result.before_lufs} -> {result.after_lufs} LUFS, "
      f"applied {', '.join(result.applied)}")

try:
    brevane.probe(out_dir / "missing.wav")
except FileNotFoundError as exc:  # brevane.InputNotFound
    print("expected failure:", exc)
