"""A fast session beside slow readers, through a gateway pair on loopback.

fast_session(binary, n, ...) starts a fresh pair of the given zelt-gateway
binary, both bridges with session buffers of 5MB (session_buffer_size). N
clients (none for the reference) push without end, far more than their
windows, toward a server that reads every other session at `rate` bit/s and
the rest not at all past the session's number. Once all N have reached the
server and `fill` seconds more have passed (their windows and buffers
filled), one fast session moves `size` bytes each way at once, every byte
checked, and its time is taken: from the client's connect until both the
download and the upload have ended whole. Clients, servers and the fast
session's two ends each run in a process of their own (bench/load/peers.py).

Each gateway's Rss is sampled every half second, and the CPU it used during
the fill and during the fast transfer taken, in all and on its busiest
thread; its debug "Buffers" lines give the transport's own count of the
bytes it holds ("process held") against its budget; the load is kept until
`hold` seconds after the last slow session reached the server, so that every
slow connection has logged its periodic line (every 20 s) under load. A fast
session that has not ended within `limit` seconds is hung: the result then
holds what each end had moved and the last lines both gateways logged of its
connection. Everything started is stopped before the function returns,
whatever happened.
"""
import re
import socket
import subprocess
import time

import load
import peers

FAST = 1 << 24  # the fast session's number, above every slow one's
BRIDGE = 'session_buffer_size = "5MB"\n'
# The transport's debug lines that dump a handshake's fields, one field each.
FIELD = re.compile(r"^\s+\d+\s+\d+ \(")
# A connection's closing statistics: the blocks its receiver refused.
REFUSED = re.compile(r"^shutdown \w+ tx\(.*\) rx\(blk_tot:\d+ blk_drp:(\d+)")


def connection_lines(text, sock, before):
    """The transport lines a gateway logged of one connection before the time
    of day `before`, without the field dumps of its handshake."""
    lines = []
    for line in text.splitlines():
        if "|zelt.io-c|" in line and load.clock_seconds(line) < before:
            s, _, what = line.split("|", 3)[3].partition(":")
            if s == sock and not FIELD.match(what):
                lines.append(line)
    return lines


def fast_connection(near_text, far_text, since):
    """The socket prefixes in the near and the far gateway of the one
    transport connection the near gateway opened after the time of day
    `since` (None where not found)."""
    near = uuid = far = None
    for t, sock, what in load.transport_lines(near_text):
        if t >= since and what.startswith("Connecting to") and near is None:
            near = sock
        elif sock == near and what.startswith("generated uuid "):
            uuid = what.split()[2]
    for _, sock, what in load.transport_lines(far_text):
        if uuid and what.startswith(f"ZELT Start uuid={uuid}"):
            far = sock
    return near, far


def refused_blocks(text, sock):
    """The data blocks the receiver of one connection refused (its window was
    full), from its closing statistics; None where not logged."""
    for _, s, what in load.transport_lines(text):
        if s == sock:
            m = REFUSED.search(what)
            if m:
                return int(m.group(1))
    return None


def fast_times(client, server, size):
    """(whole, seconds in all, seconds of the upload, seconds of the
    download, note) of the fast session from both ends' status."""
    start = client["start"]
    up = server["end"] - start if server and server["end"] is not None else None
    down = client["end"] - start if client["end"] is not None else None
    whole = (up is not None and down is not None and client["got"] == size and client["exact"]
             and not client["error"] and server["got"] == size and server["exact"]
             and server["sent"] == size and not server["error"])
    note = "; ".join(e for e in (client["error"], server and server["error"]) if e)
    return whole, max(up, down) if whole else None, up, down, note


def slow_reads(servers, all_read=False):
    """Bytes the slow readers have read so far, and how many they are."""
    got = [st["got"] for sid, st in servers["sessions"].items() if all_read or sid % 2 == 0]
    return sum(got), len(got)


