#!/usr/bin/env python3
"""How true the progress bar's estimate of the time left is.

Runs `brevane enhance` with denoise 6 on ten minutes of real speech (the
alsa-utils prompts with short pauses, repeated, under a little pink noise
of a fixed seed: the same file every run) on a pseudo-terminal, records
each bar as it arrives with the time it arrived, and compares the time
left that the bar shows with the time that was really left (until the
report's first line arrived).

Prints, per output format, the worst error of the estimate as a share of
the real time left, from 10% on: over the bars with at least 5 s left
(the bar shows whole seconds, which near the very end is a large share of
what is left), over all of them, and against the time left before the
output was encoded again (the last stage may encode the output again to
hold the ceiling or the target; the bar reserves that encode where it is
likely, so this column shows how far off it would be without it).
Then each stage's seconds and share of the time next to its share of the
bar, which says which stage's weight is off.

Beside each run a second process times a fixed piece of arithmetic over
and over on a core of its own; its slowest and fastest 5 s show how much
the machine's own speed moved during the run, which no estimate made at
10% can foresee (BV_ESTIMATE_SPEED=0 leaves it out).

  bench/progress_estimate.py BREVANE [SECONDS] [FORMAT ...]
    (default 600 seconds of audio; formats m4a mp3 ogg flac wav)

BV_ESTIMATE_ARGS replaces the options given to enhance ("--denoise 6").
BV_ESTIMATE_INPUT names a file to enhance instead of the speech (say, a
linear one: the steps' weights depend on the second pass's mode).
"""
import fcntl
import json
import os
import re
import shlex
import struct
import subprocess
import sys
import tempfile
import termios
import time

SPEECH = ["Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left",
          "Rear_Right", "Side_Left", "Side_Right"]
CLOCK = r"\d+:\d\d(?::\d\d)?"
BAR = re.compile(r"\r\x1b\[K *(\d+)% \[[#.]+\] (.+?)  (" + CLOCK + r") elapsed, (--:--|" + CLOCK +
                 r") left")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def speech(path, seconds):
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


# A fixed piece of pure arithmetic, timed over and over: how long each
# piece took says how fast the machine ran at that moment.
SPINNER = """
import sys, time
while True:
    t = time.monotonic()
    x = 1
    for _ in range(200000):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
    print(f"{t} {time.monotonic() - t}", flush=True)
"""


def start_spinner():
    if os.environ.get("BV_ESTIMATE_SPEED", "1") == "0":
        return None
    return subprocess.Popen([sys.executable, "-c", SPINNER], stdout=subprocess.PIPE, text=True)


