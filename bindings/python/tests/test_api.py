"""probe, enhance, batch and version against the C API's own reports."""

from __future__ import annotations

import dataclasses
import json
import math
import os
import pathlib
import re
import shutil
import tempfile
import unittest
from typing import Any, Dict

import brevane
from brevane._api import options_document
from support import SPEECH, CApi, write_tone

C = CApi()


class Case(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = tempfile.mkdtemp(prefix="bvpy")
        self.addCleanup(shutil.rmtree, self.tmp)

    def path(self, *parts: str) -> str:
        return os.path.join(self.tmp, *parts)

    def assertMatchesReport(self, result: Any, report: Dict[str, Any], skip: tuple = ()) -> None:
        """Every typed field equals the report member of its name, with the right type."""
        types = {float: (float,), int: (int,), str: (str,)}
        for f in dataclasses.fields(result):
            if f.name == "raw" or f.name in skip:
                continue
            if f.name not in report:
                # An additive member the report does not carry.
                self.assertIn(getattr(result, f.name), (None, False), f.name)
                continue
            value, expected = getattr(result, f.name), report[f.name]
            if isinstance(expected, list):
                self.assertEqual(value, tuple(expected), f.name)
                continue
            if isinstance(expected, bool):
                self.assertIs(value, expected, f.name)
                continue
            self.assertEqual(value, expected, f.name)
            want = float if isinstance(expected, float) else type(expected)
            self.assertIsInstance(value, types[want], f.name)
            self.assertNotIsInstance(value, bool, f.name)


class Reports(Case):
    def test_probe_fields_equal_the_c_report(self) -> None:
        stereo = self.path("stereo.wav")
        write_tone(stereo, seconds=0.7, rate=44100, channels=2, freq=300, noise=0.05, seed=3)
        # Cut short: the header promises more than the file holds, so the
        # reports say "input_damaged": true.
        damaged = self.path("damaged.wav")
        write_tone(damaged, seconds=1.0)
        with open(damaged, "r+b") as f:
            f.truncate(os.path.getsize(damaged) // 2 + 1)
        for path in (SPEECH, stereo, damaged):
            with self.subTest(path=path):
                rc, report, _ = C.probe(path)
                self.assertEqual(rc, 0)
                result = brevane.probe(path)
                self.assertMatchesReport(result, report)
                self.assertEqual(result.raw, report)
        self.assertIs(result.input_damaged, True)
        rc, report, _ = C.enhance(damaged, self.path("c.flac"))
        self.assertEqual((rc, report["input_damaged"]), (0, True))
        result = brevane.enhance(damaged, self.path("py.flac"))
        self.assertMatchesReport(result, report, skip=("output",))
        # raw stays out of repr and equality; results are immutable.
        again = brevane.probe(stereo)
        self.assertEqual(again, brevane.probe(stereo))
        self.assertNotEqual(again, brevane.probe(SPEECH))
        self.assertNotIn("raw", repr(again))
        self.assertIn("sample_rate=44100", repr(again))
        with self.assertRaises(dataclasses.FrozenInstanceError):
            again.channels = 1  # type: ignore[misc]

    def test_enhance_fields_and_output_equal_the_c_call(self) -> None:
        src = self.path("in.wav")
        write_tone(src, seconds=1.0, rate=22050, freq=250, amplitude=0.1, noise=0.02, seed=1)
        every_default = dict(
            denoise=0, loudnorm=True, target_lufs=-14.0, repair_clicks=False, eq="none",
            normalize_peak=False,
        )
        cases = [
            ("no keywords", {}, None),
            # The signature's defaults are the library's: passing them all
            # gives what no options document gives.
            ("every default", every_default, None),
            ("all set", dict(denoise=6, target_lufs=-20, repair_clicks=True, eq="podcast",
                             normalize_peak=True),
             '{"denoise":6,"target_lufs":-20,"repair_clicks":true,"eq":"podcast",'
             '"normalize_peak":true}'),
            ("loudnorm off, flac", dict(loudnorm=False, eq="voice"),
             '{"loudnorm":false,"eq":"voice"}'),
        ]
        for label, keywords, document in cases:
            with self.subTest(label):
                ext = "flac" if "flac" in label else "wav"
                c_out, py_out = self.path(f"c.{ext}"), self.path(f"py.{ext}")
                rc, report, _ = C.enhance(src, c_out, document)
                self.assertEqual(rc, 0)
                result = brevane.enhance(src, py_out, **keywords)
                self.assertMatchesReport(result, report, skip=("output",))
                self.assertEqual(result.output, py_out)
                self.assertEqual(result.raw["output"], py_out)
                with open(c_out, "rb") as a, open(py_out, "rb") as b:
                    self.assertEqual(a.read(), b.read(), "same options, same file")
        self.assertIsInstance(result.applied, tuple)

    def test_batch_entries_and_totals_equal_the_c_report(self) -> None:
        src = self.path("src")
        os.mkdir(src)
        write_tone(os.path.join(src, "a.wav"), seconds=0.4, freq=500)
        write_tone(os.path.join(src, "b.flac.wav"), seconds=0.3, freq=700, channels=2)
        with open(os.path.join(src, "broken.wav"), "w") as f:
            f.write("not audio\n" * 10)
        with open(os.path.join(src, "notes.txt"), "w") as f:
            f.write("skipped\n")
        rc, report, _ = C.batch(src, self.path("c_out"), '{"eq":"music"}')
        self.assertEqual(rc, 0)
        result = brevane.batch(src, self.path("py_out"), eq="music")
        self.assertMatchesReport(result, report, skip=("files",))
        self.assertEqual(result.raw, report)
        self.assertEqual((result.processed, result.failed, result.skipped), (2, 1, 1))
        self.assertEqual(len(result.files), len(report["files"]))
        for entry, raw in zip(result.files, report["files"]):
            with self.subTest(entry.name):
                self.assertEqual(entry.name, raw["in"])
                self.assertEqual(entry.ok, "error" not in raw)
                self.assertEqual(entry.out, raw.get("out"))
                self.assertEqual(entry.size_bytes, raw.get("size_bytes"))
                self.assertEqual(entry.error, raw.get("error"))
                for key in ("before_lufs", "after_lufs", "before_peak", "after_peak"):
                    self.assertEqual(getattr(entry, key), raw.get(key), key)
                    self.assertEqual(getattr(entry, key) is None, not entry.ok, key)
                if entry.ok:
                    size = os.path.getsize(self.path("py_out", entry.out))
                    self.assertEqual(entry.size_bytes, size)
        failed = [f for f in result.files if not f.ok]
        self.assertEqual([f.name for f in failed], ["broken.wav"])
        self.assertTrue(failed[0].error)

    def test_version(self) -> None:
        self.assertEqual(brevane.version(), C.version())
        self.assertEqual(brevane.__version__, brevane.version().split(" ")[0])
        # The package's constant is the build's project version.
        source = os.environ.get("BREVANE_SOURCE_DIR")
        if source:
            with open(os.path.join(source, "CMakeLists.txt")) as f:
                project = re.search(r"project\(brevane\s+VERSION\s+(\S+)", f.read())
            assert project is not None
            self.assertEqual(brevane.__version__, project.group(1))


class Errors(Case):
    def test_failures_raise_error_with_the_library_message(self) -> None:
        src = self.path("in.wav")
        write_tone(src)
        text = self.path("text.wav")
        with open(text, "w") as f:
            f.write("plain text under an audio name\n" * 20)
        empty = self.path("empty")
        os.mkdir(empty)
        only_text = self.path("only_text")
        os.mkdir(only_text)
        with open(os.path.join(only_text, "readme.txt"), "w") as f:
            f.write("x")
        missing = self.path("missing.wav")
        cases = [
            ("probe missing file", lambda: brevane.probe(missing), lambda: C.probe(missing)),
            ("probe directory", lambda: brevane.probe(self.tmp), lambda: C.probe(self.tmp)),
            ("probe not media", lambda: brevane.probe(text), lambda: C.probe(text)),
            ("enhance missing input", lambda: brevane.enhance(missing, self.path("o.wav")),
             lambda: C.enhance(missing, self.path("o.wav"))),
            ("enhance unknown extension", lambda: brevane.enhance(src, self.path("o.xyz")),
             lambda: C.enhance(src, self.path("o.xyz"))),
            ("enhance not media", lambda: brevane.enhance(text, self.path("o.wav")),
             lambda: C.enhance(text, self.path("o.wav"))),
            ("batch missing dir", lambda: brevane.batch(missing, self.path("out")),
             lambda: C.batch(missing, self.path("out"))),
            ("batch empty dir", lambda: brevane.batch(empty, self.path("out")),
             lambda: C.batch(empty, self.path("out"))),
            ("batch no audio", lambda: brevane.batch(only_text, self.path("out")),
             lambda: C.batch(only_text, self.path("out"))),
        ]
        for label, call, c_call in cases:
            with self.subTest(label):
                rc, c_report, c_message = c_call()
                self.assertEqual(rc, -1)
                self.assertTrue(c_message)
                with self.assertRaises(brevane.Error) as caught:
                    call()
                self.assertIsInstance(caught.exception, RuntimeError)
                self.assertEqual(caught.exception.message, c_message)
                self.assertEqual(str(caught.exception), c_message)
                if c_report is None:
                    self.assertIsNone(caught.exception.report)
                else:
                    # A batch that found nothing still carries its report.
                    report = caught.exception.report
                    self.assertIsInstance(report, brevane.BatchResult)
                    self.assertMatchesReport(report, c_report, skip=("files",))
                    self.assertEqual(report.files, ())
        self.assertEqual(report.skipped, 1)

    def test_bad_arguments_are_refused_before_the_call(self) -> None:
        src = self.path("in.wav")
        write_tone(src)
        dst = self.path("never.wav")
        out_dir = self.path("never_dir")
        cases = [
            (dict(denoise=True), TypeError, "denoise"),
            (dict(denoise=2.0), TypeError, "denoise"),
            (dict(denoise="3"), TypeError, "denoise"),
            (dict(denoise=-1), ValueError, "denoise"),
            (dict(denoise=11), ValueError, "denoise"),
            (dict(loudnorm=1), TypeError, "loudnorm"),
            (dict(repair_clicks="yes"), TypeError, "repair_clicks"),
            (dict(normalize_peak=None), TypeError, "normalize_peak"),
            (dict(target_lufs="-14"), TypeError, "target_lufs"),
            (dict(target_lufs=False), TypeError, "target_lufs"),
            (dict(target_lufs=0.5), ValueError, "target_lufs"),
            (dict(target_lufs=-70.01), ValueError, "target_lufs"),
            (dict(target_lufs=math.nan), ValueError, "target_lufs"),
            (dict(eq="Music"), ValueError, "eq"),
            (dict(eq=None), TypeError, "eq"),
            (dict(codec="mp3"), ValueError, "codec"),
            (dict(codec=1), TypeError, "codec"),
            (dict(bitrate_kbps=7), ValueError, "bitrate_kbps"),
            (dict(bitrate_kbps=128.0), TypeError, "bitrate_kbps"),
            (dict(sample_rate=384001), ValueError, "sample_rate"),
            (dict(sample_rate="44100"), TypeError, "sample_rate"),
            (dict(bit_depth=20), ValueError, "bit_depth"),
            (dict(bit_depth="24"), TypeError, "bit_depth"),
            (dict(options=[("denoise", 1)]), TypeError, "options"),
            (dict(options={1: True}), TypeError, "options"),
            (dict(options={"x": object()}), TypeError, "options"),
            (dict(options={"target_lufs": math.inf}), ValueError, "options"),
        ]
        for keywords, error, name in cases:
            for function, args in ((brevane.enhance, (src, dst)), (brevane.batch, (self.tmp, out_dir))):
                with self.subTest(function=function.__name__, **{k: repr(v) for k, v in keywords.items()}):
                    with self.assertRaisesRegex(error, rf"\b{name}\b"):
                        function(*args, **keywords)
        path_cases = [
            (lambda: brevane.probe(3), TypeError, "path"),
            (lambda: brevane.probe(""), ValueError, "path"),
            (lambda: brevane.probe(src + "\0.wav"), ValueError, "path"),
            (lambda: brevane.enhance(None, dst), TypeError, "src"),
            (lambda: brevane.enhance(src, dst.encode() + b"\0x"), ValueError, "dst"),
            (lambda: brevane.batch(self.tmp, ["out"]), TypeError, "dst_dir"),
            (lambda: brevane.batch(1.5, out_dir), TypeError, "src_dir"),
        ]
        for call, error, name in path_cases:
            with self.subTest(argument=name, error=error.__name__):
                with self.assertRaisesRegex(error, rf"\b{name}\b"):
                    call()
        # Nothing reached the library: no output file, no output directory.
        self.assertFalse(os.path.exists(dst))
        self.assertFalse(os.path.exists(out_dir))

    def test_limits_of_the_ranges_are_accepted(self) -> None:
        document = options_document(None, denoise=10, target_lufs=-70, eq="voice")
        self.assertEqual(json.loads(document), {"denoise": 10, "target_lufs": -70.0, "eq": "voice"})
        document = options_document(None, denoise=0, target_lufs=0)
        self.assertEqual(json.loads(document), {"denoise": 0, "target_lufs": 0.0})
        document = options_document(None, codec="libopus", bitrate_kbps=512, sample_rate=8000)
        self.assertEqual(json.loads(document),
                         {"codec": "libopus", "bitrate_kbps": 512, "sample_rate": 8000})
        document = options_document(None, bitrate_kbps=8, sample_rate=384000, codec=None)
        self.assertEqual(json.loads(document), {"bitrate_kbps": 8, "sample_rate": 384000})
        document = options_document(None, bit_depth=24, dither=False)
        self.assertEqual(json.loads(document), {"bit_depth": 24, "dither": False})
        self.assertIsNone(options_document(None, bit_depth=None))


class OptionsDocument(Case):
    def test_options_pass_through_and_explicit_keywords_override(self) -> None:
        future = {"future_key": [1, {"nested": "é"}], "denoise": 2, "eq": "music", "loudnorm": False}
        kept = json.loads(json.dumps(future))
        cases = [
            ("unchanged", {}, future),
            ("keyword wins", dict(denoise=5), {**future, "denoise": 5}),
            # A keyword given at its default value is still explicit.
            ("explicit default wins", dict(loudnorm=True, eq="none"),
             {**future, "loudnorm": True, "eq": "none"}),
        ]
        for label, keywords, expected in cases:
            with self.subTest(label):
                self.assertEqual(json.loads(options_document(future, **keywords)), expected)
        self.assertEqual(future, kept, "the caller's dict is not changed")
        self.assertEqual(json.loads(options_document({})), {})
        self.assertIsNone(options_document(None))

    def test_the_document_reaches_the_library(self) -> None:
        src = self.path("in.wav")
        write_tone(src, seconds=0.6, amplitude=0.05)
        dst = self.path("out.wav")
        off = brevane.enhance(src, dst, options={"loudnorm": False, "denoise": 3})
        self.assertEqual(off.applied, tuple(C.enhance(src, dst, '{"loudnorm":false,"denoise":3}')[1]["applied"]))
        self.assertNotIn("loudnorm", off.applied)
        self.assertIn("denoise", off.applied)
        on = brevane.enhance(src, dst, loudnorm=True, options={"loudnorm": False})
        self.assertIn("loudnorm", on.applied)


class Paths(Case):
    def test_every_path_type_and_a_name_that_is_not_utf8(self) -> None:
        raw_dir = os.fsencode(self.tmp)
        name = raw_dir + b"/t\xe9st \xff.wav"  # Latin-1 bytes: not valid UTF-8
        write_tone(name, seconds=0.4, freq=600)
        expected = C.probe(name)[1]

        class BytesPath:
            def __fspath__(self) -> bytes:
                return name

        as_text = os.fsdecode(name)
        for label, path in [("bytes", name), ("str", as_text), ("Path", pathlib.Path(as_text)),
                            ("PathLike of bytes", BytesPath())]:
            with self.subTest(label):
                self.assertEqual(brevane.probe(path).raw, expected)
                result = brevane.enhance(path, pathlib.Path(self.tmp, f"out {label}.flac"))
                self.assertEqual(result.output, self.path(f"out {label}.flac"))
        # An output with such a name: the report can only say U+FFFD for its
        # bytes, while the result's output names the file that was written.
        for label, dst in [("bytes", raw_dir + b"/\xe9crit.flac"),
                           ("str", os.fsdecode(raw_dir + b"/\xe9crit.flac"))]:
            with self.subTest(output=label):
                result = brevane.enhance(name, dst)
                self.assertEqual(result.output, os.fsdecode(dst))
                self.assertTrue(os.path.exists(result.output))
                self.assertEqual(result.raw["output"], self.path("\ufffdcrit.flac"))
        # A message that quotes such a path decodes as os.fsdecode does.
        missing = raw_dir + b"/m\xe9ssing.wav"
        with self.assertRaises(brevane.Error) as caught:
            brevane.probe(missing)
        self.assertEqual(caught.exception.message, "file not found: " + os.fsdecode(missing))

        src_dir = pathlib.Path(self.tmp, "in")
        src_dir.mkdir()
        write_tone(os.fsencode(src_dir) + b"/a.wav")
        # Reports are JSON text, so the output side keeps to UTF-8 names.
        result = brevane.batch(src_dir, os.fsencode(self.tmp) + "/batch é".encode())
        self.assertEqual([(f.name, f.out, f.error) for f in result.files], [("a.wav", "a.wav", None)])
        self.assertTrue(os.path.exists(self.path("batch é", "a.wav")))


if __name__ == "__main__":
    unittest.main()
