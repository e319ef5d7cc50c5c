#!/usr/bin/env python3
"""Packs a sparse disk image into the compact fuzz-input form (see DiskFuzzInput.h).

Usage: disk-fuzz-pack.py IMAGE OUTPUT
Only non-zero runs are kept (at 16-byte granularity, gaps under 64 bytes merged).
"""
import struct
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    out = bytearray(struct.pack("<Q", len(data)))
    grain = 16
    runs = []
    zero = bytes(grain)
    for start in range(0, len(data), grain):
        if data[start:start + grain] != zero[:len(data[start:start + grain])]:
            end = min(start + grain, len(data))
            if runs and start - runs[-1][1] < 64:
                runs[-1][1] = end
            else:
                runs.append([start, end])
    for start, end in runs:
        out += struct.pack("<QI", start, end - start) + data[start:end]
    open(sys.argv[2], "wb").write(out)


if __name__ == "__main__":
    main()
