"""The Python functions over the library's exports with progress.

Each call gets its own report and message from the library (texts the
caller owns), so calls on different threads run at the same time: there is
no lock here. A progress callback on every call carries the caller's
``progress`` and lets ``cancel`` (a threading.Event), an exception of the
caller's progress callable, or Ctrl-C stop the call.
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import dataclasses
import json
import math
import numbers
import os
import signal
import threading
from typing import Any, Callable, Dict, Mapping, Optional, Tuple, TypeVar, Union, cast

from . import _loader
from ._results import (
    BatchResult,
    Cancelled,
    EnhanceResult,
    Error,
    InputNotFound,
    OptionsError,
    ProbeResult,
    UnsupportedFormat,
)

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
T = TypeVar("T")

_lib, library_path = _loader.load()

EQ_PRESETS = ("podcast", "music", "voice", "none")

#: The encoders an output can be written with, and the formats whose
#: container holds each (the output's extension).
CODECS: Dict[str, Tuple[str, ...]] = {
    "aac": ("m4a", "mp4"),
    "alac": ("m4a", "mp4"),
    "libmp3lame": ("mp3",),
    "flac": ("flac", "ogg"),
    "pcm": ("wav",),
    "libopus": ("opus", "ogg"),
    "libvorbis": ("ogg",),
}

#: The command's presets: name -> (target_lufs, true_peak).
PRESETS: Dict[str, Tuple[float, float]] = {
    "podcast": (-16.0, -1.5),
    "audiobook": (-19.0, -3.0),
    "broadcast": (-23.0, -1.0),
    "music": (-14.0, -1.0),
}

# The library's result codes (include/brevane/brevane.h).
OK = 0
ERR_FAILED = 1
ERR_CANCELLED = 2
ERR_NOT_FOUND = 3
ERR_UNSUPPORTED = 4
ERR_OUT_OF_MEMORY = 5
ERR_IO = 6
ERR_INVALID_OPTIONS = 7
ERR_INVALID_ARGUMENT = 8
ERR_INTERNAL = 9

_ERROR_CLASSES = {
    ERR_CANCELLED: Cancelled,
    ERR_NOT_FOUND: InputNotFound,
    ERR_UNSUPPORTED: UnsupportedFormat,
    ERR_INVALID_OPTIONS: OptionsError,
}

# How often a call run for the main thread looks for Ctrl-C, in seconds.
_POLL_S = 0.05

ProgressFn = Callable[[str, float], Any]

# Calls in flight on threads other than the main thread. Such a thread may
# still be inside the library when the interpreter exits (a daemon thread,
# or one whose join Ctrl-C cut short); once finalization has begun, the next
# progress report could not take the GIL and Python would end the thread
# from inside the library, which aborts the process. So at exit these calls
# are cancelled and waited for, and new ones are refused. A call made on the
# main thread needs none of this: the main thread itself waits for it.
_exit_lock = threading.Condition()
_in_flight = 0
_exiting = False
# A cancelled call returns at its next progress report, well within a
# second; a progress callable of the caller's that never returns (blocked
# on a queue nobody drains any more) would hold the exit for ever, so past
# this long the exit goes on without waiting.
_EXIT_WAIT_S = 10.0


def _enter_call() -> None:
    global _in_flight
    with _exit_lock:
        if _exiting:
            raise Cancelled("cancelled: the interpreter is exiting", code=ERR_CANCELLED)
        _in_flight += 1


def _leave_call() -> None:
    global _in_flight
    with _exit_lock:
        _in_flight -= 1
        _exit_lock.notify_all()


def _cancel_at_exit() -> None:
    global _exiting
    with _exit_lock:
        _exiting = True
        _exit_lock.wait_for(lambda: _in_flight == 0, timeout=_EXIT_WAIT_S)


def _forget_calls_after_fork() -> None:
    # The child has only the thread that forked: the others' calls are not its own.
    global _exit_lock, _in_flight
    _exit_lock = threading.Condition()
    _in_flight = 0


atexit.register(_cancel_at_exit)
os.register_at_fork(after_in_child=_forget_calls_after_fork)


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


def _real_in(name: str, value: Any, low: float, high: float) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    number = float(value)
    if not (math.isfinite(number) and low <= number <= high):
        raise ValueError(f"{name} must be in {low:g}..{high:g}, not {value}")
    return number


def _int_in(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be int, not {type(value).__name__}")
    number = int(value)
    if not low <= number <= high:
        raise ValueError(f"{name} must be in {low}..{high}, not {number}")
    return number


def _check_option(name: str, value: Any) -> Any:
    if name == "true_peak":
        return _real_in(name, value, -9.0, 0.0)
    if name == "skip_within_lu":
        return _real_in(name, value, 0.0, 20.0)
    if name in ("jobs", "threads"):
        return _int_in(name, value, 1, 16)
    if name == "bitrate_kbps":
        return _int_in(name, value, 8, 512)
    if name == "sample_rate":
        return _int_in(name, value, 8000, 384000)
    if name == "bit_depth":
        number = _int_in(name, value, 16, 32)
        if number not in (16, 24, 32):
            raise ValueError(f"bit_depth must be 16, 24 or 32, not {number}")
        return number
    if name == "codec":
        if not isinstance(value, str):
            raise TypeError(f"codec must be str, not {type(value).__name__}")
        if value not in CODECS:
            raise ValueError(f"codec must be one of {', '.join(CODECS)}, not {value!r}")
        return value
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


# The keywords whose None stands for their default.
_NONE_IS_DEFAULT = ("skip_within_lu", "codec", "bitrate_kbps", "sample_rate", "bit_depth")


def options_document(options: Optional[Mapping[str, Any]],
                     _policy: Optional[Mapping[str, Any]] = None,
                     **keywords: Any) -> Optional[bytes]:
    """The options JSON text for one call, or None when there is nothing to say.

    The document starts as ``options`` (passed through unchanged, so keys that
    this package does not know still reach the library) and every keyword the
    caller passed explicitly is checked and written over it. Keywords left at
    their defaults are not written: the library's defaults are the same ones.
    ``_policy`` members, already checked, come last.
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
        # None says what leaving the keyword out says: no skipping, the
        # format's own encoder, bit rate and sample rate.
        if name in _NONE_IS_DEFAULT and value is None:
            continue
        if not isinstance(value, _Default):
            document[name] = _check_option(name, value)
    if _policy:
        document.update(_policy)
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


