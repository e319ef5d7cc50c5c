#!/usr/bin/env python3
"""Reads the JUnit files ctest wrote (--output-junit) and prints the slowest tests of each tree
(where a CI run's time goes), the tests that were skipped, each with its tree and the reason it
gave, then one closing line with the counts. With --ninja it first says, per tree, how the build's
time split between compiling, archiving, linking and other steps, and which objects were the
slowest to compile, from the lines ninja appended to its log during this run.
Usage: ci-report.py [--ninja <tree name>=<build folder>:<log lines before the run>]...
                    <tree name>=<junit file>...   (a missing file is reported, not an error)"""
import os
import re
import sys
import xml.etree.ElementTree as ET

SLOWEST = 12
HEAVIEST = 8


def step_kind(output):
    if output.endswith(".o"):
        return "compile"
    if output.endswith(".a"):
        return "archive"
    base = os.path.basename(output)
    if output.endswith(".so") or ".so." in base or "." not in base:
        return "link"
    return "other"


def build_split(tree, spec):
    """Lines describing one tree's build steps since the given line of its .ninja_log. Times are
    each step's own wall time, summed: on a machine not busy with other work, close to the CPU
    the steps took."""
    folder, _, since = spec.rpartition(":")
    if not folder:
        folder, since = spec, "0"
    try:
        with open(os.path.join(folder, ".ninja_log"), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        return ["%s build: no ninja log (%s)" % (tree, e)]
    start = int(since) if since.isdigit() else 0
    if start > len(lines):
        start = 0  # ninja rewrote (compacted) its log since; the whole log is the best left
    steps = {}
    for line in lines[start:]:
        fields = line.split("\t")
        if line.startswith("#") or len(fields) < 4:
            continue
        try:
            steps[fields[3]] = (int(fields[1]) - int(fields[0])) / 1000.0
        except ValueError:
            continue
    sums, counts = {}, {}
    for output, seconds in steps.items():
        kind = step_kind(output)
        sums[kind] = sums.get(kind, 0.0) + seconds
        counts[kind] = counts.get(kind, 0) + 1
    rows = ["%s build: %s" % (tree, ", ".join(
        "%s %d steps %.0f s" % (kind, counts[kind], sums[kind])
        for kind in ("compile", "archive", "link", "other") if kind in counts) or "nothing built")]
    compiles = sorted(((t, o) for o, t in steps.items() if step_kind(o) == "compile"), reverse=True)
    rows += ["  %7.1f s  %s" % row for row in compiles[:HEAVIEST]]
    return rows


def reason(test):
    out = test.findtext("system-out") or ""
    # GoogleTest: "file:line: Skipped", then the message, then "[  SKIPPED ]".
    m = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", out, re.S)
    if m and m.group(1).strip():
        return " ".join(m.group(1).split())
    lines = [line.strip() for line in out.splitlines() if line.strip()]
    if lines:
        return lines[-1]
    skipped = test.find("skipped")
    return skipped.get("message", "") if skipped is not None else ""


def main():
    passed = failed = skipped = 0
    rows = []
    missing = []
    slowest = []
    args = sys.argv[1:]
    while len(args) >= 2 and args[0] == "--ninja":
        tree, _, spec = args[1].partition("=")
        for row in build_split(tree, spec):
            print(row)
        args = args[2:]
    for arg in args:
        tree, _, path = arg.partition("=")
        try:
            suite = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            missing.append("%s: no test report (%s)" % (tree, e))
            continue
        times = []
        for test in suite.iter("testcase"):
            try:
                times.append((float(test.get("time", "0")), test.get("name", "")))
            except ValueError:
                pass
            status = test.get("status", "")
            if test.find("skipped") is not None or status in ("notrun", "disabled"):
                skipped += 1
                rows.append("%s: %s: %s" % (tree, test.get("name"), reason(test)))
            elif test.find("failure") is not None or status == "fail":
                failed += 1
            else:
                passed += 1
        times.sort(reverse=True)
        total = sum(t for t, _ in times)
        slowest.append("%s: %d tests, %.0f s summed; slowest:" % (tree, len(times), total))
        slowest += ["  %7.1f s  %s" % row for row in times[:SLOWEST]]
    for row in slowest:
        print(row)
    print("skipped tests (%d):" % skipped)
    for row in rows:
        print("  " + row)
    for row in missing:
        print(row)
    print("ci: %d passed, %d failed, %d skipped" % (passed, failed, skipped))


if __name__ == "__main__":
    main()
