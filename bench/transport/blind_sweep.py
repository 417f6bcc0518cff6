#!/usr/bin/env python3
"""Blind forgeries at a live transfer through two gateways on loopback.

    bench/transport/blind_sweep.py [--gateway build/zelt-gateway]
        [--near-gateway build-plain/zelt-gateway]
        [--totals 1024,16384,1048576] [--toward far,near] [--kind progress]
        [--rate-mbyte 32] [--loss 0.01] [--delay-ms 60] [--age 2.5]
        [--out results/blind-sweep.md] [--keep-logs DIR]

TCP client -> gateway A (TCP in, transport out) -> relay -> gateway B
(transport in, TCP out) -> TCP server, all but the gateways in this script.
The relay, a process of its own, passes the transport's datagrams on
--delay-ms late each way and loses --loss of the data path's (data blocks
and retransmission requests), so that blocks are in flight and asked for
again, as on a real path. Client and server
each send the other a pattern at --rate-mbyte MB/s from the moment the
session opens until the forgeries are over and two seconds more, then shut
their sending side and read to the end; each side's bytes and SHA-256 are
compared with what the other sent.

Once the transport connection is --age seconds old, datagrams that a forger
who knows the two UDP ports but sees nothing would send go toward one side
of it (--toward: far, gateway B from the address it knows gateway A by, or
near, gateway A from the one it knows B by), from the connection's own
addresses (raw sockets: run as root). For each of the 32 values the
session-id byte of a gateway's session can take, total/32 datagrams, k = 0,
1, ...:

  progress  control messages with check value 10,000 + k (a message sequence
            alike, as from a peer without a key), a progress acknowledgement
            with delivered head and scan position 4,096 k blocks, end unknown;
  close     closes with close sequence k;
  requests  retransmission requests with request number 16 k (below 2^19,
            where a keyed peer's numbers start), each asking for 40 blocks
            from a guess at what the sender has in flight (the blocks that
            --rate-mbyte carries by the time of the forgery, less 1,024);
  data      data blocks numbered from a guess at what the receiver is about
            to get (the blocks that --rate-mbyte carries by the time of the
            forgery, plus 512), k on, filled with 0xEE;
  final     final data blocks 35,000 + 1,000 (k mod 11) past that guess.

Two kinds go from the connection's first datagram on instead, in rounds of
one for each session-id byte every 10 ms over two seconds (total/32 rounds),
so that they meet every step of the set-up:

  setup-stops   mtu-stops, every other one of 296 bytes and no round trip,
                the others of 1,492 bytes and a round trip of 0xFFFFFFF0 ms;
  setup-closes  closes and close-acks with random close sequences.

The gateways' own connections are protected: every forged datagram fails its
protection and is counted. --near-gateway runs gateway A from another build:
one made by bench/transport/build-plain-connect proposes no cipher, as a peer
built without protection does, and gateway B serves it unprotected.

The transfer must end whole each time: byte-exact both ways, without a
reset, within 90 s (against an unprotected connection, forged data blocks
can give wrong bytes, and a forged end a reset). Printed (and written to --out): how each run ended, the
forgeries sent and how fast, and what the targeted gateway's warnings
counted of them (they are logged at powers of two with the count, so the
figure is the last power of two reached); with the load average, since the
machine may be shared.

Run by hand; it is no test.
"""
import argparse
import collections
import hashlib
import multiprocessing
import os
import random
import re
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # the import below leaves no cache in the tree
from gateway_loopback import free_port, stop_gateways, wait_port, write_logging, write_pair

PERIOD = 1048573
CHUNK = 65536
BLOCK = 1452  # payload bytes of one full data packet on a 1,500-byte MTU
# The values of the session-id byte: the XOR of the first eight characters of
# a session UUID in lowercase hex.
SESSION_IDS = list(range(0x00, 0x10)) + list(range(0x50, 0x60))
CTRL_PROG_ACK = 0x400
FORK = multiprocessing.get_context("fork")

# Warnings the gateways log at powers of two with their count: the most
# counted of each, per gateway.
COUNTED = {
    "unkeyed": re.compile(r"without the peer's key, (\d+) dropped"),
    "ahead": re.compile(r"further ahead than the peer counts \(last taken \d+\), (\d+) dropped"),
    "implausible": re.compile(r"ctrl message check=\d+ carries .*?, (\d+) dropped"),
    # One count for every datagram a connection's packet check drops
    # (failed protection, unprotected, wrong session-id byte, runt): the
    # line names the reason of the datagram that reached the power of two.
    "dropped": re.compile(r"recv len=\d+ DROPPED\((\d+)\)"),
    "final": re.compile(r"than the peer can have sent, (\d+) (?:dropped|refused)"),
    "stop": re.compile(r"mtu-stop with .*?dropped \((\d+) so far\)"),
    "half-open": re.compile(r"half-open connections in the last second: .*\((\d+) in all\)"),
}


