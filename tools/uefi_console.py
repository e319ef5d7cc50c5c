#!/usr/bin/env python3
"""Drives the runner's UEFI console: starts `pivla uefi`, echoes the guest console, waits for
texts, types commands, and reports how long each wait took."""
import os
import select
import signal
import subprocess
import sys
import time


class Console:
    def __init__(self, argv, env=None, echo=True, stderr=None):
        self.start = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr, env=env, bufsize=0)
        self.out = b""
        self.seen = 0  # wait() looks only past this point
        self.echo = echo
        self.first_byte = None

    def _pump(self, timeout):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            return True
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return False
        if self.first_byte is None:
            self.first_byte = time.monotonic()
        self.out += chunk
        if self.echo:
            sys.stdout.buffer.write(chunk)
            sys.stdout.buffer.flush()
        return True

    def wait(self, text, timeout):
        """Seconds until `text` appears after the last match; raises on time-out or exit."""
        want = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while True:
            at = self.out.find(want, self.seen)
            if at >= 0:
                self.seen = at + len(want)
                return time.monotonic()
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %r within %.0f s" % (text, timeout))
            if not self._pump(min(left, 0.5)):
                raise EOFError("runner ended before %r (status %s)" % (text, self.proc.wait()))

    def wait_cancelling_netboot(self, text, timeout):
        """Like wait(), pressing ESC at each network boot attempt (">>Start PXE ...", ">>Start
        HTTP Boot ..."): the firmware's remote boot waits a minute or more for servers that
        do not exist."""
        want = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        cancelled = self.seen
        while True:
            at = self.out.find(want, self.seen)
            if at >= 0:
                self.seen = at + len(want)
                return time.monotonic()
            start = self.out.find(b">>Start ", cancelled)
            if start >= 0:
                cancelled = start + 8
                self.type("\x1b")
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %r within %.0f s" % (text, timeout))
            if not self._pump(min(left, 0.2)):
                raise EOFError("runner ended before %r (status %s)" % (text, self.proc.wait()))

    def type(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def finish(self, timeout):
        """Reads the rest of the console and returns the exit status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self._pump(0.2) and self.proc.poll() is not None:
                break
            if self.proc.poll() is not None:
                while self._pump(0):
                    if not select.select([self.proc.stdout], [], [], 0)[0]:
                        break
                break
        try:
            return self.proc.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
