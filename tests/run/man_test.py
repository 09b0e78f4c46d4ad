#!/usr/bin/env python3
"""Checks that each man page documents exactly what its program's -h prints.

    man_test.py PROGRAM MANPAGE [PROGRAM MANPAGE ...]

PROGRAM is a built tellwyn-app, tellwyn-call or tellwyn-sandbox (its base name picks the
checks below); MANPAGE the configured groff page (build/man/NAME.1).

Both ways: every option and command that a listing prints must be an item (a .TP tag) of the
section that documents it; every item of that section must be printed by its listings; and every
-option named anywhere in such a section, or in the SYNOPSIS, must be one that the program
prints. -h and -help are the flag parser's own, in every program, so a page may name them
whether or not the listing does.
"""

import os
import re
import subprocess
import sys

# For each program, the man page sections and the listings they document: (arguments that make
# the program print a listing, what of it: "options" or "commands").
SECTIONS = {
    "tellwyn-app": {
        "OPTIONS": [(["-h"], "options")],
    },
    "tellwyn-call": {
        "OPTIONS": [(["-h"], "options")],
        "COMMANDS": [(["-h"], "commands")],
        "MCP SERVER": [(["mcp", "-h"], "options")],
    },
    "tellwyn-sandbox": {
        "OPTIONS": [(["-h"], "options")],
        "COMMANDS": [(["-h"], "commands"), (["admin", "-h"], "options"),
                     (["admin", "-h"], "commands")],
    },
}
BUILT_IN = {"-h", "-help"}

OPTION = re.compile(r"(?<![\w-])(-[a-z][a-z0-9-]*)")


def listing(program, args):
    """The text that `program args` prints (Go's flag package prints -h to standard error)."""
    run = subprocess.run([program] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=30)
    if run.returncode != 0:
        sys.exit(f"FAIL: {os.path.basename(program)} {' '.join(args)} exited {run.returncode}:\n"
                 f"{run.stdout}")
    return run.stdout


def printed_options(text):
    """Options at the head of a listing line: Go's "  -name type" and our "  -name VALUE  what"
    or "  -h, -help  what"."""
    found = set()
    for line in text.splitlines():
        m = re.match(r"^\s+(-[a-z][a-z0-9-]*(?:,\s*-[a-z][a-z0-9-]*)*)(?:\s|$)", line)
        if m:
            found.update(OPTION.findall(m.group(1)))
    return found


def printed_commands(text, prog):
    """Commands from the usage lines ("Usage: prog [options] list | describe METHOD"), from Go
    listing entries without a dash ("  admin [-url URL] COMMAND ...") and from a "commands:" list
    ("commands: state | reset | seed FILE |" and its indented continuation lines)."""
    found = set()
    word = re.compile(r"^[a-z][a-z0-9-]*$")

    def alternatives(rest):
        for alt in re.split(r"\s\|\s", rest):
            first = alt.split()[0] if alt.split() else ""
            if word.match(first):
                found.add(first)

    lines = text.splitlines()
    in_usage = False
    for i, line in enumerate(lines):
        m = re.match(rf"^(?:Usage:|\s)\s*{re.escape(prog)}((?:\s|$).*)$", line)
        if m and (line.startswith("Usage:") or in_usage):
            in_usage = True
            rest = re.sub(r"^\s*\[options\]", "", m.group(1))
            alternatives(re.split(r"\s{2,}", rest.strip())[0])  # a trailing remark dropped
            continue
        in_usage = False
        m = re.match(r"^  ([a-z][a-z0-9-]*)(?:\s|$)", line)
        if m and i + 1 < len(lines) and lines[i + 1].startswith("    \t"):
            found.add(m.group(1))  # a Go listing entry: its explanation is on the next line
            continue
        m = re.match(r"^commands:\s*(.*)$", line)
        if m:
            rest = m.group(1)
            for more in lines[i + 1:]:
                if not more.startswith(" "):
                    break
                rest += " " + more.strip()
            alternatives(rest)
    return found


def plain(groff):
    """A groff line as text: macro name, quotes and font escapes gone, \\- as -."""
    line = re.sub(r"^\.\w+\s*", "", groff) if groff.startswith(".") else groff
    line = re.sub(r"\\f(\(..|\[[^]]*\]|.)", "", line)
    line = line.replace("\\-", "-").replace("\\e", "\\").replace('"', "")
    return line


