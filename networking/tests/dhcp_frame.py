#!/usr/bin/env python3
"""Re-parses Ethernet frames holding DHCP messages with scapy and reports what it finds.

Usage: dhcp_frame.py FILE...   one JSON line per frame file.
"""
import json
import sys

from scapy.all import BOOTP, DHCP, IP, UDP, Ether


def report(path):
    raw = open(path, "rb").read()
    frame = Ether(raw)
    ip, udp = frame[IP], frame[UDP]
    rebuilt = Ether(raw)
    del rebuilt[IP].chksum
    del rebuilt[UDP].chksum
    rebuilt = Ether(bytes(rebuilt))
    options = []
    for opt in frame[DHCP].options:
        options.append(list(opt) if isinstance(opt, tuple) else [opt])
    return {
        "length": len(raw),
        "ip_len": ip.len,
        "udp_len": udp.len,
        "ip_checksum_ok": rebuilt[IP].chksum == ip.chksum,
        "udp_checksum_ok": rebuilt[UDP].chksum == udp.chksum,
        "yiaddr": frame[BOOTP].yiaddr,
        "options": options,
    }


for p in sys.argv[1:]:
    print(json.dumps(report(p), default=str), flush=True)
