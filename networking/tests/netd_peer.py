#!/usr/bin/env python3
"""An independent peer of the helper protocol, written against the wire format only.

client PATH REQUEST ACTION   connect as a runner; ACTION: frame (exchange one frame, then close),
                             close-guest (close the frame descriptor and wait for the daemon to
                             shut the connection), none (read the reply only)
drip PATH SECONDS             connect without a request and send one byte every 0.2 s; report the
                             reply and how long the connection stayed open
daemon PATH MODE             serve one runner; MODE: ok, ok-nofd, fail-x, fail-none
Each step is reported as one JSON line on standard output.
"""
import json
import os
import select
import socket
import sys
import time


def say(**kw):
    print(json.dumps(kw), flush=True)


def read_line(sock, limit):
    data, fds = b"", []
    while b"\n" not in data:
        msg, got, _flags, _addr = socket.recv_fds(sock, 512, 4)
        fds.extend(got)
        if not msg:
            break
        data += msg
        if len(data) > limit:
            break
    return data.split(b"\n")[0], fds


def client(path, request, action):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect(path)
    sock.sendall(request.encode() + b"\n")
    line, fds = read_line(sock, 8192)
    say(step="reply", line=line.decode(), fds=len(fds))
    if not fds or action == "none":
        return
    sock.send(bytes([6]))
    guest = socket.socket(fileno=fds[0])
    say(step="fd", type=int(guest.type))
    if action == "frame":
        guest.settimeout(10)
        guest.send(b"frame-from-runner")
        say(step="frame", data=guest.recv(2048).decode())
        sock.close()
    elif action == "close-guest":
        guest.close()
        say(step="control", eof=sock.recv(16) == b"")


def drip(path, seconds):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    start = time.monotonic()
    data, closed = b"", None
    while time.monotonic() - start < seconds:
        readable, _, _ = select.select([sock], [], [], 0.2)
        try:
            got = sock.recv(512) if readable else None
        except ConnectionResetError:  # closed with our last bytes unread: a close all the same
            closed = time.monotonic() - start
            break
        if got:
            data += got
            continue
        try:
            sock.send(b"x")
        except OSError:  # the server closed its end
            closed = time.monotonic() - start
            break
        if got == b"":
            time.sleep(0.2)  # our side has seen end of file; keep sending until the close
    say(step="dripped", line=data.split(b"\n")[0].decode(), closed=closed)


def daemon(path, mode):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(1)
    say(step="ready")
    conn, _ = srv.accept()
    conn.settimeout(10)
    line, _fds = read_line(conn, 4096)
    say(step="request", line=line.decode())
    ok = {"ok": True, "mode": "shared", "start": "192.168.64.1", "subnet": "255.255.255.0",
          "mtu": 1500, "mac": "aa:bb:cc:dd:ee:ff", "ntp": "192.168.64.1"}
    if mode == "ok":
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        socket.send_fds(conn, [json.dumps(ok, separators=(",", ":")).encode() + b"\n"], [theirs.fileno()])
        theirs.close()
        ack = conn.recv(16)
        say(step="ack", bytes=list(ack))
        mine.send(b"frame-from-daemon")
        rest = conn.recv(16)
        say(step="closed", eof=rest == b"")
    elif mode == "ok-nofd":
        conn.sendall(json.dumps(ok).encode() + b"\n")
        say(step="closed", eof=conn.recv(16) == b"")
    elif mode == "fail-x":
        conn.sendall(b'{"error":"x","ok":false}\n')
    elif mode == "fail-none":
        conn.sendall(b'{"ok":false}\n')


if __name__ == "__main__":
    if sys.argv[1] == "client":
        client(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "drip":
        drip(sys.argv[2], float(sys.argv[3]))
    else:
        daemon(sys.argv[2], sys.argv[3])
