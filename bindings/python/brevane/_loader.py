"""Finding and loading libbrevane.so.1, and declaring its five functions."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import List, Optional, Tuple

LIBRARY_NAME = "libbrevane.so.1"
ENV_VAR = "BREVANE_LIBRARY"

_PACKAGE_DIR = Path(__file__).resolve().parent


class LibraryNotFoundError(ImportError):
    """No candidate for libbrevane.so.1 could be loaded.

    ``tried`` lists every attempt in order as (what was tried, why it failed).
    """

    def __init__(self, tried: List[Tuple[str, str]]) -> None:
        self.tried = list(tried)
        lines = [f"  {what}: {why}" for what, why in self.tried]
        super().__init__(
            f"cannot load {LIBRARY_NAME}; tried, in order:\n"
            + "\n".join(lines)
            + f"\nSet {ENV_VAR} to the library's path to choose one."
        )


def _install_candidate() -> Optional[Path]:
    """The library directory of the install prefix, as written at install time."""
    try:
        from . import _build_config  # type: ignore[attr-defined]
    except ImportError:
        return None
    libdir = Path(str(_build_config.LIBRARY_DIR))
    if not libdir.is_absolute():
        libdir = _PACKAGE_DIR / libdir
    return libdir / str(_build_config.LIBRARY_FILE)


def candidates() -> List[Tuple[str, str]]:
    """The places to try, in order, as (label, name handed to the loader).

    1. the package directory itself (a package that carries its library);
    2. the lib directory of the prefix the package was installed into;
    3. the path in BREVANE_LIBRARY (a directory means the library inside it);
    4. the system's loader, by file name (ld.so.cache, LD_LIBRARY_PATH).
    """
    found: List[Tuple[str, str]] = [("package directory", str(_PACKAGE_DIR / LIBRARY_NAME))]
    installed = _install_candidate()
    if installed is not None:
        found.append(("install prefix", str(os.path.normpath(installed))))
    env = os.environ.get(ENV_VAR)
    if env:
        path = Path(env)
        if path.is_dir():
            path = path / LIBRARY_NAME
        found.append((ENV_VAR, str(path)))
    found.append(("system loader", LIBRARY_NAME))
    return found


#: The progress callback's C type: (stage, fraction, user) -> non-zero cancels.
PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_double, ctypes.c_void_p)


def _declare(lib: ctypes.CDLL) -> None:
    text = ctypes.c_char_p
    out = ctypes.POINTER(ctypes.c_char_p)
    lib.brevane_version.argtypes = []
    lib.brevane_version.restype = text
    lib.brevane_last_error.argtypes = []
    lib.brevane_last_error.restype = text
    lib.brevane_probe.argtypes = [text, out]
    lib.brevane_probe.restype = ctypes.c_int
    lib.brevane_enhance.argtypes = [text, text, text, out]
    lib.brevane_enhance.restype = ctypes.c_int
    lib.brevane_batch.argtypes = [text, text, text, out]
    lib.brevane_batch.restype = ctypes.c_int
    # The exports with progress: the texts they hand out are the caller's,
    # so they arrive as plain addresses and go back to brevane_free.
    owned = ctypes.POINTER(ctypes.c_void_p)
    lib.brevane_probe2.argtypes = [text, PROGRESS, ctypes.c_void_p, owned, owned]
    lib.brevane_probe2.restype = ctypes.c_int
    lib.brevane_enhance2.argtypes = [text, text, text, PROGRESS, ctypes.c_void_p, owned, owned]
    lib.brevane_enhance2.restype = ctypes.c_int
    lib.brevane_batch2.argtypes = [text, text, text, PROGRESS, ctypes.c_void_p, owned, owned]
    lib.brevane_batch2.restype = ctypes.c_int
    lib.brevane_tag.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.c_int, ctypes.c_int,
                                ctypes.c_int, PROGRESS, ctypes.c_void_p, owned, owned]
    lib.brevane_tag.restype = ctypes.c_int
    lib.brevane_free.argtypes = [ctypes.c_void_p]
    lib.brevane_free.restype = None


def load() -> Tuple[ctypes.CDLL, str]:
    """Load the first candidate that works; return it with the path it came from."""
    tried: List[Tuple[str, str]] = []
    for label, name in candidates():
        # A path that does not exist is reported as such rather than as the
        # loader's less direct message; a bare file name goes to the loader.
        if os.sep in name and not os.path.exists(name):
            tried.append((f"{label} {name}", "no such file"))
            continue
        try:
            lib = ctypes.CDLL(name)
        except OSError as exc:
            tried.append((f"{label} {name}", str(exc)))
            continue
        try:
            _declare(lib)
        except AttributeError as exc:
            tried.append((f"{label} {name}", f"not the brevane library ({exc})"))
            continue
        return lib, name
    raise LibraryNotFoundError(tried)
