#!/usr/bin/env python3
"""Makes a UTM-style VM package for the variable import tests: an XML config.plist written by
plistlib and Data/efi_vars.fd copied from a firmware store. Prints the number of live variables
of the store, counted here on its own as a check on the importer."""
import argparse
import os
import plistlib
import shutil
import struct


def live_count(path):
    with open(path, "rb") as f:
        d = f.read(0xC0000)
    if len(d) < 256 or d[40:44] != b"_FVH":
        return 0
    header_length = struct.unpack_from("<H", d, 48)[0]
    store_end = header_length + struct.unpack_from("<I", d, header_length + 16)[0]
    off, records = header_length + 28, []
    while off + 60 <= store_end:
        start_id, state = struct.unpack_from("<HB", d, off)
        if start_id != 0x55AA:
            break
        name_size, data_size = struct.unpack_from("<II", d, off + 36)
        key = (d[off + 60:off + 60 + name_size], d[off + 44:off + 60])
        records.append((state, key))
        off = (off + 60 + name_size + data_size + 3) & ~3
    added = {key for state, key in records if state == 0x3F}
    return sum(1 for state, key in records
               if state == 0x3F or (state == 0x3E and key not in added))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("package")
    ap.add_argument("--store", required=True)
    ap.add_argument("--backend", default="QEMU")
    ap.add_argument("--arch", default="aarch64")
    ap.add_argument("--uefi-boot", default="true")
    ap.add_argument("--disk", default="Data/disk-0.qcow2")
    a = ap.parse_args()

    config = {
        "Backend": a.backend,
        "ConfigurationVersion": 4,
        "Information": {"Name": "Sınama & <deneme>", "Icon": "linux", "UUID": "6F1E3A52-0000-4000-8000-000000000001"},
        "System": {"Architecture": a.arch, "CPU": "default", "MemorySize": 4096, "CPUCount": 0},
        "QEMU": {"UEFIBoot": a.uefi_boot == "true", "RNGDevice": True, "AdditionalArguments": []},
        "Drive": [{"ImageName": os.path.basename(a.disk), "Interface": "VirtIO", "ReadOnly": False}],
        "Display": [{"Hardware": "virtio-ramfb-gl", "UpscalingFilter": "Linear", "Scale": 1.0}],
        "Sharing": {"DirectoryShareMode": "VirtFS", "Notes": b"\x00\x01binary"},
    }
    os.makedirs(os.path.join(a.package, "Data"), exist_ok=True)
    with open(os.path.join(a.package, "config.plist"), "wb") as f:
        plistlib.dump(config, f, fmt=plistlib.FMT_XML)
    shutil.copyfile(a.store, os.path.join(a.package, "Data", "efi_vars.fd"))
    disk = os.path.join(a.package, a.disk)
    os.makedirs(os.path.dirname(disk), exist_ok=True)
    open(disk, "wb").close()
    print(live_count(a.store))


if __name__ == "__main__":
    main()
