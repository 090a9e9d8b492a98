#!/usr/bin/env python3
"""The progress display as a person at a terminal sees it.

The command runs on a pseudo-terminal (standard output and standard error
both on it, so their order is the order they were written in) and what it
drew is checked for structure and order only, never for time:

- enhance with denoise: the bar appears, its percentage and elapsed clock
  never go backwards, the stages follow one another without returning,
  and from 10% on the bar says how long is left;
- batch -j 2 over files of different lengths: each file's line is printed
  as that file finishes (while the batch still runs, after every bar of
  the file's work), and the bar moves by audio duration, not by count.
"""
import fcntl
import os
import re
import struct
import subprocess
import sys
import tempfile
import termios

BREVANE = os.environ["BREVANE"]
failures = []


def bad(what):
    failures.append(what)
    print("FAIL: " + what, file=sys.stderr)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


SPEECH = ["Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left",
          "Rear_Right", "Side_Left", "Side_Right"]


def speech(path, seconds):
    """Real speech of the given length: the alsa prompts with short pauses,
    repeated, under a little pink noise (fixed seed) for the denoiser."""
    joined = path + ".joined.wav"
    inputs, pads = [], ""
    for i, name in enumerate(SPEECH):
        inputs += ["-i", f"/usr/share/sounds/alsa/{name}.wav"]
        pads += f"[{i}:a]apad=pad_dur=0.3[p{i}];"
    chain = pads + "".join(f"[p{i}]" for i in range(len(SPEECH)))
    chain += f"concat=n={len(SPEECH)}:v=0:a=1[out]"
    ffmpeg(*inputs, "-filter_complex", chain, "-map", "[out]", joined)
    ffmpeg("-stream_loop", "-1", "-i", joined, "-f", "lavfi", "-i",
           "anoisesrc=color=pink:amplitude=0.01:seed=7:sample_rate=48000",
           "-filter_complex", "[0:a][1:a]amix=inputs=2:duration=first:normalize=0",
           "-t", str(seconds), "-c:a", "pcm_s16le", path)
    os.unlink(joined)