def pattern(seed):
    data = random.Random(seed).randbytes(PERIOD)
    return memoryview(data + data[:CHUNK])


def party(sock_or_port, seed, rate, stop, out, tag):
    """One end of the session: sends the pattern of seed at rate bytes/s until
    stop is set, then shuts its sending side; reads to the end. Puts its
    figures on out."""
    if isinstance(sock_or_port, int):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", sock_or_port))
        ls.listen(1)
        ls.settimeout(60)
        s, _ = ls.accept()
    else:
        s = socket.create_connection(("127.0.0.1", sock_or_port[1]), timeout=30)
    out.put({"tag": tag, "opened": time.monotonic()})
    s.settimeout(None)
    got = {"bytes": 0, "sha": hashlib.sha256(), "end": "eof"}

    def reader():
        buf = bytearray(CHUNK)
        view = memoryview(buf)
        s.settimeout(90)
        while True:
            try:
                n = s.recv_into(buf)
            except socket.timeout:
                got["end"] = "hung"
                return
            except OSError as e:
                got["end"] = "reset" if e.errno in (104, 32) else f"error {e.errno}"
                return
            if n == 0:
                return
            got["sha"].update(view[:n])
            got["bytes"] += n

    t = threading.Thread(target=reader)
    t.start()
    pat = pattern(seed)
    sent, digest = 0, hashlib.sha256()
    t0 = time.monotonic()
    try:
        while not stop.is_set():
            due = t0 + sent / rate if rate > 0 else 0
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(min(wait, 0.05))
                continue
            at = sent % PERIOD
            piece = pat[at:at + CHUNK]
            s.sendall(piece)
            digest.update(piece)
            sent += len(piece)
        s.shutdown(socket.SHUT_WR)
    except OSError as e:
        got["end"] = "reset" if e.errno in (104, 32) else f"send error {e.errno}"
    t.join()
    s.close()
    out.put({"tag": tag, "sent": sent, "sent_sha": digest.hexdigest(), "got": got["bytes"],
             "got_sha": got["sha"].hexdigest(), "end": got["end"], "done": time.monotonic()})


def relay(listen, far_port, loss, delay, seed, out):
    """Passes datagrams between the near gateway (which sends to listen) and
    far_port, each delay seconds late, losing loss of the data path's; puts
    the two addresses the gateways know each other by on out once the first
    datagram came."""
    near = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    near.bind(("127.0.0.1", listen))
    far = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    far.bind(("127.0.0.1", 0))
    far.connect(("127.0.0.1", far_port))
    for s in (near, far):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        s.setblocking(False)
    rng = random.Random(seed)
    near_addr = None
    held = collections.deque()  # (due, toward far, bytes), in order of due
    sel = selectors.DefaultSelector()
    sel.register(near, selectors.EVENT_READ)
    sel.register(far, selectors.EVENT_READ)

    def lost(d):
        kind = d[0] if d else 0
        return ((kind & 0xD8) == 0x58 or kind == 0x52) and rng.random() < loss

    while True:
        now = time.monotonic()
        while held and held[0][0] <= now:
            _, to_far, d = held.popleft()
            try:
                if to_far:
                    far.send(d)
                else:
                    near.sendto(d, near_addr)
            except OSError:
                pass  # a full queue loses it, as a router's would
        timeout = max(0.0, held[0][0] - now) if held else 0.05
        for key, _ in sel.select(timeout):
            for _ in range(64):
                try:
                    if key.fileobj is near:
                        d, addr = near.recvfrom(2048)
                        if near_addr is None:
                            near_addr = addr
                            out.put({"near": addr[1], "far_src": far.getsockname()[1]})
                        to_far = True
                    else:
                        d = far.recv(2048)
                        to_far = False
                        if near_addr is None:
                            continue
                except OSError:
                    break
                if not lost(d):
                    held.append((time.monotonic() + delay, to_far, d))


def udp_header(src, dst, payload):
    # A checksum of 0 means none over IPv4.
    return struct.pack("!HHHH", src, dst, 8 + len(payload), 0) + payload


def progress(sid, k):
    check = 10000 + k
    head = 4096 * k
    body = struct.pack("!BBQQQQQQQI", 0x6B, 62, 0, (1 << 64) - 1, head, head, 0, 0, 0, 0)
    return struct.pack("!BBHIII", 0x53, sid, 0, check, CTRL_PROG_ACK, check) + body


def close(sid, k):
    return struct.pack("!BBHI", 0x46, sid, 0, k) + bytes(120)


def requests(sid, k, first):
    entries = b"".join(struct.pack("!IH", (first + i) & 0xFFFFFFFF, 1) for i in range(40))
    return struct.pack("!BBHHIH", 0x52, sid, 0, 40, (16 * k) % (1 << 19), 0) + entries


