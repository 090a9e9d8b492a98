"""The example of docs/python.md is the example file, and it runs."""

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
DOC = os.path.join(os.path.dirname(os.path.dirname(BINDINGS)), "docs", "python.md")


class Quickstart(unittest.TestCase):
    def test_the_doc_shows_the_example_file(self) -> None:
        with open(DOC) as f:
            blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
        with open(EXAMPLE) as f:
            self.assertEqual(blocks, [f.read()])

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


if __name__ == "__main__":
    unittest.main()
