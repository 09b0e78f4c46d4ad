#!/usr/bin/env python3
"""Checks the naming rule (.clang-tidy, CONTRIBUTING.md) on every source file of src/, cmd/ and tools/.

  scripts/check-names.py BUILD_DIR [FILE...]

Reads BUILD_DIR/compile_commands.json and runs clang-tidy's readability-identifier-naming on each
translation unit under src/, cmd/ and tools/ (headers through them), one process per core. Fails,
listing every name that breaks the rule, when one does; passes silently otherwise.

The code is compiled by g++ 12 for C++23; clang-tidy 16 parses it as C++2b with the
__cpp_concepts libstdc++ 12 wants before it offers std::expected. A file whose preprocessed text,
flags and rules have passed before is not parsed again: passes are remembered under
$XDG_CACHE_HOME/tellwyn-names (or ~/.cache), which keeps a second run on the same machine, even
from another clone, to the cost of preprocessing.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

TIDY_CANDIDATES = ("clang-tidy-16", "clang-tidy")
TIDY_ARGS = ["--quiet", "--extra-arg=-std=c++2b", "--extra-arg=-U__cpp_concepts",
             "--extra-arg=-D__cpp_concepts=202002L", "--extra-arg=-Wno-unknown-warning-option"]
# A finding: "path:line:col: error: text [check,...]".
FINDING = re.compile(r"^(/[^:]+):(\d+):(\d+): error: (.*?) \[readability-identifier-naming[^\]]*\]$")


def fail(text):
    print(f"check-names.py: {text}", file=sys.stderr)
    sys.exit(2)


def find_tidy():
    for name in TIDY_CANDIDATES:
        path = shutil.which(name)
        if path:
            out = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
            m = re.search(r"version (\d+)", out)
            if m and int(m.group(1)) >= 16:
                return path, out
    fail("needs clang-tidy 16 or later (Debian: clang-tidy-16; scripts/setup.sh test installs it)")


def preprocess(entry, root):
    """The unit's preprocessed text without line markers, so that where the clone lives does not
    change it."""
    argv = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    # Drop the launcher (ccache through cmake -E env) and the output; keep the compiler's flags.
    while argv and not re.search(r"(^|/)(c\+\+|g\+\+|clang\+\+)[-0-9.]*$", argv[0]):
        argv.pop(0)
    out = []
    skip = False
    for a in argv:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    res = subprocess.run(out + ["-E", "-P"], cwd=entry["directory"], capture_output=True)
    if res.returncode != 0:
        return None
    return res.stdout.replace(root.encode(), b"@ROOT@")


def check(entry, tidy, key_base, cache, root):
    text = preprocess(entry, root)
    key = None
    if text is not None:
        key = hashlib.sha256(key_base + text).hexdigest()
        if os.path.exists(os.path.join(cache, key)):
            return entry["file"], 0, ""
    res = subprocess.run([tidy, "-p", entry["directory"], *TIDY_ARGS, entry["file"]],
                         capture_output=True, text=True)
    if res.returncode == 0 and key:
        os.makedirs(cache, exist_ok=True)
        with open(os.path.join(cache, key), "w"):
            pass
    return entry["file"], res.returncode, res.stdout + res.stderr


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "-help", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(0 if len(sys.argv) >= 2 else 2)
    build = os.path.abspath(sys.argv[1])
    only = {os.path.abspath(f) for f in sys.argv[2:]}
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        with open(os.path.join(build, "compile_commands.json")) as f:
            entries = json.load(f)
    except OSError as e:
        fail(f"{e.strerror}: {e.filename} (configure the build first)")
    dirs = tuple(os.path.join(root, d) + os.sep for d in ("src", "cmd", "tools"))
    units = {}
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if path.startswith(dirs) and (not only or path in only):
            units[path] = e
    if not units:
        fail("no source file of src/, cmd/ or tools/ in the build's compile_commands.json")

    tidy, version = find_tidy()
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        rules = f.read()
    key_base = version.encode() + b"\0" + rules + b"\0" + " ".join(TIDY_ARGS).encode() + b"\0"
    cache = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                         "tellwyn-names")

    findings = set()
    broken = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        jobs = [pool.submit(check, e, tidy, key_base, cache, root) for e in units.values()]
        for job in concurrent.futures.as_completed(jobs):
            path, rc, out = job.result()
            if rc == 0:
                continue
            broken += 1
            found = False
            for line in out.splitlines():
                m = FINDING.match(line)
                if m:
                    found = True
                    where = os.path.relpath(m.group(1), root)
                    findings.add((where, int(m.group(2)), int(m.group(3)), m.group(4)))
            if not found:  # not a naming finding: a file clang-tidy could not read, say
                print(f"== {os.path.relpath(path, root)}\n{out.strip()}")
    for where, line, col, text in sorted(findings):
        print(f"{where}:{line}:{col}: {text}")
    if broken:
        print(f"check-names.py: {len(findings)} names in {broken} of {len(units)} units break the "
              "naming rule (CONTRIBUTING.md, Names)", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
