"""Typed, immutable views of the library's JSON reports."""

from __future__ import annotations

import errno
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar

T = TypeVar("T")


class Error(RuntimeError):
    """A failed library call, with the library's own message.

    ``message`` is the library's text for the failure, ``code`` its result
    code (one of the ``brevane.ERR_*`` numbers; None for a failure found in
    this package, such as a report that is not JSON). ``report`` is the
    report the library still made with the failure, if any (a batch that
    found no audio files makes one), else None.
    """

    def __init__(self, message: str, report: Optional[Any] = None,
                 code: Optional[int] = None) -> None:
        RuntimeError.__init__(self, message)
        self.message = message
        self.report = report
        self.code = code

    def __str__(self) -> str:
        return self.message


class InputNotFound(Error, FileNotFoundError):
    """The input file or directory does not exist (or holds no audio file)."""

    def __init__(self, message: str, report: Optional[Any] = None,
                 code: Optional[int] = None) -> None:
        Error.__init__(self, message, report, code)
        self.errno = errno.ENOENT
        self.strerror = message


class Cancelled(Error):
    """The call was cancelled (through ``cancel=``); nothing was left behind."""


class UnsupportedFormat(Error, ValueError):
    """Not audio, or a format, extension, rate or layout that cannot be handled."""


class OptionsError(Error, ValueError):
    """The options do not parse or ask for what cannot be done."""


def _take(raw: Dict[str, Any], key: str, convert: Callable[[Any], T], kind: Any) -> T:
    """raw[key] converted, or Error naming the key when it is missing or of the wrong kind."""
    if key not in raw:
        raise Error(f"library report lacks {key!r}: {raw!r}")
    value = raw[key]
    # JSON true/false arrive as bool, which int() and float() would accept:
    # a bool is the right kind only where a bool is asked for.
    if (isinstance(value, bool) and kind is not bool) or not isinstance(value, kind):
        raise Error(f"library report has {key!r} of unexpected type: {value!r}")
    return convert(value)


def _real(raw: Dict[str, Any], key: str) -> float:
    return _take(raw, key, float, (int, float))


def _int(raw: Dict[str, Any], key: str) -> int:
    return _take(raw, key, int, int)


def _str(raw: Dict[str, Any], key: str) -> str:
    return _take(raw, key, str, str)


def _list(raw: Dict[str, Any], key: str) -> List[Any]:
    return _take(raw, key, list, list)


def _maybe(raw: Dict[str, Any], key: str, read: Callable[[Dict[str, Any], str], T]) -> Optional[T]:
    """An additive member: None when the report does not carry it (or carries null)."""
    if raw.get(key) is None:
        return None
    return read(raw, key)


def _flag(raw: Dict[str, Any], key: str) -> bool:
    """A member written only when true."""
    return _take(raw, key, bool, bool) if key in raw else False


@dataclass(frozen=True)
class ProbeResult:
    """What brevane.probe measured. Loudness in LUFS, peak and noise floor in dB."""

    duration_s: float
    sample_rate: int
    channels: int
    loudness_lufs: float
    true_peak_db: float
    noisefloor_db: float
    codec: str
    format: str
    raw: Dict[str, Any] = field(repr=False, compare=False)
    #: True when the file's tail could not be decoded; duration_s is what decoded.
    input_damaged: bool = False

    @classmethod
    def from_report(cls, raw: Dict[str, Any]) -> "ProbeResult":
        return cls(
            duration_s=_real(raw, "duration_s"),
            sample_rate=_int(raw, "sample_rate"),
            channels=_int(raw, "channels"),
            loudness_lufs=_real(raw, "loudness_lufs"),
            true_peak_db=_real(raw, "true_peak_db"),
            noisefloor_db=_real(raw, "noisefloor_db"),
            codec=_str(raw, "codec"),
            format=_str(raw, "format"),
            raw=raw,
            input_damaged=_flag(raw, "input_damaged"),
        )


