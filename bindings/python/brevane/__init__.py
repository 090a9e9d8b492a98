"""brevane: measure, clean up and master recordings of speech and music.

A ctypes binding of libbrevane.so.1. ``probe`` measures a file, ``enhance``
improves one file into another, ``batch`` does that for every audio file of a
directory. Results are frozen dataclasses; failures raise ``brevane.Error``
with the library's message. Calls from several threads are serialized.
"""

from ._version import __version__
from ._loader import LibraryNotFoundError
from ._results import BatchFile, BatchResult, EnhanceResult, Error, ProbeResult
from ._api import EQ_PRESETS, batch, enhance, library_path, probe, version

__all__ = [
    "__version__",
    "BatchFile",
    "BatchResult",
    "EQ_PRESETS",
    "EnhanceResult",
    "Error",
    "LibraryNotFoundError",
    "ProbeResult",
    "batch",
    "enhance",
    "library_path",
    "probe",
    "version",
]