def _taken(lib: Any, address: Optional[int]) -> Optional[bytes]:
    """The text at address, copied, and the library's memory freed."""
    if not address:
        return None
    try:
        return ctypes.string_at(address)
    finally:
        lib.brevane_free(address)


class _Call:
    """One library call: its progress callback, and why it stopped."""

    def __init__(self, progress: Optional[ProgressFn], cancel: Any,
                 stop_at_exit: bool = False) -> None:
        if progress is not None and not callable(progress):
            raise TypeError(f"progress must be callable, not {type(progress).__name__}")
        if cancel is not None and not callable(getattr(cancel, "is_set", None)):
            raise TypeError(f"cancel must be a threading.Event, not {type(cancel).__name__}")
        self.progress = progress
        self.cancel = cancel
        self.interrupted = threading.Event()
        self.stop_at_exit = stop_at_exit
        self.raised: Optional[BaseException] = None
        # Kept on the object: the C function pointer lives as long as the call.
        self.callback = _loader.PROGRESS(self._on_progress)
        self.rc = -1
        self.report: Optional[bytes] = None
        self.message: Optional[bytes] = None

    def _on_progress(self, stage: Optional[bytes], fraction: float, _user: Any) -> int:
        # No exception may leave a C callback: any of them stops the call and
        # is raised again once it has returned.
        try:
            if self.interrupted.is_set() or self.raised is not None:
                return 1
            if self.stop_at_exit and _exiting:
                return 1
            if self.cancel is not None and self.cancel.is_set():
                return 1
            if self.progress is not None:
                self.progress(_text(stage), float(fraction))
            return 0
        except BaseException as exc:  # noqa: B902 - handed back to the caller
            self.raised = exc
            return 1

    def run(self, function: Any, *args: Optional[bytes]) -> None:
        report = ctypes.c_void_p()
        message = ctypes.c_void_p()
        try:
            self.rc = function(*args, self.callback, None, ctypes.byref(report),
                               ctypes.byref(message))
        finally:
            self.report = _taken(_lib, report.value)
            self.message = _taken(_lib, message.value)