def sections(page):
    """{SECTION: (text lines, tag lines)} of a man page; a tag is the line after .TP."""
    out = {}
    current = None
    tag_next = False
    for raw in page.splitlines():
        if raw.startswith('.\\"'):
            continue
        m = re.match(r'^\.SH\s+"?([^"]*)"?\s*$', raw)
        if m:
            current = m.group(1).strip()
            out[current] = ([], [])
            tag_next = False
            continue
        if current is None:
            continue
        if re.match(r"^\.TP\b", raw):
            tag_next = True
            continue
        text = plain(raw)
        out[current][0].append(text)
        if tag_next:
            out[current][1].append(text)
            tag_next = False
    return out


def tag_items(tag):
    """The options and commands a .TP tag documents: "-h, -help", "-allow list, -deny list",
    "describe method", "faults, clear-faults"."""
    options, commands = set(OPTION.findall(tag)), set()
    for part in tag.split(","):
        words = part.split()
        if words and not words[0].startswith("-"):
            commands.add(words[0])
    return options, commands


def check(program, manpage):
    prog = os.path.basename(program)
    if prog not in SECTIONS:
        sys.exit(f"FAIL: no checks for a program named {prog}")
    name = os.path.basename(manpage)
    with open(manpage, encoding="utf-8") as f:
        secs = sections(f.read())

    problems = []
    printed = {}  # section -> (options, commands, {item: the command line that prints it})
    for section, listings in SECTIONS[prog].items():
        options, commands, sources = set(), set(), {}
        for args, kind in listings:
            text = listing(program, args)
            got = printed_options(text) if kind == "options" else printed_commands(text, prog)
            if not got:
                problems.append(f"`{prog} {' '.join(args)}` printed no {kind}: is its listing in "
                                f"a form this test reads?")
            (options if kind == "options" else commands).update(got)
            for item in got:
                sources.setdefault(item, f"{prog} {' '.join(args)}")
        printed[section] = (options, commands, sources)
    every = set(BUILT_IN).union(*(options for options, _, _ in printed.values()))

    for section, (options, commands, sources) in printed.items():
        if section not in secs:
            problems.append(f"{name} has no {section} section, which should document "
                            f"{', '.join(sorted(options | commands))}")
            continue
        lines, tags = secs[section]
        documented_options, documented_commands = set(), set()
        for tag in tags:
            o, c = tag_items(tag)
            documented_options |= o
            documented_commands |= c
        shown = sorted(set(sources.values()))
        unprinted = (f"`{shown[0]}` does not print" if len(shown) == 1 else
                     "none of " + ", ".join(f"`{s}`" for s in shown) + " prints")
        for item in sorted(options - documented_options):
            problems.append(f"{name} {section}: option {item} is missing; `{sources[item]}` "
                            f"prints it")
        for item in sorted(commands - documented_commands):
            problems.append(f"{name} {section}: command {item} is missing; `{sources[item]}` "
                            f"prints it")
        # An item of the section is one of its listings'; prose may refer to any option of the
        # program (such as -state in the admin commands).
        for item in sorted(documented_options - options - BUILT_IN):
            problems.append(f"{name} {section}: documents option {item}, which {unprinted}")
        for item in sorted(documented_commands - commands):
            problems.append(f"{name} {section}: documents command {item}, which {unprinted}")
        named = {o for line in lines for o in OPTION.findall(line)} - documented_options
        for item in sorted(named - every):
            problems.append(f"{name} {section}: names option {item}, which {prog} does not take")

    synopsis = secs.get("SYNOPSIS", ([], []))[0]
    for item in sorted({o for line in synopsis for o in OPTION.findall(line)} - every):
        problems.append(f"{name} SYNOPSIS: names option {item}, which {prog} does not take")
    return problems


def main(argv):
    if len(argv) < 2 or len(argv) % 2:
        sys.exit(__doc__)
    problems = []
    for program, manpage in zip(argv[0::2], argv[1::2]):
        problems += check(program, manpage)
    for p in problems:
        print(f"FAIL: {p}", file=sys.stderr)
    if problems:
        return 1
    print(f"man: {len(argv) // 2} pages agree with their programs' listings")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
