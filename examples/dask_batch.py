#!/usr/bin/python3
"""Enhance every audio file of a directory on a Dask cluster.

The plan comes from the library (``brevane batch IN_DIR OUT_DIR --plan``):
which names are audio files, their output names, the files that fail before
being read (an output another input of the batch would also write), and with
``--resume`` the outputs kept from an earlier run. Worker processes then run
``brevane.enhance`` on the files to do, one call per process at a time (the
package serializes its calls within a process), and the results are gathered
into a shard report of the whole directory. ``brevane merge`` turns that into
the report ``brevane batch --json`` gives, which is printed.

    python3 examples/dask_batch.py IN_DIR OUT_DIR [--workers N]
        [--options JSON] [--resume] [--report FILE] [--brevane PATH]

The exit status is merge's: 0 when every file was enhanced or skipped, 1 when
a file failed or IN_DIR holds no audio file, or when the run itself failed.
Needs Debian's python3-distributed and the brevane package on the path.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from typing import Any, Dict, List, Optional


def enhance_one(entry: Dict[str, Any], options: Optional[Dict[str, Any]]) -> Dict[str, Any]:
    """One file on a worker: the entry the batch report gives it."""
    import brevane  # imported on the worker

    result: Dict[str, Any] = {"in": entry["in"], "rank": entry["rank"]}
    try:
        done = brevane.enhance(os.fsencode(entry["in_path"]), os.fsencode(entry["out_path"]),
                               options=options)
    except brevane.Error as exc:
        result["error"] = str(exc)
        return result
    result["out"] = entry["out"]
    result["size_bytes"] = os.path.getsize(os.fsencode(entry["out_path"]))
    result.update({"before_lufs": done.before_lufs, "after_lufs": done.after_lufs,
                   "before_peak": done.before_peak, "after_peak": done.after_peak})
    return result


def kept_figures(entry: Dict[str, Any]) -> Dict[str, Any]:
    """The figures of a kept (resumed) output: its input and itself, measured again."""
    import brevane

    try:
        before = brevane.probe(os.fsencode(entry["in_path"]))
        after = brevane.probe(os.fsencode(entry["out_path"]))
    except brevane.Error:
        return {}
    return {"before_lufs": before.loudness_lufs, "after_lufs": after.loudness_lufs,
            "before_peak": before.true_peak_db, "after_peak": after.true_peak_db}


def decode(raw: bytes) -> Any:
    # Names are bytes; surrogateescape carries any of them through JSON.
    return json.loads(raw.decode("utf-8", "surrogateescape"))


def encode(value: Any) -> bytes:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode(
        "utf-8", "surrogateescape")


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("in_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="worker processes (default: the processors)")
    parser.add_argument("--options", help="the options document, a JSON object")
    parser.add_argument("--resume", action="store_true",
                        help="keep outputs newer than their input")
    parser.add_argument("--report", help="also keep the gathered shard report in this file")
    parser.add_argument("--brevane", default="brevane", help="the brevane command")
    args = parser.parse_args(argv)
    options = None
    if args.options is not None:
        options = json.loads(args.options)
        if not isinstance(options, dict):
            parser.error("--options must be a JSON object")

    plan_cmd = [args.brevane, "batch", args.in_dir, args.out_dir, "--plan"]
    if args.options is not None:
        plan_cmd += ["--options", args.options]
    if args.resume:
        plan_cmd.append("--resume")
    done = subprocess.run(plan_cmd, stdout=subprocess.PIPE)
    if not done.stdout.strip():
        return 1  # the command said why on standard error
    plan = decode(done.stdout)

    from distributed import Client, LocalCluster

    todo = [e for e in plan["files"] if "error" not in e and not e.get("resumed")]
    results: Dict[int, Dict[str, Any]] = {}
    if todo:
        with LocalCluster(n_workers=max(1, min(args.workers, len(todo))), processes=True,
                          threads_per_worker=1, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            futures = client.map(enhance_one, todo, options=options, pure=False)
            for r in client.gather(futures):
                results[r["rank"]] = r

    files = []
    for e in plan["files"]:
        if "error" in e:
            files.append({"in": e["in"], "error": e["error"], "rank": e["rank"]})
        elif e.get("resumed"):
            kept = {"in": e["in"], "out": e["out"], "rank": e["rank"], "resumed": True,
                    "size_bytes": os.path.getsize(os.fsencode(e["out_path"]))}
            kept.update(kept_figures(e))
            files.append(kept)
        else:
            files.append(results[e["rank"]])
    ok = [f for f in files if "out" in f]
    report = {k: plan[k] for k in ("shard", "shards", "in_dir", "out_dir", "options", "names",
                                   "names_digest", "order", "skipped_ranks", "listing")}
    if "skipped_files" in plan:
        report["skipped_files"] = plan["skipped_files"]
    report.update({
        "files": files,
        "processed": len(ok),
        "failed": len(files) - len(ok),
        "skipped": len(plan["skipped_ranks"]),
        "total_mb": sum(f["size_bytes"] for f in ok if f["size_bytes"] >= 0) / 1048576.0,
    })

    with tempfile.TemporaryDirectory() as tmp:
        path = args.report or os.path.join(tmp, "report.json")
        with open(path, "wb") as f:
            f.write(encode(report) + b"\n")
        merged = subprocess.run([args.brevane, "merge", path], stdout=subprocess.PIPE)
    sys.stdout.buffer.write(merged.stdout)
    return merged.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
