"""Progress, cancelling (by Event and by Ctrl-C), calls that overlap, the
command's keywords and the error classes."""

from __future__ import annotations

import asyncio
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock
from typing import Any, List, Tuple

import brevane
from support import write_tone

BUILD = os.environ.get("BREVANE_BUILD_DIR", "")
COMMAND = os.path.join(BUILD, "tools", "brevane", "brevane")


def ffmpeg(*args: str) -> None:
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args],
                   check=True)


def make_speechlike(path: str, seconds: float, seed: int = 0, title: str = "") -> None:
    """A noisy tone of the given length, stereo 48 kHz, optionally tagged."""
    tags = ["-metadata", f"title={title}"] if title else []
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency={300 + 40 * seed}:sample_rate=48000:duration={seconds}",
           "-f", "lavfi", "-i", f"anoisesrc=d={seconds}:r=48000:a=0.02:seed={seed}",
           "-filter_complex", "amix=inputs=2,volume=-12dB", "-ac", "2", *tags, path)


class Case(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = tempfile.mkdtemp(prefix="bvprog")
        self.addCleanup(shutil.rmtree, self.tmp)

    def path(self, *parts: str) -> str:
        return os.path.join(self.tmp, *parts)


class Progress(Case):
    def test_progress_rises_through_the_stages_and_ends_whole(self) -> None:
        src = self.path("in.wav")
        make_speechlike(src, 4)
        seen: List[Tuple[str, float, str]] = []

        def progress(stage: str, fraction: float) -> None:
            seen.append((stage, fraction, threading.current_thread().name))

        result = brevane.enhance(src, self.path("out.flac"), denoise=5, progress=progress)
        stages = [s for s, _, _ in seen]
        fractions = [f for _, f, _ in seen]
        self.assertEqual(fractions, sorted(fractions))
        self.assertTrue(0 <= fractions[0] and fractions[-1] <= 1.0)
        ordered = list(dict.fromkeys(stages))
        for stage in ("decode", "measure", "denoise", "first loudness pass",
                      "second pass and encode"):
            self.assertIn(stage, ordered)
        self.assertEqual(ordered.index("decode"), 0)
        self.assertIn("denoise", result.applied)

        # A probe reports its decoding as it goes (4 s of audio: a start and
        # at least one report a second), then the measurement's end at 1;
        # an Event set part-way through the decoding stops it there.
        probed: List[Tuple[str, float]] = []
        brevane.probe(src, progress=lambda s, f: probed.append((s, f)))
        self.assertEqual(list(dict.fromkeys(s for s, _ in probed)), ["decode", "measure"])
        self.assertGreaterEqual(sum(s == "decode" for s, _ in probed), 5)
        self.assertEqual([f for _, f in probed], sorted(f for _, f in probed))
        self.assertEqual(probed[-1][1], 1.0)
        stop = threading.Event()
        heard: List[float] = []

        def halfway(_stage: str, fraction: float) -> None:
            heard.append(fraction)
            if len(heard) == 3:
                stop.set()

        with self.assertRaises(brevane.Cancelled):
            brevane.probe(src, progress=halfway, cancel=stop)
        self.assertEqual(len(heard), 3)
        self.assertTrue(0 < heard[-1] < 0.9, heard)

    def test_text_progress_draws_each_stage_and_the_end(self) -> None:
        src = self.path("in.wav")
        make_speechlike(src, 3)
        out = io.StringIO()
        with brevane.TextProgress(out) as bar:
            brevane.enhance(src, self.path("out.wav"), progress=bar)
        lines = out.getvalue().splitlines()
        self.assertTrue(lines[0].startswith("decode"))
        self.assertTrue(any(line.startswith("second pass and encode") for line in lines))
        self.assertIn("100% [" + "#" * 30 + "]", lines[-1])
        # Not a line per report: at most one per stage and tenth.
        self.assertLessEqual(len(lines), 6 * 11)


class Cancel(Case):
    def test_event_cancels_in_a_stage_and_leaves_everything_as_it_was(self) -> None:
        src = self.path("in.wav")
        make_speechlike(src, 4)
        dst = self.path("out.m4a")
        for stage in ("decode", "denoise", "first loudness pass", "second pass and encode"):
            with self.subTest(stage):
                with open(dst, "wb") as f:
                    f.write(b"the old file")
                stop = threading.Event()

                def progress(s: str, _f: float) -> None:
                    if s == stage:
                        stop.set()

                with self.assertRaises(brevane.Cancelled) as caught:
                    brevane.enhance(src, dst, denoise=4, progress=progress, cancel=stop)
                self.assertEqual(caught.exception.code, brevane.ERR_CANCELLED)
                self.assertEqual(str(caught.exception), "cancelled")
                with open(dst, "rb") as f:
                    self.assertEqual(f.read(), b"the old file")
                self.assertEqual(sorted(os.listdir(self.tmp)), ["in.wav", "out.m4a"])
        # An Event set before the call stops it at once; so does a progress
        # callable that raises, whose exception comes back as it was.
        stop = threading.Event()
        stop.set()
        with self.assertRaises(brevane.Cancelled):
            brevane.probe(src, cancel=stop)

        class Mine(Exception):
            pass

        def boom(_s: str, _f: float) -> None:
            raise Mine("from the callback")

        with self.assertRaises(Mine):
            brevane.enhance(src, self.path("new.wav"), progress=boom)
        self.assertFalse(os.path.exists(self.path("new.wav")))

    def test_ctrl_c_cancels_the_call_and_is_raised_again(self) -> None:
        src = self.path("long.wav")
        make_speechlike(src, 240)
        dst = self.path("out.flac")
        with open(dst, "wb") as f:
            f.write(b"the old file")
        # The child starts a long enhance on its main thread and says so at
        # the first progress report; Ctrl-C (SIGINT) then comes from here.
        # Python's own handler, and a handler of the program's own that
        # raises KeyboardInterrupt, both cancel the call.
        child_code = r"""
import signal, sys, brevane
if sys.argv[3] == "own":
    def handler(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, handler)
last = [0.0]
def progress(stage, fraction):
    if last[0] == 0.0:
        print("started", flush=True)
    last[0] = max(fraction, 1e-9)
try:
    brevane.enhance(sys.argv[1], sys.argv[2], denoise=4, progress=progress)
except KeyboardInterrupt:
    print("interrupted at", last[0], flush=True)
    sys.exit(0)
print("finished", flush=True)
sys.exit(1)
"""
        for handler in ("python", "own"):
            with self.subTest(handler):
                child = subprocess.Popen([sys.executable, "-c", child_code, src, dst, handler],
                                         stdout=subprocess.PIPE, text=True)
                self.addCleanup(lambda c=child: c.poll() is None and c.kill())
                assert child.stdout is not None
                self.assertEqual(child.stdout.readline().strip(), "started")
                child.send_signal(signal.SIGINT)
                out, _ = child.communicate(timeout=300)
                # 0: the interrupt came back as KeyboardInterrupt, and the
                # process ended cleanly (no thread left inside the library).
                self.assertEqual(child.returncode, 0, out)
                words = out.split()
                self.assertEqual(words[:2], ["interrupted", "at"], out)
                # It stopped early: far from the end of four minutes of audio.
                self.assertLess(float(words[2]), 0.5)
                with open(dst, "rb") as f:
                    self.assertEqual(f.read(), b"the old file")
                self.assertEqual(sorted(os.listdir(self.tmp)), ["long.wav", "out.flac"])

    def test_interpreter_exit_cancels_the_calls_of_other_threads(self) -> None:
        # A daemon thread is still inside the library when the main thread
        # ends. Were the interpreter to finalize under it, its next progress
        # report could not take the GIL and the process would abort; instead
        # the exit cancels the call, waits for it, and refuses new ones.
        src = self.path("long.wav")
        make_speechlike(src, 120)
        os.mkdir(self.path("in"))
        for name in ("a.wav", "b.wav"):
            os.link(src, self.path("in", name))
        child_code = r"""
import sys, threading, brevane
mode, src, tmp = sys.argv[1:]
started = threading.Event()
def progress(stage, fraction):
    started.set()
def work():
    if mode == "enhance":
        brevane.enhance(src, tmp + "/out.flac", denoise=4, progress=progress)
    elif mode == "batch":
        brevane.batch(tmp + "/in", tmp + "/batch", jobs=2, denoise=4, progress=progress)
    else:
        while True:
            try:
                brevane.probe(src, progress=progress)
            except brevane.Cancelled:
                pass
threading.Thread(target=work, daemon=True).start()
started.wait()
print("exiting", flush=True)
"""
        for mode in ("enhance", "probe in a loop", "batch"):
            with self.subTest(mode):
                done = subprocess.run([sys.executable, "-c", child_code, mode, src, self.tmp],
                                      capture_output=True, text=True, timeout=300)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, "exiting\n")
                # Cancelled: no output, no temporary file, no file of the batch.
                left = set(os.listdir(self.tmp)) - {"in", "long.wav"}
                self.assertIn(left, (set(), {"batch"}))
                if left:
                    self.assertEqual(os.listdir(self.path("batch")), [])

    def test_enhance_async_returns_the_result_and_a_cancelled_task_leaves_nothing(self) -> None:
        src = self.path("in.wav")
        make_speechlike(src, 3)
        want = brevane.enhance(src, self.path("sync.flac"), denoise=3)

        async def run() -> Tuple[Any, bool]:
            got = await brevane.enhance_async(src, self.path("async.flac"), denoise=3)
            started = asyncio.Event()
            loop = asyncio.get_running_loop()
            task = asyncio.ensure_future(brevane.enhance_async(
                src, self.path("never.flac"), denoise=3,
                progress=lambda s, f: loop.call_soon_threadsafe(started.set)))
            await started.wait()
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                return got, True
            return got, False

        got, cancelled = asyncio.run(run())
        self.assertEqual(got.before_lufs, want.before_lufs)
        self.assertEqual(got.after_lufs, want.after_lufs)
        self.assertTrue(cancelled)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["async.flac", "in.wav", "sync.flac"])

    def test_a_cancel_that_arrives_after_the_call_wrote_dst_leaves_nothing_behind(self) -> None:
        src = self.path("in.wav")
        make_speechlike(src, 1)
        with open(self.path("old.flac"), "wb") as f:
            f.write(b"old")
        real = brevane._api.enhance

        async def run(dst: str) -> bool:
            loop = asyncio.get_running_loop()
            seen = threading.Event()
            task: "asyncio.Future[Any]"

            def late(*args: Any, **keywords: Any) -> Any:
                result = real(*args, **keywords)
                # Cancel once the call has returned, and wait until the task has
                # taken the cancel (call_soon runs after the task's own step).
                loop.call_soon_threadsafe(lambda: (task.cancel(), loop.call_soon(seen.set)))
                seen.wait(60)
                return result

            with mock.patch.object(brevane._api, "enhance", late):
                task = asyncio.ensure_future(brevane.enhance_async(src, dst))
                try:
                    await task
                except asyncio.CancelledError:
                    return True
            return False

        for name in ("new.flac", "old.flac"):
            with self.subTest(name):
                self.assertTrue(asyncio.run(run(self.path(name))))
                self.assertEqual(sorted(set(os.listdir(self.tmp)) - {"in.wav"}), ["old.flac"])
        # A dst that existed holds the call's output: the library replaced it.
        self.assertNotEqual(open(self.path("old.flac"), "rb").read(), b"old")


