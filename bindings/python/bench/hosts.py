"""Figures of the package's calls: four enhances on four threads against the
same four in a row, and how soon Ctrl-C ends a running enhance.

Usage: BREVANE_LIBRARY=build/libbrevane.so.1 PYTHONPATH=bindings/python \\
       python3 bindings/python/bench/hosts.py [SECONDS]
"""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import brevane

seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
tmp = tempfile.mkdtemp(prefix="bvbench")


def make(path, seed):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", f"sine=frequency={300 + 50 * seed}:sample_rate=48000:duration={seconds}",
                    "-f", "lavfi", "-i", f"anoisesrc=d={seconds}:r=48000:a=0.02:seed={seed}",
                    "-filter_complex", "amix=inputs=2,volume=-10dB", "-ac", "2", path], check=True)


sources = [os.path.join(tmp, f"in{i}.wav") for i in range(4)]
for i, path in enumerate(sources):
    make(path, i)


def one(i):
    brevane.enhance(sources[i], os.path.join(tmp, f"out{i}.flac"), denoise=4)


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
print(f"4 x {seconds:g} s, denoise 4, {os.cpu_count()} cores: in a row {in_a_row:.2f} s, "
      f"on 4 threads {at_once:.2f} s, ratio {at_once / in_a_row:.2f}")

# Ctrl-C: from the signal to the child's KeyboardInterrupt, the call
# cancelled and ended.
child = subprocess.Popen([sys.executable, "-c", r"""
import sys, brevane
started = [False]
def progress(stage, fraction):
    if not started[0]:
        started[0] = True
        print("started", flush=True)
try:
    brevane.enhance(sys.argv[1], sys.argv[2], denoise=4, progress=progress)
except KeyboardInterrupt:
    print("interrupted", flush=True)
""", sources[0], os.path.join(tmp, "cut.flac")], stdout=subprocess.PIPE, text=True)
child.stdout.readline()
time.sleep(0.3)
sent = time.monotonic()
child.send_signal(signal.SIGINT)
answer = child.stdout.readline().strip()
latency = time.monotonic() - sent
child.wait()
print(f"Ctrl-C to KeyboardInterrupt ({answer}): {latency:.3f} s")
subprocess.run(["rm", "-rf", tmp])
