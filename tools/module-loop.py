#!/usr/bin/env python3
"""Loads and unloads every module of Debian's arm64 kernel package, round after round, in a
guest on `pivla linux`. The guest (an initramfs with the package's modules, built from the
folder tools/fetch-linux-modules.sh fills) inserts each module in dependency order, then removes
every module it inserted in the reverse order, and prints a line per round:
  kelto-loop-round N loaded L removed R left M tainted T
and "kelto-loop-error" with the kernel's lines when the round's kernel log holds an oops, a BUG
or a warning. The run fails on such a round, on a runner error line ("HATA: ..."), a kernel
oops or panic on the console, the runner ending, or a round that does not finish.
Prints one result line: "module loop: passed, vCPUs N, R rounds in S s (median round S s)" or
"module loop: FAILED, vCPUs N: <reason>".
  module-loop.py <pivla> --cpus N --log FILE (--rounds N | --minutes M) [--work DIR]"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guest_watch import Failure, Watch  # noqa: E402

TOOLS = os.path.dirname(os.path.abspath(__file__))

# The guest's /init. kelto.rounds= on the kernel's command line sets the rounds (0: no end).
# The kernel log is emptied after boot and read back after each round; log_buf_len keeps a
# whole round's messages. A module that refuses to load (no hardware, a missing parameter) is
# no fault; one that loaded is removed again, and one that cannot be (no exit, still in use)
# stays, so later rounds insert fewer.
INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
rounds=$(sed -n 's/.*kelto\.rounds=\([0-9]*\).*/\1/p' /proc/cmdline)
[ -n "$rounds" ] || rounds=1
dmesg -c >/dev/null
echo "kelto-loop-start modules $(wc -l < /lib/modules/order) rounds $rounds"
i=0
while [ "$rounds" = 0 ] || [ $i -lt "$rounds" ]; do
  i=$((i+1))
  loaded=
  n=0
  for m in $(cat /lib/modules/order); do
    if insmod /lib/modules/$m 2>/dev/null; then
      n=$((n+1))
      loaded="${m%.ko} $loaded"
    fi
  done
  r=0
  for m in $loaded; do
    rmmod "$m" 2>/dev/null && r=$((r+1))
  done
  dmesg -c >/tmp/round.log
  if grep -E 'Internal error|Unable to handle|BUG:|kernel BUG|WARNING:|Call trace:' /tmp/round.log >/tmp/bad; then
    echo "kelto-loop-error round $i:"
    head -n 40 /tmp/round.log | grep -n -E 'Internal error|Unable to handle|BUG|WARNING|Call trace|pc :|lr :' | head -n 20
    grep -E 'Internal error|Unable to handle|BUG:|kernel BUG|WARNING:|Call trace:' -A 12 /tmp/round.log | head -n 60
  fi
  echo "kelto-loop-round $i loaded $n removed $r left $(wc -l < /proc/modules) tainted $(cat /proc/sys/kernel/tainted)"
done
echo kelto-loop-done
poweroff -f
"""

ROUND = re.compile(rb"kelto-loop-round (\d+) loaded (\d+) removed (\d+) left (\d+) tainted (\d+)")


def build_guest(work):
    guest = subprocess.run([os.path.join(TOOLS, "fetch-linux-modules.sh")], check=True,
                           stdout=subprocess.PIPE).stdout.decode().strip().splitlines()[-1]
    initrd = os.path.join(work, "module-loop.initrd.gz")
    init = os.path.join(work, "module-loop.init")
    with open(init, "w") as f:
        f.write(INIT)
    subprocess.run([os.path.join(TOOLS, "make-linux-initramfs.sh"), guest, init, initrd],
                   check=True)
    return guest, initrd


def run(args, guest, initrd):
    env = dict(os.environ, HV_MEM=str(args.mem), HV_CPUS=str(args.cpus))
    for key in ("HV_WINDOW", "HV_DISK", "HV_ISO", "HV_VMNET", "HV_NET_FD", "HV_NET"):
        env.pop(key, None)
    rounds = args.rounds if args.minutes is None else 0
    cmdline = "console=ttyAMA0 loglevel=2 log_buf_len=16M panic=-1 kelto.rounds=%d" % rounds
    watch = Watch([args.pivla, "linux", os.path.join(guest, "Image"), initrd, cmdline], env,
                  args.log)
    ends = []
    try:
        watch.wait("kelto-loop-start", args.limit)
        ends.append(watch.elapsed())
        while True:
            if watch.wait_any(["kelto-loop-round ", "kelto-loop-error"], args.limit) == 1:
                watch.wait("kelto-loop-round ", args.limit)
                raise Failure("at %.0f s: the guest's kernel log reported a fault (see the log)" %
                              watch.elapsed())
            watch.wait("\n", args.limit)
            ends.append(watch.elapsed())
            line = ROUND.findall(watch.out)[-1]
            number, loaded = int(line[0]), int(line[1])
            if loaded == 0:
                raise Failure("round %d loaded no module" % number)
            if args.minutes is None:
                if number == args.rounds:
                    watch.wait("kelto-loop-done", args.limit)
                    status = watch.finish(args.limit)
                    if status != 0:
                        raise Failure("the runner ended with status %d after the last round" %
                                      status)
                    break
            elif watch.elapsed() >= args.minutes * 60:
                break
    finally:
        watch.kill()
    return ends


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pivla")
    parser.add_argument("--cpus", type=int, default=1)
    parser.add_argument("--mem", type=int, default=2048)
    parser.add_argument("--log", required=True)
    parser.add_argument("--work", default=None)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--rounds", type=int)
    group.add_argument("--minutes", type=float)
    # Per round (and for the boot), in the runner's progress (see guest_watch).
    parser.add_argument("--limit", type=float, default=1800)
    args = parser.parse_args()
    work = args.work or os.path.dirname(os.path.abspath(args.log))
    os.makedirs(work, exist_ok=True)
    guest, initrd = build_guest(work)
    try:
        ends = run(args, guest, initrd)
    except Failure as e:
        print("module loop: FAILED, vCPUs %d: %s (log %s)" % (args.cpus, e, args.log), flush=True)
        return 1
    lengths = sorted(b - a for a, b in zip(ends, ends[1:]))
    print("module loop: passed, vCPUs %d, %d rounds in %.0f s (median round %.0f s)" %
          (args.cpus, len(lengths), ends[-1], lengths[len(lengths) // 2]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
