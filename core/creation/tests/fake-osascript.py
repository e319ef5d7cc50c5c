#!/usr/bin/python3
"""A stand-in for the AppleScript interpreter in the installer tests.

Accepts exactly `-e 'do shell script "..." with prompt "..." with administrator privileges'`,
decodes the two string literals as AppleScript does (\\ and \"), records the prompt and runs the
command with /bin/sh, passing its exit status and output through. The environment variable
FAKE_OSASCRIPT_PROMPT names the file that receives the prompt.
"""
import os
import re
import subprocess
import sys

LITERAL = r'"((?:[^"\\]|\\.)*)"'
PATTERN = re.compile(r"^do shell script " + LITERAL + r" with prompt " + LITERAL + r" with administrator privileges$")


def decode(text):
    return re.sub(r"\\(.)", lambda m: m.group(1), text)


if len(sys.argv) != 3 or sys.argv[1] != "-e":
    sys.stderr.write("usage: fake-osascript -e SCRIPT\n")
    sys.exit(64)
match = PATTERN.match(sys.argv[2])
if not match:
    sys.stderr.write("syntax error: " + sys.argv[2] + "\n")
    sys.exit(65)
with open(os.environ["FAKE_OSASCRIPT_PROMPT"], "w", encoding="utf-8") as f:
    f.write(decode(match.group(2)))
sys.exit(subprocess.call(["/bin/sh", "-c", decode(match.group(1))]))
