"""A plain-text progress display for scripts: no dependency, one line."""

from __future__ import annotations

import sys
import threading
import time
from typing import Optional, TextIO


class TextProgress:
    """A progress callable that draws ``stage  42% [#####     ]`` on a stream.

    Pass an instance as ``progress=``. On a terminal the line is redrawn in
    place; elsewhere (a log file, a notebook cell's output) a line is written
    only when the stage changes or another tenth of the work is done, so the
    output stays short. Call ``close()`` (or use it as a context manager) to
    end the line. It may be called from any thread.
    """

    def __init__(self, stream: Optional[TextIO] = None, *, width: int = 30,
                 min_interval_s: float = 0.1) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.width = width
        self.min_interval_s = min_interval_s
        isatty = getattr(self.stream, "isatty", None)
        self.in_place = bool(isatty and isatty())
        self._lock = threading.Lock()
        self._stage = ""
        self._fraction = 0.0
        self._drawn_tenth = -1
        self._last_draw = 0.0
        self._open = False

    def line(self, stage: str, fraction: float) -> str:
        """The text shown for a stage and a fraction (0..1) done."""
        fraction = min(max(fraction, 0.0), 1.0)
        filled = int(round(fraction * self.width))
        bar = "#" * filled + " " * (self.width - filled)
        return f"{stage:<24} {fraction * 100:3.0f}% [{bar}]"

    def __call__(self, stage: str, fraction: float) -> None:
        with self._lock:
            changed = stage != self._stage
            self._stage, self._fraction = stage, fraction
            tenth = int(fraction * 10)
            if self.in_place:
                now = time.monotonic()
                if not changed and fraction < 1.0 and now - self._last_draw < self.min_interval_s:
                    return
                self._last_draw = now
                self.stream.write("\r" + self.line(stage, fraction))
                self._open = True
            else:
                if not changed and tenth == self._drawn_tenth:
                    return
                self.stream.write(self.line(stage, fraction) + "\n")
            self._drawn_tenth = tenth
            self.stream.flush()

    def close(self) -> None:
        """Ends the line drawn in place (nothing to do otherwise)."""
        with self._lock:
            if self._open:
                self.stream.write("\n")
                self.stream.flush()
                self._open = False

    def __enter__(self) -> "TextProgress":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