def on_pty(argv, cols=220):
    """Runs argv with standard output and error on one pseudo-terminal;
    returns its status and everything it wrote there."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, cols, 0, 0))
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    data = bytearray()
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the last writer has closed the terminal
            break
        if not chunk:
            break
        data += chunk
    os.close(master)
    return proc.wait(), data.decode("utf-8", "replace")


CLOCK = r"\d+:\d\d(?::\d\d)?"
BAR = re.compile(r"^(?:(\d+)/(\d+) +)? *(\d+)% \[[#.]+\] (.+?)  (" + CLOCK + r") elapsed, (--:--|" +
                 CLOCK + r") left(?:  (.+))?$")


def seconds(clock):
    s = 0
    for part in clock.split(":"):
        s = s * 60 + int(part)
    return s


def events(tty):
    """The terminal's text as a list of ("bar", fields) and ("line", text)
    in the order they were written. Each bar is drawn after a carriage
    return and a line erase; lines end with a newline."""
    out = []
    for piece in re.split(r"[\r\n]+", tty.replace("\x1b[K", "")):
        if not piece:
            continue
        m = BAR.match(piece)
        if m:
            done, count, pct, stage, elapsed, left, file = m.groups()
            out.append(("bar", {"done": int(done) if done else None,
                                "count": int(count) if count else None, "pct": int(pct),
                                "stage": stage, "elapsed": seconds(elapsed), "left": left,
                                "file": file}))
        else:
            out.append(("line", piece))
    return out


def check_enhance(work):
    src = os.path.join(work, "talk60.wav")
    speech(src, 60)
    status, tty = on_pty([BREVANE, "enhance", src, os.path.join(work, "talk60.m4a"),
                          "--denoise", "6"])
    if status != 0:
        return bad(f"enhance on a terminal: status {status}: {tty[-500:]!r}")
    ev = events(tty)
    bars = [f for kind, f in ev if kind == "bar"]
    if len(bars) < 3:
        return bad(f"enhance drew {len(bars)} bars: {tty[:500]!r}")
    last = None
    stages_seen = []
    for b in bars:
        if last and (b["pct"] < last["pct"] or b["elapsed"] < last["elapsed"]):
            bad(f"enhance bar went back: {last} then {b}")
        if b["pct"] >= 10 and b["left"] == "--:--":
            bad(f"no estimate at {b['pct']}%: {b}")
        if not stages_seen or stages_seen[-1] != b["stage"]:
            if b["stage"] in stages_seen:
                bad(f"stage {b['stage']!r} came back after {stages_seen}")
            stages_seen.append(b["stage"])
        last = b
    for stage in ("denoise", "first loudness pass", "second pass and encode"):
        if stage not in stages_seen:
            bad(f"enhance never showed {stage!r}: {stages_seen}")
    if not any(b["pct"] >= 10 for b in bars):
        bad(f"no bar at 10% or more: {bars}")
    # The report follows the bar, which is gone by then.
    lines = [t for kind, t in ev if kind == "line"]
    first_report = next((i for i, (k, t) in enumerate(ev) if k == "line" and " -> " in t), None)
    if first_report is None or any(k == "bar" for k, _ in ev[first_report:]):
        bad(f"report missing or a bar after it: {lines}")


# Name order is start order; the long file goes last so that when the
# first short one is done, little of the batch's audio has started.
BATCH = [("a_two.wav", 2), ("b_three.wav", 3), ("c_four.wav", 4), ("d_forty.wav", 40)]


def check_batch(work):
    folder = os.path.join(work, "in")
    os.mkdir(folder)
    for i, (name, length) in enumerate(BATCH):
        ffmpeg("-f", "lavfi", "-i", f"sine=frequency={300 + 100 * i}:duration={length}",
               "-ac", "2", os.path.join(folder, name))
    status, tty = on_pty([BREVANE, "batch", folder, os.path.join(work, "out"), "-j", "2"])
    if status != 0:
        return bad(f"batch on a terminal: status {status}: {tty[-500:]!r}")
    ev = events(tty)
    length = dict(BATCH)
    total = sum(length.values())
    line_at = {}
    for i, (kind, f) in enumerate(ev):
        if kind == "line":
            m = re.match(r"^ok  (\S+)  -> ", f)
            if m:
                if m.group(1) in line_at:
                    bad(f"two lines for {m.group(1)}")
                line_at[m.group(1)] = i
    if sorted(line_at) != sorted(length):
        return bad(f"file lines {sorted(line_at)}: {tty[-800:]!r}")
    totals = next((i for i, (k, t) in enumerate(ev) if k == "line" and "4 enhanced" in t), None)
    if totals is None:
        return bad(f"no totals line: {tty[-500:]!r}")

    done, started, lines_so_far = set(), set(), 0
    for i, (kind, f) in enumerate(ev):
        if kind == "line":
            name = next((n for n, at in line_at.items() if at == i), None)
            if name:
                done.add(name)
                lines_so_far += 1
            continue
        if f["count"] != len(BATCH):
            bad(f"bar counts {f['count']} files: {f}")
        if f["file"]:
            started.add(f["file"])
        # A file's line comes when it is done: no work of it is shown later
        # but the closing report of its last stage.
        if f["file"] in done and f["stage"] != "measure after":
            bad(f"{f['file']} shown at {f['stage']!r} after its line")
        if f["done"] > lines_so_far:
            bad(f"bar counts {f['done']} done before {lines_so_far} lines were printed")
        # By duration: the finished files, plus at most all of every file
        # started and not finished.
        ceiling = 100.0 * (sum(length[n] for n in done | started)) / total
        if f["pct"] > ceiling + 0.5:
            bad(f"bar at {f['pct']}% with only {sorted(done | started)} begun "
                f"(at most {ceiling:.0f}% of the audio)")
        floor_ = 100.0 * sum(sorted(length.values())[:f["done"]]) / total
        if f["pct"] < floor_ - 1:
            bad(f"bar at {f['pct']}% with {f['done']} files done (at least {floor_:.0f}%)")

    # Every file's work is shown before its line, and every line is
    # followed by more of the batch: the lines come while it runs.
    for name, at in line_at.items():
        if not any(k == "bar" and f["file"] == name for k, f in ev[:at]):
            bad(f"no bar for {name} before its line")
        if not any(k == "bar" for k, _ in ev[at:totals]):
            bad(f"{name}'s line came after the batch's last bar")
    first = min(line_at.values())
    if not any(k == "bar" and f["file"] in length and line_at[f["file"]] > first and
               f["stage"] != "measure after" for k, f in ev[first:]):
        bad("nothing ran after the first file's line: the lines wait for the batch")


def main():
    with tempfile.TemporaryDirectory(prefix="bvpty.") as work:
        check_enhance(work)
        check_batch(work)
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("all checks passed")


if __name__ == "__main__":
    main()