class Parallel(Case):
    def test_four_threads_take_well_under_the_time_of_four_calls_in_a_row(self) -> None:
        if (os.cpu_count() or 1) < 4:
            self.skipTest("needs 4 cores or more")
        sources = []
        for i in range(4):
            sources.append(self.path(f"in{i}.wav"))
            make_speechlike(sources[-1], 12, seed=i)

        def one(i: int) -> None:
            brevane.enhance(sources[i], self.path(f"out{i}.flac"), denoise=4)

        start = time.monotonic()
        for i in range(4):
            one(i)
        in_a_row = time.monotonic() - start
        start = time.monotonic()
        threads = [threading.Thread(target=one, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        at_once = time.monotonic() - start
        # 0.25 measured on an idle 15-core machine; the bound leaves room for
        # a loaded one. A module-wide lock gives about 1.
        self.assertLess(at_once / in_a_row, 0.6, f"{at_once:.2f} s against {in_a_row:.2f} s")


@unittest.skipUnless(os.access(COMMAND, os.X_OK), "the command is not built")
class CommandParity(Case):
    """The keywords make the document the command's flags make: the same
    bytes and the same report."""

    def command(self, *args: str) -> Any:
        done = subprocess.run([COMMAND, *args, "--json"], check=True, capture_output=True,
                              text=True)
        return json.loads(done.stdout)

    def test_enhance_keywords_match_the_flags(self) -> None:
        src = self.path("in.wav")
        make_speechlike(src, 4, title="Episode one")
        cases: List[Tuple[Any, ...]] = [
            ([], {}),
            (["--preset", "audiobook"], dict(preset="audiobook")),
            (["--preset", "broadcast", "--target", "-20", "--true-peak", "-2"],
             dict(preset="broadcast", target_lufs=-20, true_peak=-2.0)),
            (["--denoise", "3", "--eq", "voice", "--repair-clicks", "--normalize-peak"],
             dict(denoise=3, eq="voice", repair_clicks=True, normalize_peak=True)),
            (["--no-metadata", "--no-loudnorm"], dict(keep_metadata=False, loudnorm=False)),
            (["--skip-within", "20"], dict(skip_within_lu=20.0)),
            (["--options", '{"keep_metadata":false}'], dict(options={"keep_metadata": False})),
            (["--codec", "alac"], dict(codec="alac"), "m4a"),
            (["-b", "96", "--rate", "22050"], dict(bitrate_kbps=96, sample_rate=22050), "mp3"),
            (["--codec", "aac", "--bitrate", "64"], dict(codec="aac", bitrate_kbps=64), "m4a"),
            (["--rate", "32000"], dict(sample_rate=32000)),
        ]
        for flags, keywords, *ext in cases:
            with self.subTest(" ".join(flags) or "defaults"):
                out = "." + (ext[0] if ext else "flac")
                by_command = self.command("enhance", src, self.path("c" + out), *flags, "-f")
                by_python = brevane.enhance(src, self.path("py" + out), **keywords)
                self.assertEqual({**by_python.raw, "output": ""}, {**by_command, "output": ""})
                with open(self.path("c" + out), "rb") as a, open(self.path("py" + out), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                if "sample_rate" in keywords:
                    self.assertEqual(brevane.probe(self.path("py" + out)).sample_rate,
                                     keywords["sample_rate"])

    def test_batch_keywords_match_the_flags(self) -> None:
        os.mkdir(self.path("in"))
        make_speechlike(self.path("in", "a.wav"), 4, seed=1)
        make_speechlike(self.path("in", "b.wav"), 4, seed=2)
        # A recorder's upper-case name: listed in any case, as the command does.
        make_speechlike(self.path("in", "ZOOM0001.WAV"), 2, seed=3)
        by_command = self.command("batch", self.path("in"), self.path("c"), "--album", "-j", "2",
                                  "--preset", "podcast")
        by_python = brevane.batch(self.path("in"), self.path("py"), album=True, jobs=2,
                                  preset="podcast")
        self.assertEqual(by_python.raw, by_command)
        self.assertIn("album", by_python.raw)
        self.assertEqual(by_python.processed, 3)
        # The listing keys given in options win, for the command as for the package.
        for document in ({"extensions_any_case": False}, {"max_files": 1}):
            with self.subTest(document):
                shutil.rmtree(self.path("c"))
                shutil.rmtree(self.path("py"))
                by_command = self.command("batch", self.path("in"), self.path("c"),
                                          "--options", json.dumps(document))
                by_python = brevane.batch(self.path("in"), self.path("py"), options=document)
                self.assertEqual(by_python.raw, by_command)
                self.assertEqual(by_python.processed, 2 if "extensions_any_case" in document else 1)


class Errors(Case):
    def test_each_kind_of_failure_has_its_class_and_code(self) -> None:
        src = self.path("in.wav")
        write_tone(src)
        text = self.path("text.wav")
        with open(text, "w") as f:
            f.write("plain text under an audio name\n" * 20)
        missing = self.path("missing.wav")
        cases = [
            (lambda: brevane.probe(missing), brevane.InputNotFound, FileNotFoundError,
             brevane.ERR_NOT_FOUND),
            (lambda: brevane.enhance(missing, self.path("o.wav")), brevane.InputNotFound,
             FileNotFoundError, brevane.ERR_NOT_FOUND),
            (lambda: brevane.batch(missing, self.path("o")), brevane.InputNotFound,
             FileNotFoundError, brevane.ERR_NOT_FOUND),
            (lambda: brevane.probe(text), brevane.UnsupportedFormat, ValueError,
             brevane.ERR_UNSUPPORTED),
            (lambda: brevane.enhance(src, self.path("o.xyz")), brevane.UnsupportedFormat,
             ValueError, brevane.ERR_UNSUPPORTED),
            (lambda: brevane.enhance(src, self.path("o.wav"), options={"target_lufs": -2}),
             brevane.OptionsError, ValueError, brevane.ERR_INVALID_OPTIONS),
        ]
        for call, kind, builtin, code in cases:
            with self.subTest(kind.__name__):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertIsInstance(caught.exception, brevane.Error)
                self.assertIsInstance(caught.exception, builtin)
                self.assertEqual(caught.exception.code, code)
                self.assertTrue(str(caught.exception))
        with self.assertRaises(FileNotFoundError) as caught:
            brevane.probe(missing)
        self.assertEqual(caught.exception.errno, 2)
        self.assertEqual(str(caught.exception), "file not found: " + missing)
        self.assertFalse(os.path.exists(self.path("o.wav")))

    def test_new_keywords_are_checked_before_the_call(self) -> None:
        src = self.path("in.wav")
        cases = [
            (dict(preset="loud"), ValueError, "preset"),
            (dict(preset=1), TypeError, "preset"),
            (dict(true_peak=0.5), ValueError, "true_peak"),
            (dict(true_peak="-1"), TypeError, "true_peak"),
            (dict(skip_within_lu=-1), ValueError, "skip_within_lu"),
            (dict(keep_metadata=1), TypeError, "keep_metadata"),
            (dict(threads=0), ValueError, "threads"),
            (dict(progress="bar"), TypeError, "progress"),
            (dict(cancel=True), TypeError, "cancel"),
        ]
        for keywords, error, name in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(error, rf"\b{name}\b"):
                    brevane.enhance(src, self.path("o.wav"), **keywords)
        for keywords, error, name in [(dict(jobs=17), ValueError, "jobs"),
                                      (dict(album="yes"), TypeError, "album")]:
            with self.subTest(name):
                with self.assertRaisesRegex(error, rf"\b{name}\b"):
                    brevane.batch(self.tmp, self.path("o"), **keywords)
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()


class Tag(Case):
    def test_tags_as_the_command_does_and_leaves_the_audio(self) -> None:
        files = []
        for k in range(2):
            wav = self.path(f"t{k}.wav")
            make_speechlike(wav, 3, seed=k)
            flac = self.path(f"t{k}.flac")
            ffmpeg("-i", wav, flac)
            files.append(flac)

        def audio_md5(path: str) -> str:
            return subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-map",
                                   "0:a", "-f", "md5", "-"], check=True, capture_output=True,
                                  text=True).stdout

        before = [audio_md5(f) for f in files]
        stages: List[str] = []
        report = brevane.tag(files, album=True, jobs=2, progress=lambda s, f: stages.append(s))
        self.assertEqual(report["tagged"], 2)
        self.assertIn("album", report)
        self.assertTrue(stages)
        self.assertEqual([audio_md5(f) for f in files], before)
        for entry in report["files"]:
            self.assertTrue(entry["ok"], entry)
            self.assertAlmostEqual(entry["track_gain_db"], -18 - entry["loudness_lufs"], places=1)
        if os.access(COMMAND, os.X_OK):
            done = subprocess.run([COMMAND, "tag", "--json", "--album", *files], check=True,
                                  capture_output=True, text=True)
            self.assertEqual(json.loads(done.stdout), report)

        cancel = threading.Event()
        cancel.set()
        with self.assertRaises(brevane.Cancelled):
            brevane.tag(files[0], cancel=cancel)
        with self.assertRaises(ValueError):
            brevane.tag([])
        with self.assertRaises(ValueError):
            brevane.tag(files, jobs=0)
        # album takes a bool, as in batch: "no" or 0 must not write album gains.
        for album in ("no", 0, None):
            with self.subTest(album=album):
                with self.assertRaisesRegex(TypeError, r"\balbum\b"):
                    brevane.tag(files, album=album)  # type: ignore[arg-type]
