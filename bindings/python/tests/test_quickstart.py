"""The examples of docs/python.md are the example files, and they run."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import brevane
from support import SPEECH

BINDINGS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(BINDINGS, "examples", "quickstart.py")
NOTEBOOK = os.path.join(BINDINGS, "examples", "notebook.py")
DOC = os.path.join(os.path.dirname(os.path.dirname(BINDINGS)), "docs", "python.md")


class Quickstart(unittest.TestCase):
    def test_the_doc_shows_the_example_files(self) -> None:
        with open(DOC) as f:
            blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
        files = []
        for path in (EXAMPLE, NOTEBOOK):
            with open(path) as f:
                files.append(f.read())
        self.assertEqual(blocks, files)

    def test_the_example_runs(self) -> None:
        out_dir = tempfile.mkdtemp(prefix="bvpy")
        self.addCleanup(shutil.rmtree, out_dir)
        proc = subprocess.run([sys.executable, EXAMPLE, SPEECH, out_dir], capture_output=True,
                              text=True, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        output = os.path.join(out_dir, "mastered.flac")
        mastered = brevane.probe(output)
        self.assertEqual(mastered.format, "flac")
        lines = proc.stdout.splitlines()
        self.assertEqual(lines[0], "brevane " + brevane.version())
        self.assertIn(f"{brevane.probe(SPEECH).sample_rate} Hz", lines[1])
        self.assertRegex(lines[2], rf"^wrote {re.escape(output)}: .* applied denoise, loudnorm, eq_podcast$")
        self.assertEqual(lines[3], "expected failure: file not found: " + os.path.join(out_dir, "missing.wav"))
        # The progress line went to standard error and reached the end.
        self.assertIn("100% [", proc.stderr)

    def test_the_notebook_example_runs(self) -> None:
        out_dir = tempfile.mkdtemp(prefix="bvpy")
        self.addCleanup(shutil.rmtree, out_dir)
        proc = subprocess.run([sys.executable, NOTEBOOK, SPEECH, out_dir], capture_output=True,
                              text=True, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = proc.stdout
        self.assertIn("second pass and encode", out)
        self.assertIn("probe reported: decode 0%, measure 100%", out)
        self.assertRegex(out, r"loudness LUFS +-?\d+\.\d +-?\d+\.\d\n")
        self.assertEqual(sorted(os.listdir(out_dir)), ["episode.flac", "episode.m4a"])


if __name__ == "__main__":
    unittest.main()
