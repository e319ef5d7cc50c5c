#!/usr/bin/env python3
"""The README's main job: boots the published arm64 UEFI firmware on our monitor with the
user-mode NAT, shows the console until the UEFI shell's prompt, types `pci` and `reset -s`,
and prints the time from start to the prompt. Usage: uefi_run.py <pivla> <work folder>"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uefi_console import Console  # noqa: E402

CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"


def main():
    pivla, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    vars_path = os.path.join(work, "vars.fd")
    disk = os.path.join(work, "disk.img")
    # A fresh copy of the published store each run; the sparse disk is made once.
    shutil.copyfile(VARS, vars_path)
    if not os.path.exists(disk):
        if os.spawnv(os.P_WAIT, pivla, [pivla, "mkdisk", disk, "8"]) != 0:
            sys.exit("mkdisk failed")
    env = dict(os.environ, HV_NET="user", HV_VARS=vars_path, HV_DISK=disk, HV_MEM="2048")
    env.pop("HV_WINDOW", None)
    console = Console([pivla, "uefi", CODE, vars_path], env=env)
    try:
        at = console.wait_cancelling_netboot("Shell>", 600)
        prompt = at - console.start
        console.type("pci\r")
        console.wait("Shell>", 60)
        console.type("reset -s\r")
        status = console.finish(60)
    finally:
        console.kill()
    print("\n\nUEFI shell prompt after %.1f s; runner exit status %d" % (prompt, status))
    sys.exit(status)


if __name__ == "__main__":
    main()
