#!/usr/bin/env python3
"""Bursts of sessions through a gateway pair on loopback, run by hand.

    bench/load/burst.py [--build build] [--counts 1000,2000,5000] [--each 65536]
                        [--server answer|after|echo] [--piece BYTES] [--limit 150]
                        [--grace 60] [--settle 90] [--near-threads 4] [--far-threads 2]
                        [--nofile 65536] [--flood 200] [--flood-rate 2000]
                        [--spin 12] [--spin-cpus 0-5] [--near-cpus 0-5] [--far-cpus 0-5]
                        [--keep-logs DIR] [--debug s2s,zelt.io-cpp]

For each count N, a fresh pair of the real zelt-gateway binaries (the near
one taking TCP with --near-threads event-loop threads, the far one
forwarding to a TCP server in this script; both bridges with the example
pair's session_buffer_size and max_transfer_size) carries N sessions started
at once: N clients connect together, each sends --each bytes and shuts its
sending side, and reads until the end. The server behind the far gateway
answers every connection at once with --each bytes, reads the upload to its
end, and closes once both are done (--server after: it answers once the
whole upload is in, and the clients do not shut their sending sides; echo: it
sends back what it reads as it reads it; --piece: the clients hand their
uploads to the kernel that many bytes at a time). Every byte is checked on
both sides (each session's bytes differ from every other's, and the first
bytes of each direction name the sender, so a download can be matched to its
upload).

Each session ends as one of:
- whole: the client got the whole download, byte-exact, then the end, and
  the server got the whole upload, byte-exact, then its end;
- reset: the client met a reset, an error, or an end before the whole
  download (or a corrupt byte);
- hung: no end within --limit seconds of the burst's start, split into
  those that got no byte of the download and those that got some; a hung
  session is kept open --grace seconds more, and one that still has no end
  then is stuck (the others were late, not lost).

For a hung session the report gives the client's bytes, the near gateway's
side of its TCP connection as the kernel holds it (state and queues) and the
server's view: whether it saw the whole upload and its end, and sent the
whole download.

With --flood H, hosts that complete the transport's cookie exchange and go
no further flood the far gateway's transport port from H loopback addresses
(127.0.0.2 and on, each round of 40 from fresh ports), --flood-rate cookie
echoes a second (from a process for each thousand): each echo makes the far gateway hold a half-open connection
until a newer echo takes its place. The flood starts before the burst (the
clients connect once it has sent twice the far gateway's half-open places)
and stops when the burst has ended. The row then tells the echoes sent and
what the far gateway logged: the idle connections it ended for newer ones
and the echoes it dropped.

With --spin L, L busy loops (child processes of this script, each on the
processors of --spin-cpus) keep the machine busy from before the first
burst until after the last, as other work on the machine would; --near-cpus
and --far-cpus put every thread of each gateway on the processors given
(lists such as 0-3,5). The clients, the server and the flood run where this
script runs (pin it with taskset).

Also counted from the far gateway's lines in every row: the idle half-open
connections it ended for newer ones, the cookie echoes it dropped at its
half-open bound, and the inits its init-ack rate limit left unanswered.

Also counted from the near gateway's lines: the sessions it took (their
"Stats" line at the end), its transport connections that came up ("ZELT
Start"), and those whose set-up the far side ended and that it started over
("before it was up"). A session it never took never reached it: its TCP
listener takes 128 connections at a time, and what the kernel does with the
rest of a burst (a reset among them) is no part of the gateway.

Also measured: each gateway's open descriptors (/proc/<pid>/fd, sampled
every 0.2 s; peak), its warnings of a readiness without data ("No data and"),
the transport's "Freed ... unconsumed" lines, the time until the last
session ended, and the load average. Clients, server and this script run in
three processes, each driving its sockets from one non-blocking loop.

The descriptor limit (RLIMIT_NOFILE, soft and hard) of this script, and so
of the gateways it starts, is raised to --nofile where the process may
(CAP_SYS_RESOURCE), else set to its hard limit: each session holds four
descriptors in the near gateway and three in the far one, so 5,000 sessions
need more than 20,000 in the near one.

Writes results/bench-burst.md (--out) and prints it.
"""
import argparse
import multiprocessing
import os
import random
import resource
import select
import selectors
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load  # noqa: E402  (the pair, the gateways and the machine's figures)

