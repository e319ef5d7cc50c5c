#!/usr/bin/env python3
"""Reads the JUnit files ctest wrote (--output-junit) and prints the slowest tests of each tree
(where a CI run's time goes), the tests that were skipped, each with its tree and the reason it
gave, then one closing line with the counts.
Usage: ci-report.py <tree name>=<junit file>...   (a missing file is reported, not an error)"""
import re
import sys
import xml.etree.ElementTree as ET

SLOWEST = 12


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
    for arg in sys.argv[1:]:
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
