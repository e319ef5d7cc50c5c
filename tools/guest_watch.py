#!/usr/bin/env python3
"""Watches a runner with a real guest on its serial console: keeps everything it prints (standard
output and error together) in a log file, waits for texts the guest shows, types keys, and stops
at the first sign of failure: a line of the runner's own errors ("HATA: ..."), the guest kernel's
oops or panic, or the runner ending. Waits are measured in the runner's progress, not in wall
time alone: a wait of `limit` seconds runs out once `limit` has passed and the runner has also
used `limit` seconds of CPU since the wait began, or after four times `limit` in any case, so a
busy machine stretches it and a guest spinning in place does not."""
import os
import re
import select
import signal
import subprocess
import time

# What fails a run wherever it appears. The runner's own error lines start with "HATA: " (the
# undecodable access among them); the rest are the guest kernel's words for a fault of its own.
# A soft lockup or an RCU stall is the kernel finding that one of its CPUs did not get to run for
# many seconds, which a host with far more runnable threads than cores also causes: those are
# counted and reported (see NOTED), and a guest that really stopped fails its next wait.
FATAL = [
    re.compile(rb"HATA: [^\r\n]*"),
    re.compile(rb"Kernel panic - [^\r\n]*"),
    re.compile(rb"Internal error: [^\r\n]*"),
    re.compile(rb"Unable to handle kernel [^\r\n]*"),
    re.compile(rb"BUG: (?!soft lockup)[^\r\n]*"),
    re.compile(rb"kernel BUG at [^\r\n]*"),
]
NOTED = [
    re.compile(rb"BUG: soft lockup - [^\r\n]*"),
    re.compile(rb"rcu: INFO: [^\r\n]*detected stalls[^\r\n]*"),
]


class Failure(Exception):
    pass


def _describe_status(status):
    if status < 0:
        try:
            return "killed by %s" % signal.Signals(-status).name
        except ValueError:
            return "killed by signal %d" % -status
    return "exit status %d" % status


class Watch:
    def __init__(self, argv, env, log_path):
        self.log = open(log_path, "wb")
        self.start = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, bufsize=0)
        self.out = b""
        self.seen = 0  # wait() looks only past this point
        self.checked = 0  # the fatal patterns have been searched up to here (less a line)
        self.notes = []  # the NOTED lines seen, whole
        self.noted = 0  # NOTED lines have been collected up to here
        self.status = None

    def elapsed(self):
        return time.monotonic() - self.start

    def cpu_seconds(self):
        """The runner's CPU time so far, all its threads."""
        try:
            with open("/proc/%d/stat" % self.proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            return 0.0
        # After the name, state is field 3; utime and stime are fields 14 and 15.
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def _check(self):
        # A pattern may straddle two reads: search again from the last line start before the
        # previous end.
        begin = self.out.rfind(b"\n", 0, self.checked) + 1
        for pattern in FATAL:
            m = pattern.search(self.out, begin)
            if m and (m.end() < len(self.out) or self.proc.poll() is not None):
                # Let the rest of a fatal line (and what follows, a call trace) reach the log.
                self._drain(2.0)
                line = pattern.search(self.out, begin).group(0).decode("utf-8", "replace")
                raise Failure("at %.0f s: %s" % (self.elapsed(), line.strip()))
        # Only whole lines, each once.
        end = self.out.rfind(b"\n") + 1
        if end > begin:
            for pattern in NOTED:
                for m in pattern.finditer(self.out, begin, end):
                    if m.start() >= self.noted:
                        self.notes.append(m.group(0).decode("utf-8", "replace").strip())
            self.noted = end
        self.checked = len(self.out)

    def _drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and self._read(0.2):
            pass

    def _read(self, timeout):
        """Reads what is there within `timeout`; False once the runner closed its output."""
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            return True
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return False
        self.out += chunk
        self.log.write(chunk)
        self.log.flush()
        return True

    def _ended(self):
        self.status = self.proc.wait()
        self._check()
        raise Failure("at %.0f s: the runner ended (%s)" % (self.elapsed(),
                                                            _describe_status(self.status)))

    def wait_any(self, texts, limit):
        """Waits for the first of `texts` (bytes or str) past the last match; returns its index.
        Raises Failure on a fatal sign, the runner's end, or the wait running out."""
        wants = [t.encode() if isinstance(t, str) else t for t in texts]
        start = time.monotonic()
        cpu_start = self.cpu_seconds()
        while True:
            self._check()
            hits = [(self.out.find(w, self.seen), i) for i, w in enumerate(wants)]
            hits = [(at, i) for at, i in hits if at >= 0]
            if hits:
                at, i = min(hits)
                self.seen = at + len(wants[i])
                return i
            waited = time.monotonic() - start
            if (waited >= limit and self.cpu_seconds() - cpu_start >= limit) or waited >= 4 * limit:
                raise Failure("at %.0f s: none of %r came within %.0f s (runner CPU %.0f s)" %
                              (self.elapsed(), texts, waited, self.cpu_seconds() - cpu_start))
            if not self._read(1.0):
                self._ended()

    def wait(self, text, limit):
        self.wait_any([text], limit)

    def type(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def finish(self, limit):
        """Waits for the runner to end by itself and returns its exit status (fatal signs in
        its last output still raise)."""
        start = time.monotonic()
        while self._read(1.0):
            self._check()
            if time.monotonic() - start > limit:
                raise Failure("at %.0f s: the runner did not end" % self.elapsed())
        self.status = self.proc.wait()
        self._check()
        return self.status

    def summary_of_notes(self):
        """"", or what the NOTED lines were, for a result line."""
        if not self.notes:
            return ""
        return "; the guest reported %d lockup or stall warning(s), the first: %s" % (
            len(self.notes), self.notes[0])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.log.close()
