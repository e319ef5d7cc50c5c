#!/usr/bin/env python3
"""Firmware boot time on our monitor against qemu-system-aarch64 with TCG, interleaved: from the
first console byte to the first boot-manager line ("BdsDxe:") and to the shell's prompt, with the
same firmware, a fresh copy of the same variable store, the CPU model our vCPUs present
(Cortex-A72), 2 vCPUs, 1 GiB, an NVMe disk, a USB
controller with a keyboard and a tablet (which a headless run of ours gets for the control pipe's
keys) and no network on both sides. Prints each round and the median ratio (ours / qemu) with its range.
Usage: uefi_boot_bench.py <pivla> [rounds]"""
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
        first = c.first_byte
        bds = c.wait("BdsDxe:", 300)
        shell = c.wait("Shell>", 300)
        c.type("reset -s\r")
        c.finish(60)
        return bds - first, shell - first
    finally:
        c.kill()


def main():
    pivla = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    work = tempfile.mkdtemp(prefix="uefi-bench-")
    ratios_bds, ratios_shell = [], []
    try:
        disk = os.path.join(work, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(1 << 30)
        for r in range(rounds):
            ours_vars = os.path.join(work, "ours.fd")
            qemu_vars = os.path.join(work, "qemu.fd")
            shutil.copyfile(VARS, ours_vars)
            shutil.copyfile(VARS, qemu_vars)
            env = dict(os.environ, HV_NET="none", HV_MEM="1024", HV_CPUS="2", HV_DISK=disk, HV_VARS=ours_vars)
            env.pop("HV_WINDOW", None)
            ours = measure([pivla, "uefi", CODE, ours_vars], env)
            qemu = measure(["qemu-system-aarch64", "-M", "virt,gic-version=3", "-cpu", "cortex-a72",
                            "-accel", "tcg", "-smp", "2", "-m", "1024", "-nodefaults", "-display", "none",
                            "-monitor", "none", "-serial", "stdio",
                            "-drive", "if=pflash,format=raw,readonly=on,file=" + CODE,
                            "-drive", "if=pflash,format=raw,file=" + qemu_vars,
                            "-drive", "if=none,id=d0,format=raw,file=" + disk,
                            "-device", "nvme,drive=d0,serial=bench",
                            "-device", "qemu-xhci", "-device", "usb-kbd", "-device", "usb-tablet"],
                           dict(os.environ))
            ratios_bds.append(ours[0] / qemu[0])
            ratios_shell.append(ours[1] / qemu[1])
            print("round %d: ours %.1f s / %.1f s, qemu %.1f s / %.1f s (boot manager / shell)"
                  % (r + 1, ours[0], ours[1], qemu[0], qemu[1]), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for name, ratios in (("boot-manager line", ratios_bds), ("shell prompt", ratios_shell)):
        print("%s: median ratio %.2fx (range %.2fx .. %.2fx)"
              % (name, statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