# The near and far bridges' buffers, as in examples/gateway-pair-{a,b}.toml.
BRIDGE = 'session_buffer_size = "1MB"\nmax_transfer_size = "256KB"\n'
# Each session's bytes are a window of this pool, at an offset of its own.
POOL = random.Random(20261215).randbytes(1 << 20)
POOL2 = POOL + POOL
ID_LEN = 4
# Descriptors the transport library holds for itself once started, a manager:
# the wake-ups of its two threads and the receive thread's readiness set. The
# library runs a manager a processor the process may use, at most eight.
MANAGER_DESCRIPTORS = 3
MANAGERS_MAX = 8


def library_descriptors(cpus):
    """The descriptors of a started library on the processors cpus (None: all)."""
    processors = len(cpus) if cpus else (os.cpu_count() or 1)
    return MANAGER_DESCRIPTORS * min(processors, MANAGERS_MAX)


def pattern(number, direction, each):
    """The bytes a session sends in direction 0 (up: number is the client's)
    or 1 (down: number is the server's connection): the number first, then a
    window of the pool of its own."""
    start = (number * 7919 + direction * 104729) % len(POOL)
    return number.to_bytes(ID_LEN, "big") + memoryview(POOL2)[start + ID_LEN:start + each]


def matches(expected, offset, chunk):
    return expected[offset:offset + len(chunk)] == chunk


def serve(listener, each, mode, conn):
    """The server behind the far gateway: answers each connection at once
    with the download numbered by the order of its accept, reads the upload
    (whose first bytes name the client) to its end and closes once both are
    done. Told to stop through conn, it reports {client: (upload bytes,
    upload exact, upload ended, download sent, closed, download number)} of
    every connection that named its client. In mode "after" it answers only
    once the whole upload is in, and takes that for the upload's end (the
    clients do not shut their sending sides); in mode "echo" it sends back
    what it reads as it reads it, numbered by the client."""
    sel = selectors.DefaultSelector()
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ)
    sel.register(conn, selectors.EVENT_READ)
    conns = {}
    accepted = 0

    def close(s, st):
        sel.unregister(s)
        s.close()
        st["closed"] = True

    def due(st):
        """The download bytes the server may have sent by now."""
        if mode == "echo":
            return st["got"]
        return each if st["ended"] or mode == "answer" else 0

    def follow(s, st):
        """Waits for what is left to do; closes once nothing is."""
        want = (0 if st["ended"] else selectors.EVENT_READ) | (
            selectors.EVENT_WRITE if st["sent"] < due(st) else 0)
        if want:
            sel.modify(s, want, st)
        else:
            close(s, st)

    while True:
        for key, events in sel.select():
            s, st = key.fileobj, key.data
            if s is conn:
                conn.recv()
                conn.send({sid: (st["got"], st["exact"], st["ended"], st["sent"], st["closed"],
                                 st["number"]) for sid, st in conns.items()})
                return
            if s is listener:
                while True:
                    try:
                        c, _ = listener.accept()
                    except BlockingIOError:
                        break
                    c.setblocking(False)
                    st = {"head": b"", "up": None, "got": 0, "exact": True, "ended": False,
                          "sent": 0, "closed": False, "number": accepted,
                          "down": pattern(accepted, 1, each)}
                    sel.register(c, selectors.EVENT_READ, st)
                    follow(c, st)
                    accepted += 1
                continue
            try:
                if events & selectors.EVENT_READ:
                    chunk = s.recv(1 << 16)
                    if st["up"] is None and chunk:
                        st["head"] += chunk
                        if len(st["head"]) < ID_LEN:
                            continue
                        sid = int.from_bytes(st["head"][:ID_LEN], "big")
                        conns[sid] = st
                        st["up"] = pattern(sid, 0, each)
                        if mode == "echo":
                            st["number"], st["down"] = sid, st["up"]
                        chunk = st["head"]
                    if chunk:
                        st["exact"] = st["exact"] and matches(st["up"], st["got"], chunk)
                        st["got"] += len(chunk)
                    if not chunk or (mode == "after" and st["got"] >= each):
                        st["ended"] = True
                if events & selectors.EVENT_WRITE and st["sent"] < due(st):
                    st["sent"] += s.send(st["down"][st["sent"]:due(st)])
            except BlockingIOError:
                pass
            except OSError:
                close(s, st)
                continue
            follow(s, st)


