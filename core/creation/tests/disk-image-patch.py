#!/usr/bin/env python3
"""Damages a disk image in place, the way the import tests need it.

Usage: disk-image-patch.py FILE OP...
  TYPE@ADDR=VALUE   write VALUE at ADDR; TYPE is u8, u16le, u32le, u64le, u32be, u64be,
                    hex (bytes in hexadecimal), ascii, or guid (text form, stored mixed-endian)
  crc@ADDR:LENGTH   store the CRC-32C of LENGTH bytes at ADDR (checksum field at ADDR+4 taken
                    as zero) into that field
  parallels-classic turn an extended Parallels image into the classic variant (BAT in sectors)
ADDR is a number or a symbol plus an optional "+N":
  meta:NAME / metaentry:NAME  a VHDX metadata item's data / table entry (FP, VDS, LSS, PSS, P83)
  region:NAME                 a VHDX region table entry (BAT, META) in the first table copy
  bat:N                       the N-th VHDX BAT entry
  metaregion                  the VHDX metadata region
  log                         the VHDX log (offset from the first header)
  qcow2data:N / vhdxdata:N / pardata:N   where guest block N's data lies in the file
  truncate@ADDR               cut the file at ADDR
"""
import struct
import sys
import uuid

GUIDS = {
    "FP": "CAA16737-FA36-4D43-B3B6-33F0AA44E76B",
    "VDS": "2FA54224-CD1B-4876-B211-5DBED83BF4B8",
    "LSS": "8141BF1D-A96F-4709-BA47-F233A8FAAB5F",
    "PSS": "CDA348C7-445D-4471-9CC9-E9885251C556",
    "P83": "BECA12AB-B2E6-4523-93EF-C309E000C746",
    "BAT": "2DC27766-F623-4200-9D64-115E9BFD4A08",
    "META": "8B7CA206-4790-4B9A-B8FE-575F050F886E",
}


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = CRC_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def vhdx_regions(data):
    table = 196608
    count = struct.unpack_from("<I", data, table + 8)[0]
    regions = {}
    for i in range(count):
        entry = table + 16 + 32 * i
        offset, length = struct.unpack_from("<QI", data, entry + 16)
        regions[bytes(data[entry:entry + 16])] = (entry, offset, length)
    return regions


def resolve(data, text):
    base, *plus = text.split("+")
    extra = sum(int(p, 0) for p in plus)
    kind, _, name = base.partition(":")
    if kind in ("meta", "metaentry"):
        meta = vhdx_regions(data)[guid_bytes(GUIDS["META"])][1]
        count = struct.unpack_from("<H", data, meta + 10)[0]
        for i in range(count):
            entry = meta + 32 + 32 * i
            if bytes(data[entry:entry + 16]) == guid_bytes(GUIDS[name]):
                if kind == "metaentry":
                    return entry + extra
                return meta + struct.unpack_from("<I", data, entry + 16)[0] + extra
        raise SystemExit("no metadata item " + name)
    if kind == "region":
        return vhdx_regions(data)[guid_bytes(GUIDS[name])][0] + extra
    if kind == "bat":
        return vhdx_regions(data)[guid_bytes(GUIDS["BAT"])][1] + 8 * int(name, 0) + extra
    if kind == "metaregion":
        return vhdx_regions(data)[guid_bytes(GUIDS["META"])][1] + extra
    if kind == "vhdxdata":
        bat = vhdx_regions(data)[guid_bytes(GUIDS["BAT"])][1]
        return (struct.unpack_from("<Q", data, bat + 8 * int(name, 0))[0] & ~0xFFFFF) + extra
    if kind == "pardata":
        extended = data[0:16] == b"WithouFreSpacExt"
        multiplier = struct.unpack_from("<I", data, 28)[0] if extended else 1
        return struct.unpack_from("<I", data, 64 + 4 * int(name, 0))[0] * multiplier * 512 + extra
    if kind == "qcow2data":
        bits = struct.unpack_from(">I", data, 20)[0]
        l1 = struct.unpack_from(">Q", data, 40)[0]
        index = int(name, 0)
        per_l2 = (1 << bits) // 8
        l2 = struct.unpack_from(">Q", data, l1 + 8 * (index // per_l2))[0] & 0x00FFFFFFFFFFFE00
        entry = struct.unpack_from(">Q", data, l2 + 8 * (index % per_l2))[0]
        if entry & (1 << 62):
            return (entry & ((1 << (62 - (bits - 8))) - 1)) + extra
        return (entry & 0x00FFFFFFFFFFFE00) + extra
    if kind == "log":
        return struct.unpack_from("<Q", data, 65536 + 72)[0] + extra
    return int(base, 0) + extra


FORMATS = {"u8": "<B", "u16le": "<H", "u32le": "<I", "u64le": "<Q", "u32be": ">I", "u64be": ">Q"}


def apply(data, op):
    if op == "parallels-classic":
        data[0:16] = b"WithoutFreeSpace"
        sectors_per_cluster, entries = struct.unpack_from("<II", data, 28)
        for i in range(entries):
            value = struct.unpack_from("<I", data, 64 + 4 * i)[0]
            struct.pack_into("<I", data, 64 + 4 * i, value * sectors_per_cluster)
        return
    kind, _, rest = op.partition("@")
    if kind == "truncate":
        del data[resolve(data, rest):]
        return
    if kind == "crc":
        where, _, length = rest.rpartition(":")
        start = resolve(data, where)
        block = bytearray(data[start:start + int(length, 0)])
        block[4:8] = b"\0\0\0\0"
        struct.pack_into("<I", data, start + 4, crc32c(block))
        return
    where, _, value = rest.partition("=")
    at = resolve(data, where)
    if kind in FORMATS:
        payload = struct.pack(FORMATS[kind], int(value, 0))
    elif kind == "hex":
        payload = bytes.fromhex(value)
    elif kind == "ascii":
        payload = value.encode()
    elif kind == "guid":
        payload = guid_bytes(value)
    else:
        raise SystemExit("unknown operation " + op)
    data[at:at + len(payload)] = payload


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    size = len(data)
    for op in sys.argv[2:]:
        apply(data, op)
    # Write back only the changed bytes so a sparse image stays sparse.
    with open(path, "r+b") as f:
        if len(data) < size:
            f.truncate(len(data))
            size = len(data)
        step = 65536
        for start in range(0, len(data), step):
            chunk = data[start:start + step]
            f.seek(start)
            if start + step > size or f.read(len(chunk)) != chunk:
                f.seek(start)
                f.write(chunk)


if __name__ == "__main__":
    main()
