"""The package as installed: by cmake --install into a fresh prefix, and by pip into a venv."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import LIBRARY, SPEECH, CApi, clean_env

CHECK = """
import json, brevane
r = brevane.probe(%r)
print(json.dumps({"file": brevane.__file__, "library": brevane.library_path,
                  "version": brevane.version(), "package_version": brevane.__version__,
                  "probe": r.raw}))
""" % SPEECH


def check(python: str, env: dict) -> dict:
    proc = subprocess.run([python, "-c", CHECK], env=env, capture_output=True, text=True, timeout=120,
                          cwd="/")
    if proc.returncode != 0:
        raise AssertionError(proc.stdout + proc.stderr)
    return json.loads(proc.stdout)


class Install(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = tempfile.mkdtemp(prefix="bvpy")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.c = CApi()

    def test_cmake_install_into_a_fresh_prefix(self) -> None:
        build = os.environ.get("BREVANE_BUILD_DIR")
        if not build:
            self.skipTest("BREVANE_BUILD_DIR not set (run through ctest)")
        prefix = os.path.join(self.tmp, "prefix")
        proc = subprocess.run([os.environ.get("BREVANE_CMAKE", "cmake"), "--install", build,
                               "--prefix", prefix], capture_output=True, text=True, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        site = os.path.join(prefix, os.environ.get("BREVANE_PYTHON_INSTALL_DIR",
                                                   "lib/python3/dist-packages"))
        package = os.path.join(site, "brevane")
        for name in ("__init__.py", "py.typed", "_build_config.py"):
            self.assertTrue(os.path.exists(os.path.join(package, name)), name)
        # Only PYTHONPATH is given: the package finds the library by itself.
        got = check(sys.executable, clean_env(PYTHONPATH=site))
        self.assertEqual(got["file"], os.path.join(package, "__init__.py"))
        library = os.path.realpath(got["library"])
        self.assertTrue(library.startswith(os.path.realpath(prefix) + os.sep), library)
        self.assertEqual(got["version"], self.c.version())
        self.assertEqual(got["probe"], self.c.probe(SPEECH)[1])

    def test_pip_install_in_a_virtual_environment(self) -> None:
        source = os.environ.get("BREVANE_PYTHON_SOURCE",
                                os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        # Build from a copy: setuptools writes build/ and *.egg-info next to the sources.
        copy = os.path.join(self.tmp, "src")
        shutil.copytree(source, copy, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
        venv = os.path.join(self.tmp, "venv")
        # Debian's setuptools and wheel come from the system site packages.
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True,
                       capture_output=True, timeout=300)
        python = os.path.join(venv, "bin", "python")
        env = clean_env(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        env.pop("PYTHONPATH", None)
        proc = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", copy],
                              env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        got = check(python, {**env, "BREVANE_LIBRARY": LIBRARY})
        self.assertTrue(got["file"].startswith(venv + os.sep), got["file"])
        self.assertEqual(got["library"], LIBRARY)
        self.assertEqual(got["package_version"], got["version"].split(" ")[0])
        installed = os.path.dirname(got["file"])
        self.assertTrue(os.path.exists(os.path.join(installed, "py.typed")))


if __name__ == "__main__":
    unittest.main()
