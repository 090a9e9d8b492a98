"""The Python functions over the library's five exports."""

from __future__ import annotations

import ctypes
import json
import math
import numbers
import os
import threading
from typing import Any, Dict, Mapping, Optional, Tuple, TypeVar, Union, cast

from . import _loader
from ._results import BatchResult, EnhanceResult, Error, ProbeResult

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
T = TypeVar("T")

_lib, library_path = _loader.load()

# The library keeps its error text and report in process-wide buffers without
# locks. Every call goes through this lock, and the texts are copied before
# it is released, so threads never see each other's results.
_lock = threading.Lock()

EQ_PRESETS = ("podcast", "music", "voice", "none")


class _Default:
    """Marks a keyword argument that the caller did not pass.

    Its repr is the default's, so the signature reads ``denoise: int = 0``.
    """

    __slots__ = ("value",)

    def __init__(self, value: object) -> None:
        self.value = value

    def __repr__(self) -> str:
        return repr(self.value)


def _default(value: T) -> T:
    return cast(T, _Default(value))


def _text(raw: Optional[bytes]) -> str:
    # Messages can quote paths, which are bytes that need not be UTF-8:
    # decode them the way os.fsdecode does, so they compare with fsdecode(path).
    return (raw or b"").decode("utf-8", "surrogateescape")


def _path(value: Any, name: str) -> bytes:
    try:
        encoded = os.fsencode(value)
    except TypeError:
        raise TypeError(
            f"{name} must be str, bytes or os.PathLike, not {type(value).__name__}"
        ) from None
    if b"\0" in encoded:
        # The library takes NUL-terminated text: the path would be cut short.
        raise ValueError(f"{name} contains a NUL byte")
    if not encoded:
        raise ValueError(f"{name} is empty")
    return encoded


def _check_flag(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be bool, not {type(value).__name__}")
    return value


def _check_option(name: str, value: Any) -> Any:
    if name == "denoise":
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise TypeError(f"denoise must be int, not {type(value).__name__}")
        level = int(value)
        if not 0 <= level <= 10:
            raise ValueError(f"denoise must be in 0..10, not {level}")
        return level
    if name == "target_lufs":
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"target_lufs must be a real number, not {type(value).__name__}")
        lufs = float(value)
        if not (math.isfinite(lufs) and -70.0 <= lufs <= 0.0):
            raise ValueError(f"target_lufs must be in -70..0, not {value}")
        return lufs
    if name == "eq":
        if not isinstance(value, str):
            raise TypeError(f"eq must be str, not {type(value).__name__}")
        if value not in EQ_PRESETS:
            raise ValueError(f"eq must be one of {', '.join(EQ_PRESETS)}, not {value!r}")
        return value
    return _check_flag(name, value)


def options_document(options: Optional[Mapping[str, Any]], **keywords: Any) -> Optional[bytes]:
    """The options JSON text for one call, or None when there is nothing to say.

    The document starts as ``options`` (passed through unchanged, so keys that
    this package does not know still reach the library) and every keyword the
    caller passed explicitly is checked and written over it. Keywords left at
    their defaults are not written: the library's defaults are the same ones.
    """
    if options is None:
        document: Dict[str, Any] = {}
    elif isinstance(options, Mapping):
        document = dict(options)
    else:
        raise TypeError(f"options must be a dict, not {type(options).__name__}")
    for key in document:
        if not isinstance(key, str):
            raise TypeError(f"options keys must be str, not {type(key).__name__}")
    for name, value in keywords.items():
        if not isinstance(value, _Default):
            document[name] = _check_option(name, value)
    if options is None and not document:
        return None
    try:
        text = json.dumps(document, allow_nan=False, separators=(",", ":"))
    except TypeError as exc:
        raise TypeError(f"options is not representable as JSON: {exc}") from None
    except ValueError as exc:
        raise ValueError(f"options is not representable as JSON: {exc}") from None
    return text.encode("utf-8")


