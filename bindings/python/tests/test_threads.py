"""Eight threads calling probe and enhance at once each get their own, whole report."""

from __future__ import annotations

import os
import shutil
import tempfile
import threading
import unittest
from typing import Any, Dict, List, Tuple

import brevane
from support import write_tone

THREADS = 8
ROUNDS = 3


class Threads(unittest.TestCase):
    def test_overlapping_calls_keep_every_report_intact(self) -> None:
        tmp = tempfile.mkdtemp(prefix="bvpy")
        self.addCleanup(shutil.rmtree, tmp)
        # Each thread has its own input (rate, channels, length and level all
        # differ) and its own options, so any mix-up of reports shows.
        jobs = []
        for i in range(THREADS):
            src = os.path.join(tmp, f"in{i}.wav")
            write_tone(src, seconds=0.3 + 0.05 * i, rate=(8000, 16000, 22050, 44100)[i % 4],
                       channels=1 + i % 2, freq=200 + 90 * i, amplitude=0.05 + 0.08 * i,
                       noise=0.01, seed=i)
            options: Dict[str, Any] = dict(denoise=i % 3, eq=brevane.EQ_PRESETS[i % 4],
                                           target_lufs=-12.0 - i)
            jobs.append((src, os.path.join(tmp, f"out{i}.wav"), options))
        expected = [(brevane.probe(src), brevane.enhance(src, dst, **opts)) for src, dst, opts in jobs]
        self.assertEqual(len({p for p, _ in expected}), THREADS, "inputs are told apart")

        start = threading.Barrier(THREADS)
        got: List[List[Tuple[Any, Any, str]]] = [[] for _ in range(THREADS)]
        failures: List[BaseException] = []

        def work(i: int) -> None:
            src, dst, opts = jobs[i]
            try:
                start.wait()
                for _ in range(ROUNDS):
                    got[i].append((brevane.probe(src), brevane.enhance(src, dst, **opts),
                                   brevane.version()))
            except BaseException as exc:  # reported by the main thread
                failures.append(exc)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        for i, rounds in enumerate(got):
            self.assertEqual(len(rounds), ROUNDS)
            for probe, enhanced, version in rounds:
                self.assertEqual(probe, expected[i][0])
                self.assertEqual(probe.raw, expected[i][0].raw)
                self.assertEqual(enhanced, expected[i][1])
                self.assertEqual(version, brevane.version())


if __name__ == "__main__":
    unittest.main()
