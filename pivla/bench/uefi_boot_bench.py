#!/usr/bin/env python3
"""Firmware boot time on our monitor against qemu-system-aarch64 with TCG, interleaved with the
order flipping every round: from the process start to the first console byte, to the first
boot-manager line ("BdsDxe:") and to the shell's prompt, with the same firmware, a fresh copy of
the same variable store, the CPU model our vCPUs present (Cortex-A72), 1 vCPU (unless given),
1 GiB, an NVMe disk, a USB controller with a keyboard and a tablet (which a headless run of ours
gets for the control pipe's keys) and no network on both sides. Timing from the process start
counts what a person waits for: reading the firmware images and building the machine too.
Prints each round, then per figure the median times and the median ratio (ours / qemu) with its
range.
Usage: uefi_boot_bench.py <pivla> [rounds] [vCPUs]"""
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools"))
from uefi_console import Console  # noqa: E402

CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"


def measure(argv, env):
    c = Console(argv, env=env, echo=False, stderr=open(os.devnull, "wb"))
    try:
        c.wait("UEFI firmware", 120)
        start = c.start
        bds = c.wait("BdsDxe:", 300)
        shell = c.wait("Shell>", 300)
        c.type("reset -s\r")
        c.finish(60)
        return c.first_byte - start, bds - start, shell - start
    finally:
        c.kill()


def main():
    pivla = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    cpus = sys.argv[3] if len(sys.argv) > 3 else "1"
    work = tempfile.mkdtemp(prefix="uefi-bench-")
    names = ("first console byte", "boot-manager line", "shell prompt")
    times = {"ours": [[], [], []], "qemu": [[], [], []]}
    try:
        disk = os.path.join(work, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(1 << 30)
        for r in range(rounds):
            ours_vars = os.path.join(work, "ours.fd")
            qemu_vars = os.path.join(work, "qemu.fd")
            shutil.copyfile(VARS, ours_vars)
            shutil.copyfile(VARS, qemu_vars)
            env = dict(os.environ, HV_NET="none", HV_MEM="1024", HV_CPUS=cpus, HV_DISK=disk, HV_VARS=ours_vars)
            env.pop("HV_WINDOW", None)
            sides = {
                "ours": lambda: measure([pivla, "uefi", CODE, ours_vars], env),
                "qemu": lambda: measure(["qemu-system-aarch64", "-M", "virt,gic-version=3", "-cpu", "cortex-a72",
                            "-accel", "tcg,thread=multi", "-smp", cpus, "-m", "1024", "-nodefaults", "-display", "none",
                            "-monitor", "none", "-serial", "stdio",
                            "-drive", "if=pflash,format=raw,readonly=on,file=" + CODE,
                            "-drive", "if=pflash,format=raw,file=" + qemu_vars,
                            "-drive", "if=none,id=d0,format=raw,file=" + disk,
                            "-device", "nvme,drive=d0,serial=bench",
                            "-device", "qemu-xhci", "-device", "usb-kbd", "-device", "usb-tablet"],
                           dict(os.environ)),
            }
            order = ("ours", "qemu") if r % 2 == 0 else ("qemu", "ours")
            got = {side: sides[side]() for side in order}
            for side in order:
                for i, t in enumerate(got[side]):
                    times[side][i].append(t)
            print("round %d (%s first): ours %s s, qemu %s s (first byte / boot manager / shell)"
                  % (r + 1, order[0], " / ".join("%.2f" % t for t in got["ours"]),
                     " / ".join("%.2f" % t for t in got["qemu"])), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for i, name in enumerate(names):
        ratios = [a / b for a, b in zip(times["ours"][i], times["qemu"][i])]
        print("%s from the process start, %s vCPU(s): ours %.2f s, qemu %.2f s (medians); "
              "ours / qemu median %.2fx (range %.2fx .. %.2fx)"
              % (name, cpus, statistics.median(times["ours"][i]), statistics.median(times["qemu"][i]),
                 statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