def data(sid, block):
    return struct.pack("!BBHII", 0x58, sid, 0, block & 0xFFFFFFFF, 0) + b"\xee" * BLOCK


def final(sid, block):
    return struct.pack("!BBHII", 0x78, sid, 0, block & 0xFFFFFFFF, 0) + b"\xee" * 512


def stop(sid, k):
    """An mtu-stop: every other one of 296 bytes and no round trip, the others
    of 1,492 bytes and a round trip of 0xFFFFFFF0 ms."""
    size, rtt = (296, 0) if k % 2 == 0 else (1492, 0xFFFFFFF0)
    return struct.pack("!BBIII", 0x48, sid, k, size, rtt)


def setup_close(sid, rng):
    return struct.pack("!BBHI", 0x46 if rng.random() < 0.5 else 0x47, sid, 0,
                       rng.getrandbits(32)) + bytes(120)


# The kinds sent from the connection's first datagram on, through its
# set-up, rather than at a live transfer.
SETUP_KINDS = ("setup-stops", "setup-closes")


def forge(kind, total, src, dst, first_block):
    """Sends the forgeries; returns their count and the seconds they took. The
    set-up kinds go in rounds of one for each session-id byte every 10 ms
    over two seconds, so that they meet every step of the set-up."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    to = ("127.0.0.1", 0)
    per = max(1, total // len(SESSION_IDS))
    rng = random.Random(total)
    n = 0
    t0 = time.monotonic()
    for k in range(per):
        if kind in SETUP_KINDS:
            time.sleep(max(0.0, t0 + k * 2.0 / per - time.monotonic()))
        for sid in SESSION_IDS:
            if kind == "progress":
                payload = progress(sid, k)
            elif kind == "close":
                payload = close(sid, k)
            elif kind == "requests":
                payload = requests(sid, k, first_block)
            elif kind == "final":
                # 35,000 to 45,000 blocks past what the receiver is about to
                # get: beyond anything its peer can have sent.
                payload = final(sid, first_block + 35000 + 1000 * (k % 11))
            elif kind == "setup-stops":
                payload = stop(sid, k)
            elif kind == "setup-closes":
                payload = setup_close(sid, rng)
            else:
                payload = data(sid, first_block + k)
            while True:
                try:
                    raw.sendto(udp_header(src, dst, payload), to)
                    break
                except BlockingIOError:
                    time.sleep(0.0005)
                except OSError as e:
                    if e.errno != 105:  # no buffer space: the loopback queue is full
                        raise
                    time.sleep(0.0005)
            n += 1
    raw.close()
    return n, time.monotonic() - t0


def counted(text):
    out = {}
    for name, rx in COUNTED.items():
        out[name] = max((int(m.group(1)) for m in rx.finditer(text)), default=0)
    return out


def one_run(args, tmp, total, toward):
    pa = free_port(socket.SOCK_STREAM)
    pr = free_port(socket.SOCK_DGRAM)
    pb = free_port(socket.SOCK_DGRAM)
    ps = free_port(socket.SOCK_STREAM)
    logging = write_logging(tmp)
    conf = write_pair(tmp, logging, "sweep", (pa, pr, pb, ps), (2, 2))
    logs = {side: os.path.join(tmp, f"{side}.log") for side in ("a", "b")}
    results = FORK.Queue()
    stop = FORK.Event()
    addrs = FORK.Queue()
    path = FORK.Process(target=relay,
                        args=(pr, pb, args.loss, args.delay_ms / 1000, total, addrs))
    path.start()
    rate = args.rate_mbyte * 1e6
    server = FORK.Process(target=party, args=(ps, 2, rate, stop, results, "server"))
    server.start()
    gw = {}
    binary = {"a": args.near_gateway or args.gateway, "b": args.gateway}
    for side in ("b", "a"):
        with open(logs[side], "w") as f:
            gw[side] = subprocess.Popen([binary[side], "-c", conf[side]], stdout=f,
                                        stderr=subprocess.STDOUT)
    if not wait_port(pa, time.monotonic() + 10):
        raise RuntimeError("gateway A does not listen")
    # Gateway B's transport listener comes up on its own time.
    time.sleep(0.5)
    load = os.getloadavg()[0]
    client = FORK.Process(target=party, args=(("port", pa), 1, rate, stop, results, "client"))
    client.start()
    row = {"total": total, "toward": toward, "load": load}
    try:
        if args.kind in SETUP_KINDS:
            # From the connection's first datagram on, while the client's
            # session waits for its connect.
            a = addrs.get(timeout=30)
            src, dst = (a["far_src"], pb) if toward == "far" else (pr, a["near"])
            row["sent"], row["seconds"] = forge(args.kind, total, src, dst, 0)
            opened = results.get(timeout=60)["opened"]
        else:
            opened = results.get(timeout=30)["opened"]
            # The connection is about as old as the client's session.
            time.sleep(max(0.0, opened + args.age - time.monotonic()))
            a = addrs.get(timeout=5)
            src, dst = (a["far_src"], pb) if toward == "far" else (pr, a["near"])
            carried = int((time.monotonic() - opened) * rate / BLOCK)
            first = carried - 1024 if args.kind == "requests" else carried + 512
            row["sent"], row["seconds"] = forge(args.kind, total, src, dst, first)
        time.sleep(2.0)
        stop.set()
        ends = {}
        while len(ends) < 2:
            r = results.get(timeout=150)
            if "end" in r:
                ends[r["tag"]] = r
        c, s = ends["client"], ends["server"]
        up = c["sent"] == s["got"] and c["sent_sha"] == s["got_sha"]
        down = s["sent"] == c["got"] and s["sent_sha"] == c["got_sha"]
        row["bytes"] = (c["sent"], s["sent"])
        if c["end"] != "eof" or s["end"] != "eof":
            row["end"] = f"client {c['end']}, server {s['end']}"
        elif up and down:
            row["end"] = "whole"
        else:
            row["end"] = "wrong bytes"
        row["seconds_to_end"] = max(c["done"], s["done"]) - opened
    finally:
        stop.set()
        stop_gateways(gw.values())
        for p in (client, server):
            p.join(5)
            if p.is_alive():
                p.kill()
        path.kill()
    if args.keep_logs:
        os.makedirs(args.keep_logs, exist_ok=True)
        for side, log in logs.items():
            shutil.copy(log, os.path.join(args.keep_logs,
                                          f"{args.kind}-{total}-{toward}-{side}.log"))
    target = "b" if toward == "far" else "a"
    with open(logs[target]) as f:
        text = f.read()
    row["counted"] = counted(text)
    row["session_errors"] = len(re.findall(r"Session error|reset", text, re.I))
    return row


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gateway", default=os.path.join(here, "..", "..", "build", "zelt-gateway"))
    ap.add_argument("--near-gateway", default="",
                    help="gateway A's binary when it differs (build-plain-connect makes one "
                         "whose connect proposes no cipher)")
    ap.add_argument("--totals", default="1024,16384,1048576")
    ap.add_argument("--toward", default="far,near")
    ap.add_argument("--kind", default="progress",
                    choices=("progress", "close", "requests", "data", "final") + SETUP_KINDS)
    ap.add_argument("--rate-mbyte", type=float, default=32.0)
    ap.add_argument("--loss", type=float, default=0.01)
    ap.add_argument("--delay-ms", type=float, default=60)
    ap.add_argument("--age", type=float, default=2.5)
    ap.add_argument("--out", default="")
    ap.add_argument("--keep-logs", default="",
                    help="a folder to copy both gateways' logs of each run to")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("blind_sweep: the forgeries go out through a raw socket: run as root")
    when = ("from the connection's first datagram, over two seconds"
            if args.kind in SETUP_KINDS else f"from {args.age:g} s into the connection")
    near = f", gateway A {args.near_gateway}" if args.near_gateway else ""
    lines = [f"Blind {args.kind} forgeries at a transfer through a gateway pair "
             f"({args.gateway}{near}, {args.rate_mbyte:g} MB/s each way, {args.delay_ms:g} ms "
             f"each way, {args.loss:.1%} of the data path lost, forgeries {when})", "",
             "| datagrams | toward | sent in | ended | took | counted by the gateway it targets "
             "(last power of two logged) | load |", "|---|---|---|---|---|---|---|"]
    bad = False
    for total in (int(t) for t in args.totals.split(",")):
        for toward in args.toward.split(","):
            with tempfile.TemporaryDirectory(prefix="sweep-") as tmp:
                try:
                    r = one_run(args, tmp, total, toward)
                except Exception:
                    for side in ("a", "b"):
                        path = os.path.join(tmp, f"{side}.log")
                        if os.path.exists(path):
                            with open(path) as f:
                                sys.stderr.write(f"--- gateway {side.upper()}:\n" +
                                                 f.read()[-4000:])
                    raise
            bad = bad or r.get("end") != "whole"
            k = r["counted"]
            told = ", ".join(f"{name} {n:,}" for name, n in k.items() if n) or "none"
            line = (f"| {r['sent']:,} | {toward} | {r['seconds']:.2f} s "
                    f"({r['sent'] / max(r['seconds'], 1e-9):,.0f}/s) | {r['end']} | "
                    f"{r['seconds_to_end']:.1f} s | {told} | {r['load']:.2f} |")
            print(line, flush=True)
            lines.append(line)
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
