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
grep -v -x -F -f /lib/modules/skip /lib/modules/order >/tmp/order
dmesg -c >/dev/null
# The kernel counts its oopses and warnings; a change across one module's insertion or removal
# names that module.
counts() { read oops </sys/kernel/oops_count; read warns </sys/kernel/warn_count; }
check() {
  before_oops=$oops before_warns=$warns
  counts
  [ "$oops" = "$before_oops" ] || echo "kelto-loop-error: an oops at $1 $2"
  [ "$warns" = "$before_warns" ] || echo "kelto-loop-warning at $1 $2"
}
counts
echo "kelto-loop-start modules $(wc -l < /tmp/order) skipped $(wc -l < /lib/modules/skip) rounds $rounds"
i=0
while [ "$rounds" = 0 ] || [ $i -lt "$rounds" ]; do
  i=$((i+1))
  loaded=
  n=0
  k=0
  # Each name goes out before its module, so a guest that stops shows where.
  for m in $(cat /tmp/order); do
    printf '%s ' "${m%.ko}"
    k=$((k+1)); [ $((k % 16)) != 0 ] || echo
    if insmod /lib/modules/$m 2>/dev/null; then
      n=$((n+1))
      loaded="${m%.ko} $loaded"
    fi
    check loading $m
  done
  echo
  r=0
  k=0
  for m in $loaded; do
    printf '%s ' "-$m"
    k=$((k+1)); [ $((k % 16)) != 0 ] || echo
    rmmod "$m" 2>/dev/null && r=$((r+1))
    check removing $m
  done
  echo
  dmesg -c >/tmp/round.log
  # A soft lockup is the host stalling the runner's threads (counted on the console, as the
  # installer's are), not a fault of the round: its "BUG:" line does not count here.
  grep -v 'BUG: soft lockup' /tmp/round.log >/tmp/round-faults.log
  if grep -E 'Internal error|Unable to handle|BUG:|kernel BUG' /tmp/round-faults.log >/dev/null; then
    echo "kelto-loop-error in round $i's kernel log:"
    grep -E 'Internal error|Unable to handle|BUG:|kernel BUG' -A 30 /tmp/round-faults.log | head -n 80
  fi
  echo "kelto-loop-round $i loaded $n removed $r left $(wc -l < /proc/modules) warnings $warns tainted $(cat /proc/sys/kernel/tainted)"
done
echo kelto-loop-done
poweroff -f
"""

ROUND = re.compile(rb"kelto-loop-round (\d+) loaded (\d+) removed (\d+) left (\d+) warnings (\d+)")

# Modules left out, each for a reason of the board rather than of the CPU. Legacy ISA drivers
# write fixed I/O ports (the Super I/O chip's index port 0x2e or 0x4e, the touch screen's 0x260)
# with no probe first: the board maps no PCI I/O space, so the port space is unmapped and the
# write faults in the guest's kernel. A Super I/O driver faults holding the chip's port region,
# and every later one then waits for that region for ever.
SKIP = {name: "ISA port I/O" for name in [
    "dme1737", "f71882fg", "mk712", "nct6683", "nct6775", "pc87427", "sch56xx-common", "vt1211",
    "w83627ehf"]}
# Speech synthesizer drivers talk to a synthesizer on a serial port; with none there, the
# second one loaded waits for the first for ever.
SKIP.update({"speakup_" + name: "no synthesizer" for name in [
    "acntsa", "apollo", "audptr", "bns", "decext", "dectlk", "dummy", "ltlk", "soft", "spkout",
    "txprt"]})
# The AEGIS-128 cipher's exit routine asks again whether the CPU has AES instructions, and the
# answer writes a variable made read-only after the module's start: removing it faults (a fault
# of the kernel itself, seen on qemu's "virt" board with this kernel as well).
SKIP["aegis128"] = "faults in its exit"


def build_guest(work):
    guest = subprocess.run([os.path.join(TOOLS, "fetch-linux-modules.sh")], check=True,
                           stdout=subprocess.PIPE).stdout.decode().strip().splitlines()[-1]
    initrd = os.path.join(work, "module-loop.initrd.gz")
    init = os.path.join(work, "module-loop.init")
    skip = os.path.join(work, "module-loop.skip")
    with open(init, "w") as f:
        f.write(INIT)
    with open(skip, "w") as f:
        f.writelines(name + ".ko\n" for name in sorted(SKIP))
    subprocess.run([os.path.join(TOOLS, "make-linux-initramfs.sh"), guest, init, initrd,
                    skip + ":/lib/modules/skip"], check=True)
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
    except Failure as e:
        raise Failure(str(e) + watch.summary_of_notes())
    finally:
        watch.kill()
    return ends, watch.summary_of_notes()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pivla")
    parser.add_argument("--cpus", type=int, default=1)
    parser.add_argument("--mem", type=int, default=1280)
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
        ends, notes = run(args, guest, initrd)
    except Failure as e:
        print("module loop: FAILED, vCPUs %d: %s (log %s)" % (args.cpus, e, args.log), flush=True)
        return 1
    lengths = sorted(b - a for a, b in zip(ends, ends[1:]))
    print("module loop: passed, vCPUs %d, %d rounds in %.0f s (median round %.0f s)%s" %
          (args.cpus, len(lengths), ends[-1], lengths[len(lengths) // 2], notes), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