def drive(port, n, each, piece, limit, grace, mode, conn, pace=0.0):
    """N clients at once (or one every `pace` seconds): each connects, sends
    its upload `piece` bytes at a time while it reads, shuts its sending side
    (not in mode "after") and reads to the end, checking the download against
    the number it starts with (its own upload in mode "echo"). After `limit`
    seconds the clients still open are hung; they stay open `grace` seconds
    more to tell the late from the stuck. Sends back one (client, outcome,
    bytes down, seconds from its connect, note, download number, stuck) per
    client."""
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    begun = 0

    def begin(sid):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        sel.register(c, selectors.EVENT_READ | selectors.EVENT_WRITE,
                     {"sid": sid, "up": pattern(sid, 0, each), "down": None, "number": None,
                      "sent": 0, "got": 0, "head": b"", "t0": time.monotonic()})

    while begun < n and (pace <= 0 or begun == 0):
        begin(begun)
        begun += 1
    done = {}
    hung = {}

    def finish(c, st, outcome, note=""):
        sel.unregister(c)
        c.close()
        t = time.monotonic() - st["t0"]
        stuck = outcome == "stuck"
        if st["sid"] in hung:
            then = f"no end by {t:.0f} s" if stuck else f"ended {outcome} at {t:.0f} s"
            outcome, note = hung[st["sid"]][0], f"{hung[st['sid']][1]}; {then}"
        done[st["sid"]] = (st["sid"], outcome, st["got"], t, note, st["number"], stuck)

    def receive(c, st):
        chunk = c.recv(1 << 16)
        if not chunk:
            whole = st["got"] == each
            return finish(c, st, "whole" if whole else "reset",
                          "" if whole else f"end after {st['got']} bytes")
        if st["down"] is None:
            st["head"] += chunk
            if len(st["head"]) < ID_LEN:
                return
            st["number"] = int.from_bytes(st["head"][:ID_LEN], "big")
            st["down"] = pattern(st["number"], 0 if mode == "echo" else 1, each)
            chunk = st["head"]
        if st["got"] + len(chunk) > each or not matches(st["down"], st["got"], chunk):
            return finish(c, st, "reset", f"corrupt bytes at {st['got']}")
        st["got"] += len(chunk)

    def mark_hung():
        # The near gateway's side of each hung client's connection, as the
        # kernel holds it: its state and queues tell what the gateway did.
        near = {}
        out = subprocess.run(["ss", "-tanH", f"sport = :{port}"], capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            f = line.split()
            near[f[4].rsplit(":", 1)[1]] = f"{f[0]} recv-q {f[1]} send-q {f[2]}"
        for key in sel.get_map().values():
            st = key.data
            mine = str(key.fileobj.getsockname()[1])
            hung[st["sid"]] = ("hung-no-byte" if st["got"] == 0 else "hung-no-end",
                               f"sent {st['sent']}, got {st['got']}; near's socket: "
                               f"{near.get(mine, 'none')}")

    while sel.get_map() or begun < n:
        elapsed = time.monotonic() - start
        while begun < n and elapsed >= begun * pace:
            begin(begun)
            begun += 1
        if elapsed >= limit and not hung:
            mark_hung()
        if elapsed >= limit + grace:
            break
        wait = 0.5 if begun == n else min(0.5, max(0.0, begun * pace - elapsed))
        for key, events in sel.select(wait):
            c, st = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE:
                    if st["sent"] == 0:
                        err = c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        if err:
                            raise OSError(err, os.strerror(err))
                    st["sent"] += c.send(st["up"][st["sent"]:st["sent"] + piece])
                    if st["sent"] == each:
                        if mode != "after":
                            c.shutdown(socket.SHUT_WR)
                        sel.modify(c, selectors.EVENT_READ, st)
                if events & selectors.EVENT_READ:
                    receive(c, st)
            except BlockingIOError:
                pass
            except OSError as e:
                finish(c, st, "reset", f"{'send' if st['sent'] < each else 'recv'}: {e.strerror}")
    for key in list(sel.get_map().values()):
        finish(key.fileobj, key.data, "stuck")
    conn.send(list(done.values()))


# Half-open connections of the flood: the handshake's packets as the wire
# has them (an init is its kind and seven zero bytes; the init-ack carries
# the cookie length in byte 2 and the cookie from byte 8; a cookie echo is
# its kind, the cookie length in byte 2 and the cookie from byte 8).
INIT, INIT_ACK, COOKIE_ECHO = 0x42, 0x43, 0x44
HEADER = 8
FLOOD_ROUND = 40


# Cookie echoes a second that one flooding process sends at most, about.
FLOOD_PER_PROCESS = 1000
# Seconds a round waits for its init-acks: one that has not come by then is
# taken as not coming (a port the system handed out again may still have a
# half-open connection at the far gateway, which answers no init), rather
# than holding the round up.
FLOOD_ACK_WAIT = 0.25


def flood(port, hosts, first, rate, sent, stop, most, source=None):
    """Sends the far gateway at 127.0.0.1:port cookie echoes from `hosts`
    loopback addresses (from the `first`-th on), some `rate` a second, until
    stop is set or `most` seconds have passed: rounds of FLOOD_ROUND sockets
    on fresh ports, each from the next address, asking for a cookie and
    echoing it. Counts the echoes sent in sent. With `source` (an address and
    a range of ports), every echo comes from that address, from the ports of
    the range in turn: a port the system picked could be one that still has a
    half-open connection at the far gateway, which answers no init."""
    to = ("127.0.0.1", port)
    period = FLOOD_ROUND / rate
    host = first
    start = next_round = time.monotonic()
    while not stop.is_set() and time.monotonic() - start < most:
        socks = []
        for _ in range(FLOOD_ROUND):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            if source:
                where = (source[0], source[1][host % len(source[1])])
            else:
                where = (f"127.0.{(2 + host % hosts) >> 8}.{(2 + host % hosts) & 255}", 0)
            host += 1
            try:
                s.bind(where)
                s.setblocking(False)
                s.sendto(bytes([INIT]) + bytes(HEADER - 1), to)
            except OSError:
                s.close()
                continue
            socks.append(s)
        waiting = set(socks)
        deadline = time.monotonic() + FLOOD_ACK_WAIT
        while waiting and time.monotonic() < deadline:
            ready, _, _ = select.select(list(waiting), [], [], deadline - time.monotonic())
            for s in ready:
                waiting.discard(s)
                try:
                    ack = s.recv(256)
                except OSError:
                    continue
                if len(ack) < HEADER or ack[0] != INIT_ACK or len(ack) < HEADER + ack[2]:
                    continue
                echo = bytes([COOKIE_ECHO, 0, ack[2]]) + bytes(HEADER - 3) + \
                    ack[HEADER:HEADER + ack[2]]
                try:
                    s.sendto(echo, to)
                    with sent.get_lock():
                        sent.value += 1
                except OSError:
                    pass
        for s in socks:
            s.close()
        next_round += period
        time.sleep(max(0.0, next_round - time.monotonic()))


def cpu_list(text):
    """The processors of a list such as 0-3,5 (None for an empty one)."""
    cpus = set()
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus or None


def spin(cpus):
    """A busy loop on the processors cpus, until it is ended."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    while True:
        pass


def last_count(text, needle):
    """The count of the last line with needle, whose count stands just before
    the needle ("...: 512 idle connections ended") or in its "(N so far)";
    0 without one."""
    n = 0
    for line in text.splitlines():
        at = line.find(needle)
        if at < 0:
            continue
        tail = line[at:]
        if "so far)" in tail:
            n = int(tail.rsplit("(", 1)[1].split()[0])
        else:
            n = int(line[:at].split()[-1])
    return n


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def count_lines(text, needle):
    return sum(1 for line in text.splitlines() if needle in line)


def burst(args, n):
    port = load.free_port(socket.SOCK_STREAM)
    listener = socket.create_server(("127.0.0.1", port), backlog=4096)
    to_server, server_end = multiprocessing.Pipe()
    server = multiprocessing.Process(target=serve, args=(listener, args.each, args.server, server_end),
                                     daemon=True)
    server.start()
    listener.close()
    debug = tuple(d for d in args.debug.split(",") if d)
    # The sessions' own line at their end ("Stats", at info) counts what
    # each gateway took.
    pair = load.Pair(load.gateway_in(args.build), port, threads=args.near_threads,
                     far_threads=args.far_threads, bridge=BRIDGE, debug=debug, info=("s2s",),
                     near_cpus=cpu_list(args.near_cpus), far_cpus=cpu_list(args.far_cpus))
    base = {"near": descriptors(pair.near.proc.pid), "far": descriptors(pair.far.proc.pid)}
    peak = dict(base)
    flooding = []
    if args.flood:
        echoes, stop_flood = multiprocessing.Value("Q", 0), multiprocessing.Event()
        procs = max(1, round(args.flood_rate / FLOOD_PER_PROCESS))
        flooding = [multiprocessing.Process(
            target=flood, args=(pair.udp, args.flood, k * args.flood // procs,
                                args.flood_rate / procs, echoes, stop_flood,
                                args.limit + args.grace + 60), daemon=True)
            for k in range(procs)]
        for f in flooding:
            f.start()
        # Twice the far gateway's half-open places (a quarter of its open
        # files, 1,024 at most) before the first client.
        places = min(1024, resource.getrlimit(resource.RLIMIT_NOFILE)[0] // 4)
        waited = time.monotonic()
        while echoes.value < 2 * places and time.monotonic() - waited < 30:
            time.sleep(0.05)
    from_clients, clients_end = multiprocessing.Pipe()
    t0 = time.monotonic()
    clients = multiprocessing.Process(
        target=drive, args=(pair.near_port, n, args.each, args.piece or args.each, args.limit,
                                   args.grace, args.server, clients_end),
        daemon=True)
    clients.start()
    spun = [load.cpu_seconds(pid) for pid in args.spinning]
    while not from_clients.poll(0.2):
        for name, gw in (("near", pair.near), ("far", pair.far)):
            peak[name] = max(peak[name], descriptors(gw.proc.pid))
    results = from_clients.recv()
    clients.join()
    seconds = time.monotonic() - t0
    # The share of a processor each busy loop had while the burst ran: the
    # share any thread that is always ready to run had beside them.
    spin_share = sum(load.cpu_seconds(pid) - was for pid, was in zip(args.spinning, spun)) / \
        len(spun) / seconds if spun else None
    if flooding:
        stop_flood.set()
        for f in flooding:
            f.join()
    load_avg = load.load_average()
    # What the gateways hold once every session has ended and the transport's
    # close exchanges are over: back at the idle count when nothing leaks, the
    # near gateway's a few above it (it starts the transport library, with
    # descriptors of its own, for its first session).
    own = {"near": library_descriptors(cpu_list(args.near_cpus)),
           "far": library_descriptors(cpu_list(args.far_cpus))}
    settle = time.monotonic()
    while True:
        after = {name: descriptors(gw.proc.pid) for name, gw in (("near", pair.near),
                                                                 ("far", pair.far))}
        if all(after[k] <= base[k] + own[k] for k in after) or \
                time.monotonic() - settle >= args.settle:
            break
        time.sleep(0.5)
    settled = time.monotonic() - settle
    time.sleep(1)  # the server's last closes
    to_server.send("stop")
    seen = to_server.recv()
    server.join()
    near_text, far_text = pair.near.text(), pair.far.text()
    pair.stop()

    def server_view(sid):
        if sid not in seen:
            return "never named by an upload at the server"
        got, exact, ended, sent, closed, number = seen[sid]
        return (f"upload {got}{' exact' if exact else ' CORRUPT'}{' +end' if ended else ''}, "
                f"download {number} sent {sent}{', closed' if closed else ', open'}")

    outcomes = {}
    stuck = sum(1 for r in results if r[6])
    for sid, outcome, got, t, note, number, _ in results:
        # Whole only when the server's side of the session is whole too, and
        # the download came from the connection the upload reached.
        if outcome == "whole" and seen.get(sid, ())[:3] + seen.get(sid, ())[5:] != (
                args.each, True, True, number):
            outcome, note = "reset", f"server: {server_view(sid)}"
        outcomes.setdefault(outcome, []).append((sid, got, t, note))
    hung = outcomes.get("hung-no-byte", []) + outcomes.get("hung-no-end", [])
    ends = [t for _, _, t, _ in outcomes.get("whole", [])]
    far_ended = last_count(far_text, "idle connections ended")
    far_dropped = last_count(far_text, "cookie echoes dropped")
    row = {
        "n": n, "seconds": seconds, "load": load_avg, "spin_share": spin_share, "base": base,
        "peak": peak, "after": after, "settled": settled,
        "whole": len(outcomes.get("whole", [])), "reset": len(outcomes.get("reset", [])),
        "hung_no_byte": len(outcomes.get("hung-no-byte", [])),
        "hung_no_end": len(outcomes.get("hung-no-end", [])),
        "stuck": stuck,
        "last_whole": max(ends) if ends else None,
        "median_whole": load.median(ends) if ends else None,
        "resets": sorted({note.split(" at ")[0].split(" after ")[0]
                          for _, _, _, note in outcomes.get("reset", [])}),
        "hung": [(sid, got, f"{note}; server: {server_view(sid)}")
                 for sid, got, _, note in sorted(hung, key=lambda h: "; ended " in h[3])][:20],
        "no_data": {"near": count_lines(near_text, "No data and"),
                    "far": count_lines(far_text, "No data and")},
        "freed": {"near": count_lines(near_text, "unconsumed"),
                  "far": count_lines(far_text, "unconsumed")},
        "near_took": count_lines(near_text, ":Stats downstream_received="),
        "near_up": count_lines(near_text, "ZELT Start"),
        "started_over": last_count(near_text, "before it was up"),
        "far_ended": far_ended, "far_dropped": far_dropped,
        "far_unanswered": last_count(far_text, "inits left unanswered"),
        "flood": None if not flooding else {
            "echoes": echoes.value, "ended": far_ended, "dropped": far_dropped},
    }
    print(f"burst {n}: whole {row['whole']} reset {row['reset']} hung {len(hung)} "
          f"({row['hung_no_byte']} without a byte, {row['stuck']} without an end after "
          f"{args.grace:g} s more) in {seconds:.1f} s; descriptors near {peak['near']} far "
          f"{peak['far']}, {after['near']} and {after['far']} {settled:.0f} s after the end "
          f"({load_avg}); near took {row['near_took']} sessions, {row['near_up']} transport "
          f"connections up, {row['started_over']} set-ups started over; far ended "
          f"{row['far_ended']} half-open, dropped {row['far_dropped']} echoes, left "
          f"{row['far_unanswered']} inits unanswered"
          + ("" if spin_share is None else f"; a busy loop had {spin_share:.0%} of a processor"),
          flush=True)
    if row["flood"]:
        f = row["flood"]
        print(f"  flood: {f['echoes']} cookie echoes from {args.flood} addresses; far ended "
              f"{f['ended']} idle connections, dropped {f['dropped']} echoes", flush=True)
    for sid, got, view in row["hung"]:
        print(f"  hung session {sid}: got {got}; {view}", flush=True)
    return row


def on_cpus(cpus):
    return f", on processors {cpus}" if cpus else ""


def report(rows, args, nofile, raised):
    limit_text = (f"raised by the script to {nofile}" if raised else
                  f"{nofile}: the script could not raise it, this machine's hard limit")
    lines = ["# Bursts of sessions through a gateway pair (loopback)", "",
             f"`bench/load/burst.py {' '.join(sys.argv[1:])}`, "
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores "
             "shared with other work (load average with each row).", "",
             f"N clients connect at once to the near gateway ({args.near_threads} event-loop "
             f"threads{on_cpus(args.near_cpus)}; the far one {args.far_threads}"
             f"{on_cpus(args.far_cpus)}), each sends {args.each} bytes"
             + (f" {args.piece} at a time" if args.piece else "") + ", "
             + {"after": "reads to the end and closes; the server behind the far gateway reads "
                f"each upload whole, then answers with {args.each} bytes and closes",
                "answer": "shuts its sending side and reads to the end; the server behind the "
                f"far gateway answers each connection at once with {args.each} bytes and reads "
                "its upload to the end",
                "echo": "shuts its sending side and reads to the end; the server behind the far "
                "gateway sends back what it reads as it reads it"}[args.server] +
             ". Every byte is checked. Whole: both directions byte-exact with their "
             f"ends; hung: no end within {args.limit:g} s of the burst's start (no byte: not "
             "one byte of the download came), of which stuck: still no end "
             f"{args.grace:g} s later (the others were late). Descriptors: open descriptors "
             f"of each gateway, idle, at the peak and once every session had ended (after the "
             f"seconds given: back within the transport library's own ({MANAGER_DESCRIPTORS} a "
             f"manager, a manager a processor) of idle, or {args.settle:g} s; limit {limit_text}). Seconds: from the "
             "burst's start until the last client ended. \"No data\": the binding's warnings "
             "of a readiness without data; \"unconsumed\": the transport's lines of blocks "
             "freed unread. Near took: the sessions that reached the near gateway (the rest "
             "never got past its TCP listener's queue of 128); up: its transport connections "
             "that came up; started over: those whose set-up the far side ended, tried "
             "again. Far ended/dropped/unanswered: the idle half-open connections the far "
             "gateway ended for newer ones, the cookie echoes it dropped at its half-open "
             "bound, the inits its init-ack rate limit left unanswered (its last counts)."
             + (f" Beside the bursts, {args.spin} busy loops on processors {args.spin_cpus} "
                "from before the first burst to after the last; spin: the share of a processor "
                "each had during the burst, the share any thread always ready to run had beside "
                "them." if args.spin else ""), "",
             "| N | whole | reset | hung (no byte) | hung (no end) | stuck | s | last whole s | "
             "median whole s | near fds idle/peak/after | far fds idle/peak/after | settled s | "
             "\"No data\" near/far | \"unconsumed\" near/far | near took/up | started over | "
             "far ended/dropped/unanswered | spin | load |",
             "|" + "---:|" * 18 + "---|"]
    for r in rows:
        def s(v):
            return "-" if v is None else f"{v:.1f}"
        lines.append(
            f"| {r['n']} | {r['whole']} | {r['reset']} | {r['hung_no_byte']} | "
            f"{r['hung_no_end']} | {r['stuck']} | {r['seconds']:.1f} | {s(r['last_whole'])} | "
            f"{s(r['median_whole'])} | {r['base']['near']}/{r['peak']['near']}/{r['after']['near']} | "
            f"{r['base']['far']}/{r['peak']['far']}/{r['after']['far']} | {r['settled']:.0f} | "
            f"{r['no_data']['near']}/{r['no_data']['far']} | "
            f"{r['freed']['near']}/{r['freed']['far']} | {r['near_took']}/{r['near_up']} | "
            f"{r['started_over']} | {r['far_ended']}/{r['far_dropped']}/{r['far_unanswered']} | "
            f"{'-' if r['spin_share'] is None else format(r['spin_share'], '.0%')} | {r['load']} |")
    for r in rows:
        if r["flood"]:
            f = r["flood"]
            lines += ["", f"Flood at N = {r['n']}: {f['echoes']} cookie echoes from "
                      f"{args.flood} addresses ({args.flood_rate:g} a second asked); the far "
                      f"gateway ended {f['ended']} idle connections for newer ones and dropped "
                      f"{f['dropped']} echoes (its last counts)."]
        if r["resets"]:
            lines += ["", f"Resets at N = {r['n']}: " + "; ".join(r["resets"]) + "."]
        if r["hung"]:
            lines += ["", f"Hung at N = {r['n']} (the stuck first, at most 20):", ""]
            lines += [f"- session {sid}: {got} bytes down; {view}" for sid, got, view in r["hung"]]
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(load.ROOT, "build"))
    p.add_argument("--counts", default="1000,2000,5000")
    p.add_argument("--each", type=int, default=64 << 10, help="bytes each way per session")
    p.add_argument("--limit", type=float, default=150, help="seconds before a session is hung")
    p.add_argument("--grace", type=float, default=60,
                   help="seconds a hung session is given more, to tell late from stuck")
    p.add_argument("--server", choices=("answer", "after", "echo"), default="answer",
                   help="answer: the server answers each connection at once; after: once "
                   "the whole upload is in (the clients do not shut their sending sides); "
                   "echo: it sends back what it reads")
    p.add_argument("--piece", type=int, default=0,
                   help="bytes a client hands to the kernel per send (default: all at once)")
    p.add_argument("--settle", type=float, default=90,
                   help="seconds to wait for the gateways' descriptors to go back to idle")
    p.add_argument("--near-threads", type=int, default=4)
    p.add_argument("--far-threads", type=int, default=2)
    p.add_argument("--nofile", type=int, default=65536, help="descriptor limit of the gateways")
    p.add_argument("--flood", type=int, default=0,
                   help="addresses of a flood of half-open connections at the far gateway")
    p.add_argument("--flood-rate", type=float, default=2000,
                   help="cookie echoes a second of the flood")
    p.add_argument("--spin", type=int, default=0,
                   help="busy loops beside the bursts, from before the first to after the last")
    p.add_argument("--spin-cpus", default="", help="processors of the busy loops, e.g. 0-5")
    p.add_argument("--near-cpus", default="", help="processors of the near gateway, e.g. 0-5")
    p.add_argument("--far-cpus", default="", help="processors of the far gateway, e.g. 0-5")
    p.add_argument("--debug", default="", help="loggers at debug in both gateways, e.g. s2s")
    p.add_argument("--keep-logs", default="", help="directory to copy the gateways' output into")
    p.add_argument("--out", default=os.path.join(load.ROOT, "results", "bench-burst.md"))
    args = p.parse_args()
    load.keep_logs_in(args.keep_logs)
    raised = True
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (args.nofile, args.nofile))
    except (ValueError, OSError):
        raised = False
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    spinning = [multiprocessing.Process(target=spin, args=(cpu_list(args.spin_cpus),), daemon=True)
                for _ in range(args.spin)]
    for loop in spinning:
        loop.start()
    args.spinning = [loop.pid for loop in spinning]
    try:
        rows = [burst(args, n) for n in load.numbers(args.counts)]
    finally:
        for loop in spinning:
            loop.kill()
            loop.join()
    text = report(rows, args, nofile, raised)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    return 0 if all(r["whole"] == r["n"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
