#!/usr/bin/env python3
"""Times one step of Debian 12's arm64 network installer (text flavour, from the package
debian-installer-12-netboot-arm64) on `pivla linux` and on qemu-system-aarch64, configured alike:
the same kernel, initrd and command line, 1 GiB, Cortex-A72, GICv3, multi-threaded TCG on
qemu's side, and user-mode NAT on both (a virtio network card). The step runs from the keymap
question ("Configure the keyboard", answered with Enter) to the host name question
("Hostname:"): the installer loads its network modules, finds the card, asks DHCP for an
address and looks its own name up, so it takes in module loading, the card and the NAT's DHCP
and DNS relay. The sides run in turn, the order flipping every round; prints each round's
seconds, the medians, the median ratio ours / qemu with its range (below 1: ours faster), and
the load average before and after. Not a test: nothing in ctest runs it.
  installer_step_bench.py <pivla> [rounds] [--cpus N] [--logs FOLDER]"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from guest_watch import Failure, Watch  # noqa: E402

IMAGES = "/usr/lib/debian-installer/images/12/arm64/text/debian-installer/arm64"
CMDLINE = "console=ttyAMA0 quiet"
BEFORE = ["Select a language", "Select your location"]
KEYMAP = "Configure the keyboard"
HOSTNAME = "Hostname:"
# What the installer shows on the way, in order, for where the step's time goes.
PHASES = ["Detecting network hardware", "Waiting for link", "Attempting IPv",
          "Configuring the network with DHCP", "Network autoconfiguration has succeeded"]
# Per screen, in the runner's progress (see guest_watch).
LIMIT = 600


def ours_argv(pivla, cpus, mem):
    env = dict(os.environ, HV_NET="user", HV_MEM=str(mem), HV_CPUS=str(cpus))
    for key in ("HV_WINDOW", "HV_DISK", "HV_ISO", "HV_VMNET", "HV_NET_FD"):
        env.pop(key, None)
    return [pivla, "linux", IMAGES + "/linux", IMAGES + "/initrd.gz", CMDLINE], env


def qemu_argv(cpus, mem):
    return ["qemu-system-aarch64", "-M", "virt,gic-version=3", "-cpu", "cortex-a72",
            "-accel", "tcg,thread=multi", "-smp", str(cpus), "-m", str(mem),
            "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot",
            "-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0,romfile=",
            "-kernel", IMAGES + "/linux", "-initrd", IMAGES + "/initrd.gz",
            "-append", CMDLINE], dict(os.environ)


def one_run(argv, env, log):
    """(seconds to the keymap question, seconds from it to the host name question, and from it
    to each phase shown on the way as (text, seconds))."""
    watch = Watch(argv, env, log)
    try:
        for screen in BEFORE:
            watch.wait(screen, LIMIT)
            watch.type("\r")
        watch.wait(KEYMAP, LIMIT)
        keymap = watch.elapsed()
        watch.type("\r")
        phases = []
        remaining = list(PHASES)
        while True:
            texts = remaining + [HOSTNAME]
            i = watch.wait_any(texts, LIMIT)
            if texts[i] == HOSTNAME:
                return keymap, watch.elapsed() - keymap, phases
            phases.append((texts[i], watch.elapsed() - keymap))
            remaining = remaining[i + 1:]
    finally:
        watch.kill()


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def spread(values):
    return "%.1f (%.1f .. %.1f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pivla")
    parser.add_argument("rounds", type=int, nargs="?", default=3)
    parser.add_argument("--cpus", type=int, default=1)
    parser.add_argument("--mem", type=int, default=1024)
    parser.add_argument("--logs", default=None)
    args = parser.parse_args()
    logs = args.logs or tempfile.mkdtemp(prefix="installer-step-")
    os.makedirs(logs, exist_ok=True)
    print("load average before: %.1f (logs in %s)" % (load(), logs), flush=True)
    sides = {"ours": ours_argv(args.pivla, args.cpus, args.mem), "qemu": qemu_argv(args.cpus, args.mem)}
    steps = {"ours": [], "qemu": []}
    reach = {"ours": [], "qemu": []}
    ratios = []
    failed = 0
    for i in range(args.rounds):
        order = ["ours", "qemu"] if i % 2 == 0 else ["qemu", "ours"]
        got = {}
        for side in order:
            argv, env = sides[side]
            try:
                got[side] = one_run(argv, env, os.path.join(logs, "%s-%d.log" % (side, i + 1)))
                print("round %d, %s: keymap question at %.1f s, host name question %.1f s later "
                      "(%s)" % (i + 1, side, got[side][0], got[side][1],
                                ", ".join("%s %.1f s" % p for p in got[side][2])), flush=True)
            except Failure as e:
                print("round %d, %s: FAILED: %s" % (i + 1, side, e), flush=True)
        if len(got) < 2:
            failed += 1
            continue
        for side in order:
            reach[side].append(got[side][0])
            steps[side].append(got[side][1])
        ratios.append(got["ours"][1] / got["qemu"][1])
        print("round %d (%s first): keymap to host name ours %.1f s, qemu %.1f s, %.2fx; "
              "to the keymap ours %.1f s, qemu %.1f s; load %.1f" %
              (i + 1, order[0], got["ours"][1], got["qemu"][1], ratios[-1], got["ours"][0],
               got["qemu"][0], load()), flush=True)
    if ratios:
        print("%d vCPU, %d of %d rounds: keymap to host name ours %s s, qemu %s s, ratio median "
              "%.2fx (range %.2f .. %.2f)" %
              (args.cpus, len(ratios), args.rounds, spread(steps["ours"]), spread(steps["qemu"]),
               statistics.median(ratios), min(ratios), max(ratios)))
        print("  to the keymap question: ours %s s, qemu %s s" %
              (spread(reach["ours"]), spread(reach["qemu"])))
    print("load average after: %.1f" % load())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
