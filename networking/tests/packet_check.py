#!/usr/bin/env python3
"""Re-parses Ethernet frames with scapy and reports header fields and checksum validity.

packet_check.py FILE...          one JSON line per frame
packet_check.py --defrag FILE... reassembles the frames and reports the whole datagram
"""
import json
import sys

from scapy.all import ARP, ICMP, IP, TCP, UDP, Ether, defragment


def checksum_ok(pkt, layer):
    rebuilt = pkt.copy()
    del rebuilt[layer].chksum
    rebuilt = rebuilt.__class__(bytes(rebuilt))
    return rebuilt[layer].chksum == pkt[layer].chksum


def report(frame):
    out = {"length": len(bytes(frame))}
    if ARP in frame:
        a = frame[ARP]
        out.update(arp_op=a.op, hwsrc=a.hwsrc, psrc=a.psrc, hwdst=a.hwdst, pdst=a.pdst, dst=frame.dst, src=frame.src)
        return out
    ip = frame[IP]
    out.update(ip_ok=checksum_ok(frame, IP), src=ip.src, dst=ip.dst, ttl=ip.ttl, id=ip.id,
               flags=int(ip.flags), frag=ip.frag, ip_len=ip.len, proto=ip.proto)
    if ip.flags.MF or ip.frag:
        return out
    if TCP in frame:
        t = frame[TCP]
        out.update(l4_ok=checksum_ok(frame, TCP), sport=t.sport, dport=t.dport, seq=t.seq, ack=t.ack,
                   tcp_flags=int(t.flags), window=t.window, options=[list(o) for o in t.options],
                   payload=bytes(t.payload).hex())
    elif UDP in frame:
        u = frame[UDP]
        out.update(l4_ok=checksum_ok(frame, UDP), sport=u.sport, dport=u.dport, udp_len=u.len,
                   payload_len=len(bytes(u.payload)))
    elif ICMP in frame:
        c = frame[ICMP]
        out.update(l4_ok=checksum_ok(frame, ICMP), type=c.type, code=c.code, icmp_id=c.id, icmp_seq=c.seq,
                   payload=bytes(c.payload).hex())
    return out


args = sys.argv[1:]
if args and args[0] == "--defrag":
    frames = [Ether(open(p, "rb").read()) for p in args[1:]]
    whole = defragment([f[IP] for f in frames])
    assert len(whole) == 1, len(whole)
    pkt = IP(bytes(whole[0]))
    print(json.dumps({"l4_ok": checksum_ok(pkt, UDP), "udp_len": pkt[UDP].len,
                      "payload_len": len(bytes(pkt[UDP].payload))}), flush=True)
else:
    for p in args:
        print(json.dumps(report(Ether(open(p, "rb").read())), default=str), flush=True)