@dataclass(frozen=True)
class EnhanceResult:
    """What brevane.enhance wrote: levels before and after, size, stages applied."""

    output: str
    before_lufs: float
    after_lufs: float
    before_peak: float
    after_peak: float
    size_mb: float
    duration_s: float
    applied: Tuple[str, ...]
    raw: Dict[str, Any] = field(repr=False, compare=False)
    #: How the level was reached: "linear", "dynamic", "gain" or "skipped",
    #: and why when it was not linear.
    loudnorm_mode: Optional[str] = None
    loudnorm_note: Optional[str] = None
    #: Loudness range of the input and of the written file, in LU.
    lra_before: Optional[float] = None
    lra_after: Optional[float] = None
    #: Set when skip_within_lu left the file as it was.
    skipped_reason: Optional[str] = None
    #: Set when the encoder could not take the input's rate: the rate written.
    output_sample_rate: Optional[int] = None
    input_damaged: bool = False
    #: Samples clipped when the output's integer samples were written (0: none).
    clipped_samples: int = 0

    @classmethod
    def from_report(cls, raw: Dict[str, Any]) -> "EnhanceResult":
        applied = _list(raw, "applied")
        if not all(isinstance(name, str) for name in applied):
            raise Error(f"library report has non-text stage names: {applied!r}")
        return cls(
            output=_str(raw, "output"),
            before_lufs=_real(raw, "before_lufs"),
            after_lufs=_real(raw, "after_lufs"),
            before_peak=_real(raw, "before_peak"),
            after_peak=_real(raw, "after_peak"),
            size_mb=_real(raw, "size_mb"),
            duration_s=_real(raw, "duration_s"),
            applied=tuple(applied),
            raw=raw,
            loudnorm_mode=_maybe(raw, "loudnorm_mode", _str),
            loudnorm_note=_maybe(raw, "loudnorm_note", _str),
            lra_before=_maybe(raw, "lra_before", _real),
            lra_after=_maybe(raw, "lra_after", _real),
            skipped_reason=_maybe(raw, "skipped_reason", _str),
            output_sample_rate=_maybe(raw, "output_sample_rate", _int),
            input_damaged=_flag(raw, "input_damaged"),
            clipped_samples=_maybe(raw, "clipped_samples", _int) or 0,
        )


@dataclass(frozen=True)
class BatchFile:
    """One file that a batch handed to enhance.

    ``name`` is the report's "in" member: the input's file name without its
    directory. A success has ``out`` (the output's file name) and
    ``size_bytes`` (-1 when the output could not be reopened); a failure has
    ``error``, the library's message for that file.
    """

    name: str
    out: Optional[str] = None
    size_bytes: Optional[int] = None
    error: Optional[str] = None
    #: A success's loudness (LUFS) and true peak (dBTP) before and after.
    before_lufs: Optional[float] = None
    after_lufs: Optional[float] = None
    before_peak: Optional[float] = None
    after_peak: Optional[float] = None

    @property
    def ok(self) -> bool:
        return self.error is None

    @classmethod
    def from_report(cls, raw: Dict[str, Any]) -> "BatchFile":
        if not isinstance(raw, dict):
            raise Error(f"library report has a file entry that is not an object: {raw!r}")
        name = _str(raw, "in")
        if "error" in raw:
            return cls(name=name, error=_str(raw, "error"))
        return cls(
            name=name,
            out=_str(raw, "out"),
            size_bytes=_int(raw, "size_bytes"),
            before_lufs=_maybe(raw, "before_lufs", _real),
            after_lufs=_maybe(raw, "after_lufs", _real),
            before_peak=_maybe(raw, "before_peak", _real),
            after_peak=_maybe(raw, "after_peak", _real),
        )


@dataclass(frozen=True)
class BatchResult:
    """What brevane.batch did: one entry per file handed to enhance, and the totals."""

    files: Tuple[BatchFile, ...]
    processed: int
    failed: int
    skipped: int
    total_mb: float
    raw: Dict[str, Any] = field(repr=False, compare=False)

    @classmethod
    def from_report(cls, raw: Dict[str, Any]) -> "BatchResult":
        files = _list(raw, "files")
        return cls(
            files=tuple(BatchFile.from_report(entry) for entry in files),
            processed=_int(raw, "processed"),
            failed=_int(raw, "failed"),
            skipped=_int(raw, "skipped"),
            total_mb=_real(raw, "total_mb"),
            raw=raw,
        )