def _invoke(function: Any, args: Tuple[Optional[bytes], ...], progress: Optional[ProgressFn],
            cancel: Any) -> _Call:
    """Run one call; on the main thread, Ctrl-C cancels it and is raised again.

    Called from the main thread, the library call runs on a helper thread
    while the main thread waits. Python's own SIGINT handler is replaced for
    that time by one that makes the next progress report cancel the call;
    once the call has ended (leaving nothing behind) the handler is put back
    and KeyboardInterrupt is raised. A SIGINT handler of the program's own is
    left in place, and a KeyboardInterrupt it raises cancels the call too.
    """
    if threading.current_thread() is not threading.main_thread():
        call = _Call(progress, cancel, stop_at_exit=True)
        _enter_call()
        try:
            call.run(function, *args)
        finally:
            _leave_call()
        return call
    call = _Call(progress, cancel)
    failure: list = []
    done = threading.Event()

    def work() -> None:
        try:
            call.run(function, *args)
        except BaseException as exc:  # noqa: B902 - raised on the caller's thread
            failure.append(exc)
        finally:
            done.set()

    # Not a daemon: the interpreter never exits under a call in progress.
    # The main thread waits on an Event, not in Thread.join, which an
    # exception from a signal handler can leave taking a running thread for
    # a finished one.
    worker = threading.Thread(target=work, name="brevane call")
    previous = signal.getsignal(signal.SIGINT)
    ours = previous is signal.default_int_handler
    if ours:
        signal.signal(signal.SIGINT, lambda _sig, _frame: call.interrupted.set())
    interrupt: Optional[BaseException] = None
    try:
        worker.start()
        while not done.is_set():
            try:
                done.wait(_POLL_S)
            except KeyboardInterrupt as exc:
                call.interrupted.set()
                interrupt = interrupt or exc
    finally:
        # Left early by an exception from a handler of the program's own:
        # the call is cancelled and waited for all the same.
        if not done.is_set():
            call.interrupted.set()
            while not done.is_set():
                try:
                    done.wait(_POLL_S)
                except KeyboardInterrupt:
                    pass
        if ours:
            signal.signal(signal.SIGINT, previous)
    if interrupt is not None:
        raise interrupt
    if call.interrupted.is_set():
        raise KeyboardInterrupt
    if failure:
        raise failure[0]
    return call


def _failure(call: _Call) -> BaseException:
    """The exception for a call that did not succeed."""
    if call.raised is not None:
        return call.raised
    message = _text(call.message) if call.message is not None else ""
    if not message:
        message = f"library call returned {call.rc} without a message"
    kind = _ERROR_CLASSES.get(call.rc, Error)
    return kind(message, code=call.rc)


def version() -> str:
    """The library's version text, e.g. "1.0.2 (libavformat 59.27.100, RNNoise)"."""
    return _text(_lib.brevane_version())


def probe(path: PathArg, *, progress: Optional[ProgressFn] = None, cancel: Any = None) -> ProbeResult:
    """Decode and measure an audio file.

    progress: called as progress(stage, fraction); cancel: a threading.Event
    that stops the call (raising Cancelled) once set.
    """
    call = _invoke(_lib.brevane_probe2, (_path(path, "path"),), progress, cancel)
    if call.rc != OK or call.report is None or call.raised is not None:
        raise _failure(call)
    return ProbeResult.from_report(_report(call.report))


# The command's listing policy for a batch: extensions match in any case (a
# recorder's ZOOM0001.WAV) and the listing has no limit short of the
# library's largest; the library's own defaults are false and 512 names.
_BATCH_LISTING = {"extensions_any_case": True, "max_files": 1 << 20}


def _document(options: Optional[Mapping[str, Any]], preset: Optional[str],
              keep_metadata: Any, listing: bool = False, **keywords: Any) -> Optional[bytes]:
    """The options document of enhance and batch, as the command makes it.

    A preset gives target_lufs and true_peak unless those keywords are
    passed; keep_metadata is on unless passed as False or set in options;
    with listing (a batch), so is the command's listing policy.
    """
    if preset is not None:
        if not isinstance(preset, str):
            raise TypeError(f"preset must be str, not {type(preset).__name__}")
        if preset not in PRESETS:
            raise ValueError(f"preset must be one of {', '.join(PRESETS)}, not {preset!r}")
        target, ceiling = PRESETS[preset]
        if isinstance(keywords["target_lufs"], _Default):
            keywords["target_lufs"] = target
        if isinstance(keywords["true_peak"], _Default):
            keywords["true_peak"] = ceiling
    if isinstance(keep_metadata, _Default):
        if not (isinstance(options, Mapping) and "keep_metadata" in options):
            keep_metadata = True
    keywords["keep_metadata"] = keep_metadata
    policy: Dict[str, Any] = {}
    if listing:
        given = options if isinstance(options, Mapping) else {}
        policy = {key: value for key, value in _BATCH_LISTING.items() if key not in given}
    return options_document(options, policy, **keywords)