def _report(raw: bytes) -> Dict[str, Any]:
    try:
        value = json.loads(_text(raw))
    except ValueError as exc:
        raise Error(f"library report is not JSON ({exc}): {raw[:200]!r}") from None
    if not isinstance(value, dict):
        raise Error(f"library report is not an object: {raw[:200]!r}")
    return value


def _call(function: Any, *args: Optional[bytes]) -> Tuple[int, Optional[bytes], str]:
    """Call one operation; return its result, a copy of its report and its error text."""
    out = ctypes.c_char_p()
    with _lock:
        rc = function(*args, ctypes.byref(out))
        # .value copies the text out of the library's buffer.
        return rc, out.value, _text(_lib.brevane_last_error())


def _failed(rc: int, message: str) -> Error:
    if rc == -1 and message:
        return Error(message)
    return Error(message or f"library call returned {rc} without a report")


def version() -> str:
    """The library's version text, e.g. "1.0.2 (libavformat 59.27.100, RNNoise)"."""
    with _lock:
        return _text(_lib.brevane_version())


def probe(path: PathArg) -> ProbeResult:
    """Decode and measure an audio file."""
    rc, raw, message = _call(_lib.brevane_probe, _path(path, "path"))
    if rc != 0 or raw is None:
        raise _failed(rc, message)
    return ProbeResult.from_report(_report(raw))


def enhance(
    src: PathArg,
    dst: PathArg,
    *,
    denoise: int = _default(0),
    loudnorm: bool = _default(True),
    target_lufs: float = _default(-14.0),
    repair_clicks: bool = _default(False),
    eq: str = _default("none"),
    normalize_peak: bool = _default(False),
    options: Optional[Mapping[str, Any]] = None,
) -> EnhanceResult:
    """Improve src and write it to dst, whose extension chooses the format.

    denoise: 0 (off) to 10; loudnorm: bring the loudness to target_lufs
    (-70..0); repair_clicks; eq: "podcast", "music", "voice" or "none";
    normalize_peak. options: a dict sent as the options document, with the
    keywords passed explicitly written over its members.
    """
    src_b = _path(src, "src")
    dst_b = _path(dst, "dst")
    document = options_document(
        options,
        denoise=denoise,
        loudnorm=loudnorm,
        target_lufs=target_lufs,
        repair_clicks=repair_clicks,
        eq=eq,
        normalize_peak=normalize_peak,
    )
    rc, raw, message = _call(_lib.brevane_enhance, src_b, dst_b, document)
    if rc != 0 or raw is None:
        raise _failed(rc, message)
    return EnhanceResult.from_report(_report(raw))


def batch(
    src_dir: PathArg,
    dst_dir: PathArg,
    *,
    denoise: int = _default(0),
    loudnorm: bool = _default(True),
    target_lufs: float = _default(-14.0),
    repair_clicks: bool = _default(False),
    eq: str = _default("none"),
    normalize_peak: bool = _default(False),
    options: Optional[Mapping[str, Any]] = None,
) -> BatchResult:
    """Enhance every audio file of src_dir into dst_dir (created when missing).

    Takes the keywords of enhance. Files that fail are reported in the result
    with their message; Error is raised when no file could be handed to
    enhance at all, with the library's report (if it stored one) in .report.
    """
    src_b = _path(src_dir, "src_dir")
    dst_b = _path(dst_dir, "dst_dir")
    document = options_document(
        options,
        denoise=denoise,
        loudnorm=loudnorm,
        target_lufs=target_lufs,
        repair_clicks=repair_clicks,
        eq=eq,
        normalize_peak=normalize_peak,
    )
    rc, raw, message = _call(_lib.brevane_batch, src_b, dst_b, document)
    if rc == 0 and raw is not None:
        return BatchResult.from_report(_report(raw))
    error = _failed(rc, message)
    if raw is not None:
        try:
            error.report = BatchResult.from_report(_report(raw))
        except Error:
            pass
    raise error
