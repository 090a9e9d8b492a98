"""brevane: measure, clean up and master recordings of speech and music.

A ctypes binding of libbrevane.so.1. ``probe`` measures a file, ``enhance``
improves one file into another, ``batch`` does that for every audio file of a
directory, ``enhance_async`` is enhance for asyncio. Each takes ``progress``
(a callable given the stage and the fraction done) and ``cancel`` (a
threading.Event); Ctrl-C cancels a call too. Results are frozen dataclasses;
failures raise ``brevane.Error`` (with ``.code``) or one of its subclasses
InputNotFound, Cancelled, UnsupportedFormat and OptionsError. Calls from
several threads run at the same time; at the interpreter's exit, calls still
running on other threads (daemon threads) are cancelled and waited for.
"""

from ._version import __version__
from ._loader import LibraryNotFoundError
from ._results import (
    BatchFile,
    BatchResult,
    Cancelled,
    EnhanceResult,
    Error,
    InputNotFound,
    OptionsError,
    ProbeResult,
    UnsupportedFormat,
)
from ._api import (
    CODECS,
    EQ_PRESETS,
    ERR_CANCELLED,
    ERR_FAILED,
    ERR_INTERNAL,
    ERR_INVALID_ARGUMENT,
    ERR_INVALID_OPTIONS,
    ERR_IO,
    ERR_NOT_FOUND,
    ERR_OUT_OF_MEMORY,
    ERR_UNSUPPORTED,
    PRESETS,
    batch,
    enhance,
    enhance_async,
    library_path,
    probe,
    tag,
    version,
)
from ._progress import TextProgress

__all__ = [
    "__version__",
    "BatchFile",
    "BatchResult",
    "CODECS",
    "Cancelled",
    "EQ_PRESETS",
    "ERR_CANCELLED",
    "ERR_FAILED",
    "ERR_INTERNAL",
    "ERR_INVALID_ARGUMENT",
    "ERR_INVALID_OPTIONS",
    "ERR_IO",
    "ERR_NOT_FOUND",
    "ERR_OUT_OF_MEMORY",
    "ERR_UNSUPPORTED",
    "EnhanceResult",
    "Error",
    "InputNotFound",
    "LibraryNotFoundError",
    "OptionsError",
    "PRESETS",
    "ProbeResult",
    "TextProgress",
    "UnsupportedFormat",
    "batch",
    "enhance",
    "enhance_async",
    "library_path",
    "probe",
    "tag",
    "version",
]