def speed_spread(spinner, start, end):
    """The slowest 5 s of the machine over its fastest 5 s, from start to
    end (times on the monotonic clock), as the pieces' mean duration."""
    if spinner is None:
        return None
    spinner.kill()
    out, _ = spinner.communicate()
    windows = {}
    for line in out.split("\n"):
        parts = line.split()
        if len(parts) != 2:
            continue
        t, d = float(parts[0]), float(parts[1])
        if start <= t < end:
            windows.setdefault(int((t - start) // 5), []).append(d)
    means = [sum(v) / len(v) for k, v in windows.items() if len(v) >= 5 and (k + 1) * 5 <= end - start]
    return max(means) / min(means) if len(means) >= 2 else None


def seconds_of(clock):
    s = 0
    for part in clock.split(":"):
        s = s * 60 + int(part)
    return s


def run(argv):
    """Runs argv on a pseudo-terminal. Returns the start time, the bars as
    (time, percent, stage, seconds left or None) and the time the report's
    first line arrived."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    text, bars, done_at, seen = "", [], None, 0
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        now = time.monotonic()
        text += chunk.decode("utf-8", "replace")
        for m in BAR.finditer(text, seen):
            left = None if m.group(4) == "--:--" else seconds_of(m.group(4))
            bars.append((now, int(m.group(1)), m.group(2), left))
            seen = m.end()
        if done_at is None and " -> " in text[seen:]:
            done_at = now
    os.close(master)
    status = proc.wait()
    if status != 0 or done_at is None:
        sys.exit(f"{' '.join(argv)}: status {status}: {text[-400:]!r}")
    return start, bars, done_at, text


def measure(brevane, src, fmt, work):
    """One run: the figures of the estimate, each stage's seconds and
    share of the bar, and how many times the output was encoded."""
    out = os.path.join(work, "out." + fmt)
    options = shlex.split(os.environ.get("BV_ESTIMATE_ARGS", "--denoise 6"))
    spinner = start_spinner()
    start, bars, end, text = run([brevane, "enhance", src, out, *options, "-f"])
    speed = speed_spread(spinner, start, end)
    # BV_TRACE_DIR: each run's bars (seconds from the start, percent,
    # stage) and its end, for a closer look at a stage.
    if os.environ.get("BV_TRACE_DIR"):
        with open(os.path.join(os.environ["BV_TRACE_DIR"], fmt + ".json"), "w") as f:
            json.dump({"end": end - start, "bars": [(t - start, p, s) for t, p, s, _ in bars]}, f)
    m = re.search(r"encoded (\d+) times", text)
    encodes = int(m.group(1)) if m else 1
    # Each stage from the first bar that shows it to the next stage's first.
    stages = []
    for t, pct, stage, _ in bars:
        if not stages or stages[-1][0] != stage:
            stages.append([stage, t, pct])
    rows = []
    for i, (stage, t, pct) in enumerate(stages):
        t_next, pct_next = (stages[i + 1][1], stages[i + 1][2]) if i + 1 < len(stages) else (end, 100)
        rows.append((stage, pct_next - pct, t_next - t))
    # An output encoded again (to hold the ceiling or the target) is so in
    # the last stage, which the bar shows as all but done.
    again = next((t for stage, t, _ in stages if stage == "measure after"), end)

    def worst(until, floor_s):
        w, at = 0.0, None
        for t, pct, stage, left in bars:
            real = until - t
            if pct < 10 or left is None or real < floor_s:
                continue
            err = abs(left - real) / real
            if err > w:
                w, at = err, f"{pct}% ({stage}): {left} s shown, {real:.1f} s left"
        return w, at

    return {"run": end - start, "encodes": encodes, "rows": rows, "speed": speed,
            "all": worst(end, 1e-9), "five": worst(end, 5.0), "planned": worst(again, 5.0)}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    brevane = sys.argv[1]
    length = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    formats = sys.argv[3:] or ["m4a", "mp3", "ogg", "flac", "wav"]
    with tempfile.TemporaryDirectory(prefix="bvest.") as work:
        src = os.environ.get("BV_ESTIMATE_INPUT")
        what = src
        if not src:
            src = os.path.join(work, "speech.wav")
            speech(src, length)
            what = f"{length} s of speech (48 kHz mono)"
        options = os.environ.get("BV_ESTIMATE_ARGS", "--denoise 6")
        print(f"enhance {options} on {what}, on a pseudo-terminal;")
        print("the error of the time left shown against the real time left, from 10% on")
        print()
        print("| output | run s | encodes | worst, >= 5 s left | worst, any time left | "
              "worst against the time before encoding again | machine, slowest / fastest 5 s |")
        print("|---|---|---|---|---|---|---|")
        results = [(fmt, measure(brevane, src, fmt, work)) for fmt in formats]
        for fmt, r in results:
            cells = [f"{100 * r[k][0]:.0f}% at {r[k][1]}" if r[k][1] else "-"
                     for k in ("five", "all", "planned")]
            speed = f"{r['speed']:.2f}" if r["speed"] else "-"
            print(f"| {fmt} | {r['run']:.1f} | {r['encodes']} | " + " | ".join(cells) + f" | {speed} |")
        print()
        print("stage: seconds (share of the time) / share of the bar")
        for fmt, r in results:
            print(f"{fmt}: " + "; ".join(f"{s} {t:.1f} s ({100 * t / r['run']:.0f}%) / {b}%"
                                          for s, b, t in r["rows"] if t >= 0.05))


if __name__ == "__main__":
    main()
