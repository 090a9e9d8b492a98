# %% [markdown]
# Mastering in a notebook: a progress line under the cell, a cancel button's
# Event, and the figures as a table. Each "# %%" starts a cell (Jupyter,
# VS Code); run as a script it takes INPUT and OUTPUT_DIR arguments.

# %%
import asyncio
import sys
import tempfile
import threading
from pathlib import Path

import brevane

src = Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/sounds/alsa/Front_Center.wav")
out_dir = Path(sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp())
out_dir.mkdir(parents=True, exist_ok=True)

# %% Enhance with a progress line; stop.set() (from a button's handler, say)
# cancels the call, which then leaves no file behind.
stop = threading.Event()
with brevane.TextProgress(sys.stdout) as bar:
    result = brevane.enhance(src, out_dir / "episode.m4a", preset="podcast",
                             denoise=4, progress=bar, cancel=stop)

# %% Progress as data, for a widget or a plot of your own.
steps = []
brevane.probe(result.output, progress=lambda stage, fraction: steps.append((stage, fraction)))
print("probe reported:", ", ".join(f"{stage} {fraction:.0%}" for stage, fraction in steps))

# %% The figures before and after.
print(f"{'':16}{'BEFORE':>8}{'AFTER':>8}")
print(f"{'loudness LUFS':16}{result.before_lufs:8.1f}{result.after_lufs:8.1f}")
print(f"{'true peak dBTP':16}{result.before_peak:8.1f}{result.after_peak:8.1f}")

# %% Without blocking the kernel: in Jupyter, write `await` at the top of a
# cell instead of asyncio.run.
flac = asyncio.run(brevane.enhance_async(src, out_dir / "episode.flac", preset="podcast"))
print("also wrote", flac.output)
