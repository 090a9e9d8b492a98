"""Shared test helpers: deterministic wav fixtures and the C API called directly."""

from __future__ import annotations

import ctypes
import json
import math
import os
import random
import struct
import wave
from typing import Any, Dict, Optional, Tuple, Union

LIBRARY = os.environ["BREVANE_LIBRARY"]
SPEECH = "/usr/share/sounds/alsa/Front_Center.wav"

PathBytes = Union[str, bytes]


def write_tone(
    path: PathBytes,
    *,
    seconds: float = 0.5,
    rate: int = 16000,
    channels: int = 1,
    freq: float = 440.0,
    amplitude: float = 0.3,
    noise: float = 0.0,
    seed: int = 0,
) -> None:
    """A 16-bit wav of a sine tone plus seeded white noise (same bytes every run)."""
    rng = random.Random(seed)
    frames = bytearray()
    for n in range(int(seconds * rate)):
        value = amplitude * math.sin(2 * math.pi * freq * n / rate)
        for _ in range(channels):
            sample = value + noise * (rng.random() * 2 - 1)
            frames += struct.pack("<h", max(-32768, min(32767, round(sample * 32767))))
    with open(path, "wb") as f, wave.open(f, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


class CApi:
    """The five exports through ctypes, with no help from the package."""

    def __init__(self) -> None:
        lib = ctypes.CDLL(LIBRARY)
        out = ctypes.POINTER(ctypes.c_char_p)
        lib.brevane_version.restype = ctypes.c_char_p
        lib.brevane_last_error.restype = ctypes.c_char_p
        lib.brevane_probe.argtypes = [ctypes.c_char_p, out]
        for name in ("brevane_enhance", "brevane_batch"):
            getattr(lib, name).argtypes = [ctypes.c_char_p] * 3 + [out]
        self.lib = lib

    def version(self) -> str:
        return self.lib.brevane_version().decode()

    def _run(self, fn: Any, *args: Optional[bytes]) -> Tuple[int, Optional[Dict[str, Any]], str]:
        out = ctypes.c_char_p()
        rc = fn(*args, ctypes.byref(out))
        report = json.loads(out.value) if out.value is not None else None
        return rc, report, self.lib.brevane_last_error().decode("utf-8", "surrogateescape")

    def probe(self, path: PathBytes) -> Tuple[int, Optional[Dict[str, Any]], str]:
        return self._run(self.lib.brevane_probe, os.fsencode(path))

    def enhance(
        self, src: PathBytes, dst: PathBytes, options: Optional[str] = None
    ) -> Tuple[int, Optional[Dict[str, Any]], str]:
        doc = options.encode() if options is not None else None
        return self._run(self.lib.brevane_enhance, os.fsencode(src), os.fsencode(dst), doc)

    def batch(
        self, src: PathBytes, dst: PathBytes, options: Optional[str] = None
    ) -> Tuple[int, Optional[Dict[str, Any]], str]:
        doc = options.encode() if options is not None else None
        return self._run(self.lib.brevane_batch, os.fsencode(src), os.fsencode(dst), doc)


def clean_env(**extra: str) -> Dict[str, str]:
    """The environment for a child Python with no way to the library but what is given."""
    env = {k: v for k, v in os.environ.items() if k not in ("BREVANE_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(extra)
    return env