def enhance(
    src: PathArg,
    dst: PathArg,
    *,
    preset: Optional[str] = None,
    denoise: int = _default(0),
    loudnorm: bool = _default(True),
    target_lufs: float = _default(-14.0),
    true_peak: float = _default(-1.5),
    repair_clicks: bool = _default(False),
    eq: str = _default("none"),
    normalize_peak: bool = _default(False),
    skip_within_lu: Optional[float] = _default(None),
    keep_metadata: bool = _default(True),
    codec: Optional[str] = _default(None),
    bitrate_kbps: Optional[int] = _default(None),
    sample_rate: Optional[int] = _default(None),
    bit_depth: Optional[int] = _default(None),
    dither: bool = _default(True),
    threads: int = _default(4),
    options: Optional[Mapping[str, Any]] = None,
    progress: Optional[ProgressFn] = None,
    cancel: Any = None,
) -> EnhanceResult:
    """Improve src and write it to dst, whose extension chooses the format.

    The keywords are the command's flags: preset ("podcast", "audiobook",
    "broadcast", "music": a target and a true-peak ceiling), denoise 0 (off)
    to 10, loudnorm (bring the loudness to target_lufs, -70..0), true_peak
    (the ceiling, -9..0 dBTP), repair_clicks, eq ("podcast", "music",
    "voice" or "none"), normalize_peak, skip_within_lu (0..20 LU: copy a file
    already that close to the target), keep_metadata (tags, chapters and
    cover; on by default, as in the command), codec (the encoder within
    dst's container, one of CODECS: "aac" or "alac" for m4a and mp4,
    "libmp3lame", "flac", "pcm", "libopus", "libvorbis"), bitrate_kbps (of a
    lossy encoder, 8..512 kb/s), sample_rate (8000..384000 Hz: dst is
    resampled to it, or to the nearest rate its encoder takes), bit_depth
    (16, 24 or 32 for float wav: the samples of a wav or flac dst; by
    default the source's), dither (a reduction to 16 bits is dithered;
    on by default), threads (1..16, per call). codec, bitrate_kbps,
    sample_rate and bit_depth left out (or None) take the format's defaults
    and the input's rate and resolution.
    options: a dict sent as the options document, with the keywords passed
    explicitly written over its members.

    progress(stage, fraction) is called as the work goes on (on another
    thread); setting the threading.Event cancel, an exception raised by
    progress, or Ctrl-C stops the call, leaving no output behind and an
    existing dst as it was. A cancel raises Cancelled; the others are raised
    again as they were.
    """
    src_b = _path(src, "src")
    dst_b = _path(dst, "dst")
    document = _document(
        options,
        preset,
        keep_metadata,
        denoise=denoise,
        loudnorm=loudnorm,
        target_lufs=target_lufs,
        true_peak=true_peak,
        repair_clicks=repair_clicks,
        eq=eq,
        normalize_peak=normalize_peak,
        skip_within_lu=skip_within_lu,
        codec=codec,
        bitrate_kbps=bitrate_kbps,
        sample_rate=sample_rate,
        bit_depth=bit_depth,
        dither=dither,
        threads=threads,
    )
    call = _invoke(_lib.brevane_enhance2, (src_b, dst_b, document), progress, cancel)
    if call.rc != OK or call.report is None or call.raised is not None:
        raise _failure(call)
    result = EnhanceResult.from_report(_report(call.report))
    try:
        dst_b.decode("utf-8")
    except UnicodeDecodeError:
        # The report is UTF-8 text, so its "output" has U+FFFD for the bytes
        # of a name in another encoding; dst as given names the file written.
        result = dataclasses.replace(result, output=os.fsdecode(dst_b))
    return result


