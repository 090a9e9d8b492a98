"""Where the package looks for libbrevane.so.1, in which order, and what it says when none loads."""

from __future__ import annotations

import ctypes.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Dict

from support import LIBRARY, clean_env

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "brevane")

REPORT_LOAD = """
import json, sys
try:
    import brevane
except ImportError as exc:
    print(json.dumps({"error": type(exc).__name__, "is_import_error": True,
                      "tried": exc.tried, "text": str(exc)}))
    sys.exit(3)
print(json.dumps({"path": brevane.library_path, "version": brevane.version()}))
"""


def run(pythonpath: str, env: Dict[str, str]) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", REPORT_LOAD], env={**env, "PYTHONPATH": pythonpath},
                          capture_output=True, text=True, timeout=120)


class Loading(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = tempfile.mkdtemp(prefix="bvpy")
        self.addCleanup(shutil.rmtree, self.tmp)

    def package_copy(self, where: str) -> str:
        """A copy of the package under where/, as an install or a bundle would lay it out."""
        target = os.path.join(self.tmp, where, "brevane")
        shutil.copytree(PACKAGE, target, ignore=shutil.ignore_patterns("__pycache__"))
        return target

    def test_no_library_anywhere_lists_every_place_tried(self) -> None:
        if ctypes.util.find_library("brevane"):
            self.skipTest("a libbrevane is installed system-wide; the loader would find it")
        not_a_library = os.path.join(self.tmp, "libbrevane.so.1")
        with open(not_a_library, "w") as f:
            f.write("not an ELF file\n")
        for label, bogus in [("missing file", "/nonexistent/dir/libbrevane.so.1"),
                             ("not a library", not_a_library)]:
            with self.subTest(label):
                proc = run(os.path.dirname(PACKAGE), clean_env(BREVANE_LIBRARY=bogus))
                self.assertEqual(proc.returncode, 3, proc.stderr)
                got = json.loads(proc.stdout)
                self.assertEqual(got["error"], "LibraryNotFoundError")
                places = [what for what, _ in got["tried"]]
                self.assertEqual(places, [f"package directory {os.path.join(PACKAGE, 'libbrevane.so.1')}",
                                          f"BREVANE_LIBRARY {bogus}",
                                          "system loader libbrevane.so.1"])
                for what, why in got["tried"]:
                    self.assertTrue(why)
                    self.assertIn(f"{what}: {why}", got["text"])
        # Uncaught, the import fails with the same list on stderr.
        proc = subprocess.run([sys.executable, "-c", "import brevane"], capture_output=True, text=True,
                              env={**clean_env(BREVANE_LIBRARY="/nonexistent/libbrevane.so.1"),
                                   "PYTHONPATH": os.path.dirname(PACKAGE)}, timeout=120)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("LibraryNotFoundError: cannot load libbrevane.so.1", proc.stderr)
        self.assertIn("BREVANE_LIBRARY /nonexistent/libbrevane.so.1: no such file", proc.stderr)

    def test_search_order(self) -> None:
        lib_dir = os.path.join(self.tmp, "prefix", "lib")
        os.makedirs(lib_dir)
        in_prefix = os.path.join(lib_dir, "libbrevane.so.1")
        os.symlink(LIBRARY, in_prefix)
        env_dir = os.path.join(self.tmp, "envdir")
        os.mkdir(env_dir)
        os.symlink(LIBRARY, os.path.join(env_dir, "libbrevane.so.1"))

        bundled = self.package_copy("bundle")
        os.symlink(LIBRARY, os.path.join(bundled, "libbrevane.so.1"))
        installed = self.package_copy("prefix/lib/python3/dist-packages")
        with open(os.path.join(installed, "_build_config.py"), "w") as f:
            f.write('LIBRARY_DIR = "../../../"\nLIBRARY_FILE = "libbrevane.so.1"\n')

        # Each case also offers every later place, so only the order decides.
        later = dict(BREVANE_LIBRARY=env_dir, LD_LIBRARY_PATH=env_dir)
        cases = [
            ("inside the package", bundled, later, os.path.join(bundled, "libbrevane.so.1")),
            # The install prefix's lib directory, relative to the package.
            ("install prefix", installed, later, in_prefix),
            # BREVANE_LIBRARY naming a directory means the library in it.
            ("variable names a directory", PACKAGE, later, os.path.join(env_dir, "libbrevane.so.1")),
            ("variable names the file", PACKAGE, dict(later, BREVANE_LIBRARY=LIBRARY), LIBRARY),
            # Last, the system's loader by file name.
            ("system loader", PACKAGE, dict(LD_LIBRARY_PATH=env_dir), "libbrevane.so.1"),
        ]
        for label, package, extra, expected in cases:
            with self.subTest(label):
                proc = run(os.path.dirname(package), clean_env(**extra))
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                got = json.loads(proc.stdout)
                self.assertEqual(got["path"], expected)
                self.assertTrue(got["version"].startswith("1."))


if __name__ == "__main__":
    unittest.main()
