#!/usr/bin/env python3
"""One bulk TCP transfer with its bytes checked end to end.

`send` connects, writes a pseudo-random pattern for a fixed time, closes its
side and waits for the receiver to close; `recv` accepts one connection and
reads it to EOF. Each writes a JSON summary: bytes, timestamps on the shared
monotonic clock, its own CPU time, and the SHA-256 of the stream it sent or
received, so that the two ends can be compared byte for byte at little CPU.
"""
import argparse
import hashlib
import json
import random
import resource
import socket
import sys
import time

# The pattern repeats with a period that no power-of-two buffer size divides.
PERIOD = 1048573
CHUNK = 65536
PATTERN = random.Random(20261214).randbytes(PERIOD)
PATTERN2 = memoryview(PATTERN + PATTERN[:CHUNK * 4])
TCP_NOTSENT_LOWAT = getattr(socket, "TCP_NOTSENT_LOWAT", 25)


def cpu_seconds():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def write_json(path, obj):
    with open(path, "w") as f:
        json.dump(obj, f)


def recv(args):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((args.bind, args.port))
    ls.listen(1)
    print("listening", flush=True)
    ls.settimeout(args.max_seconds)
    conn, _ = ls.accept()
    cpu0 = cpu_seconds()
    t_accept = time.monotonic()
    deadline = t_accept + args.max_seconds
    # With sampling, the byte count is recorded on the monotonic clock every
    # sample_s seconds (the progress of a flow over time).
    sample_s = getattr(args, "sample_s", 0) or 0
    conn.settimeout(sample_s or 5)
    buf = bytearray(CHUNK * 4)
    view = memoryview(buf)
    digest = hashlib.sha256()
    total = 0
    eof = False
    samples = [(t_accept, 0)]
    next_sample = t_accept + sample_s
    while True:
        now = time.monotonic()
        if sample_s and now >= next_sample:
            samples.append((now, total))
            next_sample += sample_s * (1 + int((now - next_sample) / sample_s))
        if now >= deadline:
            break
        try:
            n = conn.recv_into(buf)
        except socket.timeout:
            continue
        if n == 0:
            eof = True
            break
        digest.update(view[:n])
        total += n
    t_end = time.monotonic()
    conn.close()
    result = {"bytes": total, "t_accept": t_accept, "t_eof": t_end, "eof": eof,
              "sha256": digest.hexdigest(), "cpu_s": cpu_seconds() - cpu0}
    if sample_s:
        result["samples"] = samples + [(t_end, total)]
    write_json(args.out, result)


def send(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.cc:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, args.cc.encode())
    # Keep little unsent data in the socket, so the transfer ends soon after
    # the writing does instead of draining a large buffer at a slow rate.
    s.setsockopt(socket.IPPROTO_TCP, TCP_NOTSENT_LOWAT, 131072)
    cc = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, 16).rstrip(b"\0").decode()
    cpu0 = cpu_seconds()
    t_connect = time.monotonic()
    s.settimeout(10)
    s.connect((args.to, args.port))
    s.settimeout(1)
    stop = t_connect + args.seconds
    digest = hashlib.sha256()
    total = 0
    while time.monotonic() < stop:
        off = total % PERIOD
        try:
            n = s.send(PATTERN2[off:off + CHUNK])
        except socket.timeout:
            continue
        digest.update(PATTERN2[off:off + n])
        total += n
    t_stop = time.monotonic()
    s.shutdown(socket.SHUT_WR)
    # The receiver closes once it has read everything.
    closed = False
    drain_end = t_stop + args.max_drain
    while time.monotonic() < drain_end:
        try:
            if s.recv(4096) == b"":
                closed = True
                break
        except socket.timeout:
            pass
    s.close()
    write_json(args.out, {"bytes": total, "t_connect": t_connect, "t_stop": t_stop,
                          "closed": closed, "cc": cc, "sha256": digest.hexdigest(), "cpu_s": cpu_seconds() - cpu0})


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("recv")
    r.add_argument("--bind", required=True)
    r.add_argument("--port", type=int, required=True)
    r.add_argument("--max-seconds", type=float, default=120)
    r.add_argument("--out", required=True)
    r.add_argument("--sample-s", type=float, default=0,
                   help="record the byte count every so many seconds (0: never)")
    s = sub.add_parser("send")
    s.add_argument("--to", required=True)
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--seconds", type=float, default=15)
    s.add_argument("--max-drain", type=float, default=60)
    s.add_argument("--cc", default="")
    s.add_argument("--out", required=True)
    args = ap.parse_args()
    recv(args) if args.cmd == "recv" else send(args)


if __name__ == "__main__":
    sys.exit(main())