def batch(
    src_dir: PathArg,
    dst_dir: PathArg,
    *,
    preset: Optional[str] = None,
    denoise: int = _default(0),
    loudnorm: bool = _default(True),
    target_lufs: float = _default(-14.0),
    true_peak: float = _default(-1.5),
    repair_clicks: bool = _default(False),
    eq: str = _default("none"),
    normalize_peak: bool = _default(False),
    skip_within_lu: Optional[float] = _default(None),
    keep_metadata: bool = _default(True),
    album: bool = _default(False),
    jobs: int = _default(1),
    codec: Optional[str] = _default(None),
    bitrate_kbps: Optional[int] = _default(None),
    sample_rate: Optional[int] = _default(None),
    bit_depth: Optional[int] = _default(None),
    dither: bool = _default(True),
    threads: int = _default(4),
    options: Optional[Mapping[str, Any]] = None,
    progress: Optional[ProgressFn] = None,
    cancel: Any = None,
) -> BatchResult:
    """Enhance every audio file of src_dir into dst_dir (created when missing).

    Takes the keywords of enhance, and album (one gain for the whole set)
    and jobs (files enhanced at once, 1..16). As in the command, extensions
    match in any case and every name of src_dir is listed, unless options
    sets "extensions_any_case" or "max_files". Files that fail are reported in
    the result with their message; an Error is raised when no file could be
    handed to enhance at all, with the library's report in .report. progress
    gets the share of the whole batch; a cancel keeps the files finished.
    """
    src_b = _path(src_dir, "src_dir")
    dst_b = _path(dst_dir, "dst_dir")
    document = _document(
        options,
        preset,
        keep_metadata,
        listing=True,
        denoise=denoise,
        loudnorm=loudnorm,
        target_lufs=target_lufs,
        true_peak=true_peak,
        repair_clicks=repair_clicks,
        eq=eq,
        normalize_peak=normalize_peak,
        skip_within_lu=skip_within_lu,
        album=album,
        jobs=jobs,
        codec=codec,
        bitrate_kbps=bitrate_kbps,
        sample_rate=sample_rate,
        bit_depth=bit_depth,
        dither=dither,
        threads=threads,
    )
    call = _invoke(_lib.brevane_batch2, (src_b, dst_b, document), progress, cancel)
    if call.rc == OK and call.report is not None and call.raised is None:
        return BatchResult.from_report(_report(call.report))
    error = _failure(call)
    if isinstance(error, Error) and call.report is not None:
        try:
            error.report = BatchResult.from_report(_report(call.report))
        except Error:
            pass
    raise error


def tag(paths: Any, *, album: bool = False, jobs: int = 1,
        progress: Optional[ProgressFn] = None, cancel: Any = None) -> Dict[str, Any]:
    """Write loudness tags into audio files without re-encoding them.

    ReplayGain 2.0 track gain and peak at -18 LUFS (and with album=True the
    album's) go into FLAC, Ogg Vorbis, MP3 and M4A, R128 gains into Opus; the
    audio packets stay as they are, each file is replaced atomically and
    keeps its other tags and cover. paths: one path or a list of them; jobs:
    files at once (1..256). Returns the report (a dict: "files" with each
    file's "ok", gains and peak or "error", "tagged", "failed", "album"); a
    file that fails is in the report, not raised. The command's flags:
    ``brevane tag FILES... --album -j N``.
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    items = [_path(p, "paths") for p in paths]
    if not items:
        raise ValueError("tag needs at least one file")
    # As in batch: a truthy string such as "no" would write album gains.
    _check_flag("album", album)
    if isinstance(jobs, bool) or not isinstance(jobs, int) or not 1 <= jobs <= 256:
        raise ValueError(f"jobs must be a whole number from 1 to 256, not {jobs!r}")
    array = (ctypes.c_char_p * len(items))(*items)
    call = _invoke(_lib.brevane_tag, (array, len(items), 1 if album else 0, jobs), progress,
                   cancel)
    if call.rc != OK or call.report is None or call.raised is not None:
        raise _failure(call)
    return _report(call.report)


async def enhance_async(src: PathArg, dst: PathArg, **keywords: Any) -> EnhanceResult:
    """enhance on a worker thread, awaited: ``await brevane.enhance_async(...)``.

    Takes the keywords of enhance. Cancelling the awaiting task cancels the
    library call (which then leaves nothing behind) and waits for it to end.
    A cancel that arrives after the call has written dst is too late for the
    library: a dst the call created is then removed, and a dst that existed
    before stays replaced (its old contents are gone).
    """
    import asyncio

    existed = os.path.lexists(_path(dst, "dst"))
    own = threading.Event()
    given = keywords.pop("cancel", None)
    if given is not None and not callable(getattr(given, "is_set", None)):
        raise TypeError(f"cancel must be a threading.Event, not {type(given).__name__}")

    class _Either:
        def is_set(self) -> bool:
            return own.is_set() or (given is not None and given.is_set())

    loop = asyncio.get_running_loop()
    future = loop.run_in_executor(None, lambda: enhance(src, dst, cancel=_Either(), **keywords))
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError:
        own.set()
        try:
            await future
            finished = True
        except Cancelled:
            finished = False
        if finished and not existed:
            # The call wrote dst before it saw the cancel.
            with contextlib.suppress(FileNotFoundError):
                os.unlink(_path(dst, "dst"))
        raise