def fast_session(binary, n, fill=15, size=200 << 20, limit=180, rate=1e6, hold=22,
                 all_read=False, paced=False):
    port = load.free_port(socket.SOCK_STREAM)
    listener = socket.create_server(("127.0.0.1", port), backlog=max(128, n + 1))
    pair = load.Pair(binary, port, transport_level="debug", bridge=BRIDGE)
    res = {"n": n, "gateway": binary, "size": size, "fill": fill, "rate": rate,
           "all_read": all_read, "paced": paced}
    parties = {}
    samples = []
    tcp_pages = []
    t0 = time.monotonic()

    def wait(seconds, done=lambda: False):
        """Samples both gateways' Rss every half second for `seconds` or
        until done(); returns done()."""
        end = time.monotonic() + seconds
        while True:
            samples.append((time.monotonic() - t0, *load.rss_of(pair)))
            tcp_pages.append((time.monotonic() - t0, load.kernel_tcp()["pages"]))
            if done() or time.monotonic() >= end:
                return done()
            time.sleep(0.5)

    try:
        base = load.rss_of(pair)
        res["base"] = {"near": base[0], "far": base[1]}
        if n:
            # The server's sockets hold little, so that what the readers have
            # not taken waits in the gateways.
            parties["servers"] = peers.Party(
                peers.serve, listener, n,
                {"up": None, "down": 0, "rate": rate, "idle_odd": not all_read,
                 "rcvbuf": 64 << 10})
            # Paced clients send no faster than their readers read, so that
            # the gateways hold next to nothing for them: the same sessions
            # at the same rate, for what they cost in processor time alone.
            parties["clients"] = peers.Party(peers.drive, pair.near_port, list(range(n)), None, 0,
                                             up_rate=rate if paced else 0)
            if not wait(60, lambda: len(parties["servers"].ask("status")["sessions"]) >= n):
                # The server would take the fast session for a slow one.
                raise RuntimeError(f"only {len(parties['servers'].ask('status')['sessions'])} of "
                                   f"{n} slow sessions reached the server within 60 s")
            res["all_in"] = time.monotonic() - t0
            filling = [load.thread_cpu(gw.proc.pid) for gw in (pair.near, pair.far)]
            wait(fill - 1)
            pushed = parties["clients"].ask("status")["sessions"]
            wait(1)
            now = parties["clients"].ask("status")["sessions"]
            idle = [sid for sid in now if sid % 2]
            count = max(1, len(idle))
            res["pushed"] = (sum(now[s]["sent"] for s in idle) / count,
                             sum(now[s]["sent"] - pushed[s]["sent"] for s in idle) / count)
            slow_before = slow_reads(parties["servers"].ask("status"), all_read)
        since = load.clock_of_day(time.time())
        threads = [load.thread_cpu(gw.proc.pid) for gw in (pair.near, pair.far)]
        kernel_before = load.kernel_tcp()
        fast_start = time.monotonic() - t0
        if n:
            # What the slow sessions cost the gateways by themselves.
            res["cpu_fill"] = {
                name: load.busiest(before, now, fast_start - res["all_in"])
                for name, before, now in zip(("near", "far"), filling, threads)}
        parties["fast_server"] = peers.Party(peers.serve, listener, 1,
                                             {"up": size, "down": size, "rate": 0})
        parties["fast_client"] = peers.Party(peers.drive, pair.near_port, [FAST], size, size)

        def fast_ended():
            client = parties["fast_client"].ask("status")["sessions"][FAST]
            server = parties["fast_server"].ask("status")["sessions"].get(FAST)
            return client["closed"] and (server is None or server["closed"] or client["error"])

        ended = wait(limit, fast_ended)
        fast_end = time.monotonic() - t0
        kernel_after = load.kernel_tcp()
        res["kernel_tcp"] = {k: kernel_after[k] - kernel_before[k] for k in load.KERNEL_TCP}
        res["kernel_tcp"].update(
            limits=kernel_after["limits"],
            pages=max(p for t, p in tcp_pages if t >= fast_start - 0.5))
        res["cpu"] = {
            name: load.busiest(before, load.thread_cpu(gw.proc.pid), fast_end - fast_start)
            for name, gw, before in zip(("near", "far"), (pair.near, pair.far), threads)}
        until = load.clock_of_day(time.time())
        res["load"] = load.load_average()
        client = parties["fast_client"].ask("status")["sessions"][FAST]
        server = parties["fast_server"].ask("status")["sessions"].get(FAST)
        if n:
            slow_after = slow_reads(parties["servers"].ask("status"), all_read)
            span = fast_end - fast_start
            res["readers_share"] = ((slow_after[0] - slow_before[0]) * 8 / span / rate /
                                    max(1, slow_after[1]))
        if not ended:
            # What the near gateway's side of the fast client's connection
            # holds: its state and queues say whether the gateway still reads.
            res["near_socket"] = subprocess.run(
                ["ss", "-tanH", f"sport = :{pair.near_port} and dport = :{client['port']}"],
                capture_output=True, text=True).stdout.splitlines()
        if n:
            wait(res["all_in"] + hold - (time.monotonic() - t0))
        else:
            wait(1)  # the fast connection's close and its last lines
    finally:
        torn = load.clock_of_day(time.time())
        finals = peers.stop_all(parties)
        near_out, far_out = pair.near.text(), pair.far.text()
        pair.stop()
        listener.close()
    whole, seconds, up, down, note = fast_times(client, server, size)
    res.update(whole=whole, seconds=seconds, up=up, down=down, note=note, ended=ended,
               client=client, server=server, fast_window=(fast_start, fast_end), samples=samples)
    in_fast = [s for s in samples if fast_start <= s[0] <= fast_end] or samples[-1:]
    res["peak"] = {"near": max(s[1] for s in samples), "far": max(s[2] for s in samples),
                   "near_fast": max(s[1] for s in in_fast), "far_fast": max(s[2] for s in in_fast)}
    near_sock, far_sock = fast_connection(near_out, far_out, since)
    res["refused"] = {"near": refused_blocks(near_out, near_sock),
                      "far": refused_blocks(far_out, far_sock)}
    res["buffers"] = {}
    for name, text, sock in (("near", near_out, near_sock), ("far", far_out, far_sock)):
        lines = list(load.buffer_lines(text))
        res["buffers"][name] = {
            "all": load.buffer_peaks(lines),
            "fast_window": load.buffer_peaks(l for l in lines if since <= l[0] <= until),
            "fast_conn": [f for _, s, f in lines if s == sock]}
    if not ended:
        res["fast_lines"] = {"near": connection_lines(near_out, near_sock, torn)[-15:],
                             "far": connection_lines(far_out, far_sock, torn)[-15:]}
    if n:
        slow = [st for st in list(finals["servers"]["sessions"].values()) +
                list(finals["clients"]["sessions"].values())]
        res["errors"] = sorted({st["error"] for st in slow if st["error"]})
        res["slow_named"] = len(finals["servers"]["sessions"])
    res["odd"] = {"near": load.odd_lines(near_out, torn), "far": load.odd_lines(far_out, torn)}
    res["stopped"] = {"near": pair.near.stopped, "far": pair.far.stopped}
    print(f"fast session beside {n} ({binary}): "
          + (f"{seconds:.2f} s" if whole else f"not whole ({'ended' if ended else 'hung'}: "
             f"{note or 'no error'})")
          + f", peak Rss near {res['peak']['near'] / 1024:.0f} far {res['peak']['far'] / 1024:.0f} "
          f"MiB ({res['load']})", flush=True)
    return res
