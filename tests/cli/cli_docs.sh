#!/usr/bin/env bash
# Every example of docs/cli.md, run: the page's setup block, then each
# "$ brevane" line in order, in one folder; what it prints (standard output
# and error) must be what the page shows, figures aside (numbers, times and
# sizes vary between FFmpeg versions and machines, and so may the wording of
# a loudness-normalization note). Lines of a batch may come in any order,
# so each example's lines are compared as a set.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
: "${BV_DOCS:?}"
mkdir "$work/bin" "$work/run"
ln -s "$BREVANE" "$work/bin/brevane"
PATH="$work/bin:$PATH" /usr/bin/python3 - "$BV_DOCS" "$work/run" <<'PY' 2>"$work/py_err" ||
import re, subprocess, sys

page, folder = open(sys.argv[1], encoding="utf-8").read(), sys.argv[2]
setup = re.search(r"<!-- setup -->\n```sh\n(.*?)```", page, re.S)
if not setup:
    sys.exit("no setup block")
subprocess.run(["bash", "-euc", setup.group(1)], cwd=folder, check=True)

def shape(line):
    line = re.sub(r'"loudnorm_(mode|note)":"[^"]*"', r'"loudnorm_\1":T', line)
    line = re.sub(r"^loudness normalization: .*", "loudness normalization: T", line)
    line = re.sub(r"-?\d+(\.\d+)?", "N", line)
    return re.sub(r" +", " ", line).strip()

examples, fenced, current = [], False, None
for line in page.splitlines():
    if line.startswith("```"):
        fenced, current = not fenced, None
    elif fenced and line.startswith("$ "):
        current = [line[2:], []]
        examples.append(current)
    elif fenced and current:
        current[1].append(line)
if len(examples) < 10:
    sys.exit(f"only {len(examples)} examples found")
failed = []
for cmd, shown in examples:
    run = subprocess.run(["bash", "-c", cmd + " 2>&1"], cwd=folder, stdout=subprocess.PIPE)
    got = run.stdout.decode("utf-8", "replace").splitlines()
    if sorted(map(shape, got)) != sorted(map(shape, shown)):
        failed.append(f"$ {cmd}\n  page: {shown}\n  run:  {got}")
if failed:
    sys.exit("\n".join(failed))
PY
  bad "docs/cli.md examples: $(cat "$work/py_err")"
finish
