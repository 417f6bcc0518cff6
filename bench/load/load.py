#!/usr/bin/env python3
"""Load figures of a gateway pair on loopback, run by hand.

    bench/load/load.py [--build build] [--gateway PATH] [--counts 0,500,2000]
                       [--idle-cpu-seconds 20] [--setup-threads 0,2,16] [--setup-at-once 1,50]
                       [--slow-seconds 60] [--slow-readers 1,20,200] [--slow-rate 1e6]
                       [--slow-each-mib 64] [--slow-limit 120]

Four measurements of the real zelt-gateway binaries (--gateway, by default
the one in --build: a near gateway taking TCP and connecting over the
transport, a far gateway forwarding to a TCP server in this script):

1. Idle sessions: for each count N, a fresh pair carries N sessions, each
   with a small request that reached the server, then sits idle; the resident
   and proportional set sizes of each gateway (/proc/<pid>/smaps_rollup) give
   the memory per idle session, and the CPU time each gateway spends over
   --idle-cpu-seconds (/proc/<pid>/stat) its idle cost.
2. Set-up latency: for each near thread_count of --setup-threads and each
   count of --setup-at-once, that many clients at once connect, send a byte
   and wait for it to come back from an echo server behind the far gateway
   (thread_count 0: straight to the echo server, the floor of this script).
   The near gateway's debug lines, timed to the microsecond, split each
   transport connect into its handshake and its path probing.
3. Connect rate: how long the near gateway takes to open the sessions with
   its default two event-loop threads and with 64 (no transport connect
   holds a thread, so the two should not differ).
4. Slow consumers: for each count N of --slow-readers, N sessions at once,
   each carrying far more than a transport connection's receive window
   (--slow-mib in all, split between them, at least 8 MiB each, or
   --slow-each-mib each) toward a server that reads each at --slow-rate
   bit/s for --slow-seconds from its first byte; both gateways' memory is
   sampled every second, then the server reads at full speed to the end, the
   bytes are checked (bench/load/peers.py: clients and server each in a
   process of their own). A session still open --slow-limit seconds after the
   slow phase is hung, and closed. The near gateway's sender summaries give
   the share of blocks sent again, over the whole transfer and, from its
   periodic lines, while the readers were slow; the debug "Buffers" lines the
   windows and the bytes held against the process's budget; the lines at
   warning or above, or telling of a failure, what went wrong.

Writes results/bench-load.md and prints it. Every figure comes with the load
average at the time it was taken.
"""
import argparse
import math
import multiprocessing
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import peers

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Lines start with the time to the microsecond, then logger and level.
# A directory to copy each gateway's output into as it stops (--keep-logs).
KEEP_LOGS = None
LOGGING_HEAD = 'global_pattern = "%H:%M:%S.%f|%n|%l|%v"\n[[sink]]\nname = "console"\ntype = "stdout_sink_mt"\n'


def keep_logs_in(directory):
    """Makes every gateway stopped from now on leave a copy of its output in
    directory (nothing for an empty name)."""
    global KEEP_LOGS
    if directory:
        KEEP_LOGS = directory
        os.makedirs(directory, exist_ok=True)


def logging_config(transport_level, debug=(), info=()):
    """The logging file: the transport's lines at transport_level, the
    application's loggers at info or warn, those named in debug at debug and
    those named in info at info at least."""
    return LOGGING_HEAD + "".join(
        f'[[logger]]\nname = "{name}"\nsinks = ["console"]\n'
        f'level = "{"debug" if name in debug else "info" if name in info else level}"\n'
        for name, level in (("gateway", "info"), ("s2s", "warn"), ("zelt.io-cpp", "warn"),
                            ("zelt.io-c", transport_level)))


# Clients under way that the server has not seen yet: the near gateway
# listens with a backlog of 128.
UNSEEN = 64
MIB = 1 << 20
# The bridges' session_buffer_size, left at its default: each session fills
# the one of its two buffers that carries the transfer.
SESSION_BUFFER = 5 * MIB


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# The kernel's counters of TCP memory pressure (/proc/net/netstat): the
# segments dropped for want of receive memory, and the queues pruned to
# make room. The host is under pressure from the second of net.ipv4.tcp_mem's
# pages until it is back below the first.
KERNEL_TCP = ("TCPRcvQDrop", "PruneCalled")


# net.ipv4.tcp_mem is the host's alone: /proc/sys shows it only in the host's
# first network namespace, though it holds in every other. A bench run in a
# namespace of its own (in_own_netns) reads it before it enters and is handed
# it in this variable.
TCP_MEM_ENV = "ZELT_BENCH_TCP_MEM"


def tcp_mem():
    """The three figures of net.ipv4.tcp_mem (pages), or None in a network
    namespace that was not handed them."""
    try:
        with open("/proc/sys/net/ipv4/tcp_mem") as f:
            text = f.read()
    except FileNotFoundError:
        text = os.environ.get(TCP_MEM_ENV, "")
    return [int(v) for v in text.split()] or None


def in_own_netns(name, argv):
    """Runs the command argv in a fresh network namespace `name` that has only
    its loopback, so that the kernel's counters there and the traffic on it
    are the run's own, and removes the namespace after; the host's tcp_mem
    goes along in TCP_MEM_ENV. Needs root. Returns the command's exit status."""
    env = dict(os.environ)
    limits = tcp_mem()
    if limits:
        env[TCP_MEM_ENV] = " ".join(map(str, limits))
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        return subprocess.run(["ip", "netns", "exec", name, *argv], env=env).returncode
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)


def kernel_tcp():
    """{counter: value so far} of KERNEL_TCP (the network namespace's own),
    and "pages": the pages all TCP sockets of the host hold now
    (/proc/net/sockstat, the host's in any namespace), against "limits": the
    three of net.ipv4.tcp_mem (pressure from the second; None where unknown,
    see tcp_mem)."""
    out = {}
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            row = dict(zip(names.split()[1:], map(int, values.split()[1:])))
            out.update({k: row.get(k, 0) for k in KERNEL_TCP})
    with open("/proc/net/sockstat") as f:
        tcp = next(line.split() for line in f if line.startswith("TCP:"))
    out["pages"] = int(tcp[tcp.index("mem") + 1])
    out["limits"] = tcp_mem()
    return out


def cpu_seconds(pid, task=None):
    """User plus system CPU time of a process (or of one of its threads)
    so far, in seconds."""
    with open(f"/proc/{pid}/task/{task}/stat" if task else f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields; the split began at the 3rd.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """{thread id: (name, CPU seconds so far)} of a process's threads."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                out[task] = (f.read().strip(), cpu_seconds(pid, task))
        except OSError:
            pass  # a thread that ended meanwhile
    return out


def busiest(before, after, seconds):
    """(cores the process used, name and share of a core of its busiest
    thread) between two thread_cpu() readings `seconds` apart."""
    spent = {t: after[t][1] - before.get(t, (None, 0.0))[1] for t in after}
    if not spent or seconds <= 0:
        return 0.0, "-", 0.0
    top = max(spent, key=spent.get)
    return sum(spent.values()) / seconds, after[top][0], spent[top] / seconds


def median(values):
    v = sorted(values)
    return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2


def memory(pid):
    """Rss, Pss, Private_Dirty of a process in KiB, from smaps_rollup."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts and parts[0].rstrip(":") in ("Rss", "Pss", "Private_Dirty", "Anonymous"):
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


class Gateway:
    """A zelt-gateway of binary with the given sides; cpus: the processors it
    runs on, every thread of it (None: those of this script)."""

    def __init__(self, binary, local, forward, general="", transport_level="info", bridge="",
                 debug=(), info=(), cpus=None):
        self.dir = tempfile.TemporaryDirectory(prefix="zelt-bench-load-")
        d = self.dir.name
        with open(os.path.join(d, "logging.toml"), "w") as f:
            f.write(logging_config(transport_level, debug, info))
        with open(os.path.join(d, "gateway.toml"), "w") as f:
            f.write(f"{general}\n[[bridge]]\n{bridge}\n[bridge.local]\n{local}\n"
                    f"[bridge.forward]\n{forward}\n")
        self.out = open(os.path.join(d, "stdout.txt"), "w+")
        # Pinned before it runs, so that the threads it starts inherit the set.
        self.proc = subprocess.Popen([binary, "-c", os.path.join(d, "gateway.toml")],
                                     stdout=self.out, stderr=subprocess.STDOUT, cwd=d,
                                     preexec_fn=None if cpus is None else
                                     lambda: os.sched_setaffinity(0, cpus))
        deadline = time.time() + 10
        while time.time() < deadline:
            if "->" in self.text():
                return
            time.sleep(0.05)
        raise RuntimeError("gateway did not start:\n" + self.text())

    def text(self):
        with open(self.out.name) as f:
            return f.read()

    def stop(self):
        """Stops the gateway; self.stopped then tells how: its exit status
        after SIGTERM, or that it had to be killed 20 s later."""
        self.proc.terminate()
        try:
            self.stopped = f"exit {self.proc.wait(20)}"
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.stopped = "killed: no exit within 20 s of SIGTERM"
        self.out.close()
        if KEEP_LOGS:
            shutil.copy(self.out.name, os.path.join(KEEP_LOGS, f"gateway-{self.proc.pid}.txt"))
        self.dir.cleanup()


def side(protocol, port):
    return f'protocol = "{protocol}"\nhost = "127.0.0.1"\nport = {port}\n'


def gateway_in(build):
    # Absolute: each gateway runs in a directory of its own.
    return os.path.join(os.path.abspath(build), "zelt-gateway")


class Pair:
    """A near gateway (TCP in, transport out) with `threads` event-loop
    threads and a far one (transport in, TCP out to server_port) with
    far_threads, both of the given binary; bridge: extra lines of both
    bridges' settings; debug: the loggers both log at debug; info: those
    both log at info at least; near_cpus and far_cpus: the processors each
    runs on (None: those of this script)."""

    def __init__(self, binary, server_port, threads=None, transport_level="info", far_threads=None,
                 bridge="", debug=(), info=(), near_cpus=None, far_cpus=None):
        self.udp = free_port(socket.SOCK_DGRAM)
        self.near_port = free_port(socket.SOCK_STREAM)

        def general(n):
            return f"[general]\nthread_count = {n}\n" if n else ""

        self.far = Gateway(binary, side("zelt", self.udp), side("tcp", server_port),
                           general(far_threads), transport_level, bridge, debug, info, far_cpus)
        self.near = Gateway(binary, side("tcp", self.near_port), side("zelt", self.udp),
                            general(threads), transport_level, bridge, debug, info, near_cpus)

    def stop(self):
        self.near.stop()
        self.far.stop()


class HoldingServer:
    """Accepts connections, reads each one's 100-byte request and holds it."""

    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", port), backlog=4096)
        self.seen = 0
        self.held = []
        self.cond = threading.Condition()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                s, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.take, args=(s,), daemon=True).start()

    def take(self, s):
        got = b""
        while len(got) < 100:
            chunk = s.recv(100 - len(got))
            if not chunk:
                break
            got += chunk
        with self.cond:
            self.held.append(s)
            self.seen += 1
            self.cond.notify_all()

    def close(self):
        self.listener.close()
        for s in self.held:
            s.close()


def open_sessions(near_port, server, n):
    """Opens n sessions; returns (clients, seconds)."""
    clients = []
    start = time.monotonic()
    for i in range(n):
        with server.cond:
            server.cond.wait_for(lambda: len(clients) - server.seen < UNSEEN, timeout=60)
        c = socket.create_connection(("127.0.0.1", near_port))
        c.sendall(bytes([i % 251]) * 100)
        clients.append(c)
    with server.cond:
        if not server.cond.wait_for(lambda: server.seen >= n, timeout=300):
            raise RuntimeError(f"only {server.seen} of {n} sessions reached the server")
    return clients, time.monotonic() - start


def idle_sessions(binary, counts, cpu_window):
    rows = []
    for n in counts:
        port = free_port(socket.SOCK_STREAM)
        server = HoldingServer(port)
        pair = Pair(binary, port, threads=64)
        clients, seconds = open_sessions(pair.near_port, server, n)
        time.sleep(5)  # past the sessions' start-up timers
        gateways = (("near", pair.near), ("far", pair.far))
        before = {name: cpu_seconds(gw.proc.pid) for name, gw in gateways}
        t0 = time.monotonic()
        time.sleep(cpu_window)
        elapsed = time.monotonic() - t0
        row = {"n": n, "open_s": seconds, "load": load_average()}
        for name, gw in gateways:
            row[name] = memory(gw.proc.pid)
            row[name]["cpu"] = (cpu_seconds(gw.proc.pid) - before[name]) / elapsed
        rows.append(row)
        print(f"idle {n}: near {row['near']} far {row['far']} ({row['load']})", flush=True)
        for c in clients:
            c.close()
        pair.stop()
        server.close()
    return rows


def echo_forever(listener):
    """Sends back whatever each accepted connection sends, in one thread."""
    sel = selectors.DefaultSelector()
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is listener:
                s, _ = listener.accept()
                sel.register(s, selectors.EVENT_READ)
                continue
            try:
                chunk = key.fileobj.recv(4096)
                key.fileobj.sendall(chunk)  # a few bytes: the socket takes them at once
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(key.fileobj)
                key.fileobj.close()


class EchoServer:
    """An echo server in a process of its own, so that it shares no
    interpreter lock with the clients being timed."""

    def __init__(self, port):
        listener = socket.create_server(("127.0.0.1", port), backlog=1024)
        self.proc = multiprocessing.Process(target=echo_forever, args=(listener,), daemon=True)
        self.proc.start()
        listener.close()

    def close(self):
        self.proc.terminate()
        self.proc.join()


def clock_seconds(line):
    """Seconds since midnight of a line that starts with %H:%M:%S.%f."""
    h, m, sec = line.split("|", 1)[0].split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


def transport_lines(text):
    """(seconds, socket prefix, message) of each transport line of a gateway."""
    for line in text.splitlines():
        if "|zelt.io-c|" in line:
            sock, _, what = line.split("|", 3)[3].partition(":")
            yield clock_seconds(line), sock, what


def connect_phases(near_text, far_text):
    """(handshake, probing) seconds of each transport connect, from the debug
    lines of both gateways (one clock): the handshake from the near gateway's
    "Connecting to" to its "handshake established", the probing from there to
    the later of the two gateways' "ZELT Start" lines of that connection."""
    started = {}
    for t, _, what in transport_lines(far_text):
        if what.startswith("ZELT Start uuid="):
            started[what.split()[2]] = t
    marks = {}
    phases = []
    for t, sock, what in transport_lines(near_text):
        if what.startswith("Connecting to"):
            marks[sock] = [t, None]
        elif what.startswith("handshake established") and sock in marks:
            marks[sock][1] = t
        elif what.startswith("ZELT Start uuid=") and sock in marks:
            (begin, shaken), uuid = marks.pop(sock), what.split()[2]
            if shaken is not None and uuid in started:
                phases.append((shaken - begin, max(t, started[uuid]) - shaken))
    return phases


def echo_rounds(port, at_once, rounds):
    """`rounds` times over, `at_once` clients at once connect to the port,
    send a byte and wait for it back; returns the seconds of each client and
    of each round (first connect to last byte back). One thread drives all
    clients through non-blocking sockets, so that starting them costs little."""
    each, whole = [], []
    sel = selectors.DefaultSelector()
    for _ in range(rounds):
        spans = []
        for _ in range(at_once):
            c = socket.socket()
            c.setblocking(False)
            t0 = time.monotonic()
            c.connect_ex(("127.0.0.1", port))
            sel.register(c, selectors.EVENT_WRITE, t0)
        deadline = time.monotonic() + 60
        while sel.get_map() and time.monotonic() < deadline:
            for key, events in sel.select(1.0):
                c = key.fileobj
                if events & selectors.EVENT_WRITE:
                    if c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        c.send(b"x")
                        sel.modify(c, selectors.EVENT_READ, key.data)
                        continue
                elif c.recv(1) == b"x":
                    spans.append((key.data, time.monotonic()))
                sel.unregister(c)
                c.close()
        for key in list(sel.get_map().values()):
            sel.unregister(key.fileobj)
            key.fileobj.close()
        if len(spans) < at_once:
            raise RuntimeError(f"{at_once - len(spans)} of {at_once} set-ups did not echo")
        each += [end - begin for begin, end in spans]
        whole.append(max(end for _, end in spans) - min(begin for begin, _ in spans))
        time.sleep(0.5)  # the closes cross before the next round
    return each, whole


def setup_latency(binary, threads, at_once, rounds):
    """Set-up latency through the pair; with threads 0, straight to the echo
    server, the floor this script and the machine set."""
    port = free_port(socket.SOCK_STREAM)
    server = EchoServer(port)
    pair = Pair(binary, port, threads=threads, transport_level="debug") if threads else None
    each, whole = echo_rounds(pair.near_port if pair else port, at_once, rounds)
    load = load_average()
    phases = []
    if pair:
        phases = connect_phases(pair.near.text(), pair.far.text())
        pair.stop()
    server.close()
    row = {"threads": threads, "at_once": at_once, "rounds": rounds, "each": median(each),
           "each_max": max(each), "whole": median(whole), "load": load,
           "handshake": median([h for h, _ in phases]) if phases else None,
           "probing": median([p for _, p in phases]) if phases else None}
    print(f"set-up {at_once} at once with {threads} threads: all in {row['whole'] * 1e3:.1f} ms, "
          f"each {row['each'] * 1e3:.1f} ms ({load})", flush=True)
    return row


def connect_rate(binary, n, threads):
    port = free_port(socket.SOCK_STREAM)
    server = HoldingServer(port)
    pair = Pair(binary, port, threads=threads)
    clients, seconds = open_sessions(pair.near_port, server, n)
    load = load_average()
    for c in clients:
        c.close()
    pair.stop()
    server.close()
    print(f"connect {n} with {threads} threads: {seconds:.1f} s ({load})", flush=True)
    return {"n": n, "threads": threads, "s": seconds, "load": load}


def sender_blocks(text):
    """(blocks sent, of which sent again) of each sender summary in a
    gateway's output."""
    return [(int(m[1]), int(m[2])) for m in re.finditer(
        r"Session Statistics \[Sender\].*?bl_total (\d+) bl_orig \d+ bl_rex (\d+)", text)]


def clock_of_day(when):
    """Seconds since local midnight of an epoch time, as the log lines give it."""
    t = time.localtime(when)
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + when % 1


def sender_blocks_before(text, until):
    """(blocks sent, of which sent again) of each connection by its last
    periodic sender line before the time of day `until`."""
    last = {}
    for t, sock, what in transport_lines(text):
        m = re.match(r"Sender bl t/o/r/dl=(\d+)/\d+/(\d+)/", what)
        if m and t < until:
            last[sock] = (int(m[1]), int(m[2]))
    return list(last.values())


BUFFERS = re.compile(r"Buffers rx held/ready/win=(\d+)/\d+/(\d+) tx held/win=(\d+)/(\d+) .*"
                     r"process held/budget=(\d+)/(\d+)")
BUFFER_KEYS = ("rx_held", "rx_win", "tx_held", "tx_win", "process_held", "budget")


def buffer_lines(text):
    """(seconds of the day, socket prefix, figures) of each debug "Buffers"
    line of a gateway's output (one per connection every 20 s and one at its
    close), the figures in bytes under BUFFER_KEYS."""
    for t, sock, what in transport_lines(text):
        m = BUFFERS.match(what)
        if m:
            yield t, sock, dict(zip(BUFFER_KEYS, map(int, m.groups())))


def buffer_peaks(lines):
    """The largest figure of each key over Buffers lines, the median receive
    window and the count of lines."""
    lines = list(lines)
    peaks = {k: max((f[k] for _, _, f in lines), default=0) for k in BUFFER_KEYS}
    peaks["rx_win_median"] = median([f["rx_win"] for _, _, f in lines]) if lines else 0
    peaks["lines"] = len(lines)
    return peaks


# Words of a line at info that tells of something gone wrong.
AMISS = re.compile(r"reset|timed out|refused|abort|fail|error|broken|stuck", re.I)


def odd_lines(text, before, most=8):
    """The lines of a gateway's output at warning or above, and those at info
    that tell of a reset, a time-out, a refusal or a failure, logged before
    the time of day `before` (the teardown, whose closes reset sessions): (how
    many, and [(count, first line)] of the `most` most frequent texts, the
    numbers and identifiers of a line left out of its text)."""
    groups = {}
    total = 0
    for line in text.splitlines():
        parts = line.split("|", 3)
        if len(parts) < 4 or parts[2] in ("debug", "trace") or "Statistics" in parts[3]:
            continue
        if clock_seconds(line) >= before:
            continue
        if parts[2] == "info" and not AMISS.search(parts[3]):
            continue
        total += 1
        key = parts[1] + parts[2] + re.sub(r"[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}|\d+", "#",
                                           parts[3])
        count, first = groups.get(key, (0, line))
        groups[key] = (count + 1, first)
    return total, sorted(groups.values(), key=lambda g: -g[0])[:most]


def wait_for_summaries(gateway, n, seconds=30):
    """Waits until the gateway has logged n sender summaries (they come once
    the transport's close exchanges are over), at most `seconds`."""
    deadline = time.time() + seconds
    while time.time() < deadline and gateway.text().count("Session Statistics [Sender]") < n:
        time.sleep(0.2)


def rss_of(pair):
    return memory(pair.near.proc.pid)["Rss"], memory(pair.far.proc.pid)["Rss"]


def slow_consumer(binary, n, each, slow_seconds, rate_bps, limit=120):
    """N sessions at once, each `each` bytes from clients at full speed toward
    a server that reads each at rate_bps for slow_seconds from its first byte,
    then at full speed to the end; both gateways' Rss is sampled every second.
    A session still open `limit` seconds after the slow phase is hung; it is
    closed then."""
    port = free_port(socket.SOCK_STREAM)
    listener = socket.create_server(("127.0.0.1", port), backlog=max(128, n))
    pair = Pair(binary, port, threads=min(64, max(2, n)), transport_level="debug")
    result = {"n": n, "each": each, "gateway": binary}
    parties = {}
    try:
        base = rss_of(pair)
        t0 = time.monotonic()
        slow_end = clock_of_day(time.time() + slow_seconds)
        # The server's sockets hold little, so that what the readers have not
        # taken waits in the gateways.
        parties["servers"] = peers.Party(peers.serve, listener, n,
                                         {"up": each, "down": 0, "rate": rate_bps,
                                          "slow_seconds": slow_seconds, "rcvbuf": 64 << 10})
        parties["clients"] = peers.Party(peers.drive, pair.near_port, list(range(n)), each, 0)
        samples = []
        while True:
            samples.append((time.monotonic() - t0, *rss_of(pair)))
            open_ = [c for c in parties["clients"].ask("status")["sessions"].values()
                     if not c["closed"]]
            if not open_ or time.monotonic() - t0 > slow_seconds + limit:
                break
            time.sleep(1)
        result.update(seconds=time.monotonic() - t0, load=load_average(), samples=samples,
                      base={"near": base[0], "far": base[1]})
    finally:
        torn = clock_of_day(time.time())
        finals = peers.stop_all(parties)
        wait_for_summaries(pair.near, n)
        near_out, far_out = pair.near.text(), pair.far.text()
        pair.stop()
        listener.close()
    served, driven = finals["servers"]["sessions"], finals["clients"]["sessions"]
    result["whole"] = len(served) == n and all(
        st["got"] == each and st["exact"] and st["end"] is not None and not st["error"]
        for st in served.values()) and all(
        c["end"] is not None and not c["error"] for c in driven.values())
    result["hung"] = [(sid, c["sent"], served.get(sid, {}).get("got"))
                      for sid, c in sorted(driven.items()) if c["end"] is None and not c["error"]]
    result["errors"] = sorted({st["error"] for st in list(served.values()) + list(driven.values())
                               if st["error"]})
    # What each reader took while it was slow, against what it asked for.
    shares = []
    for st in served.values():
        end = st["end"] if st["end"] is not None else math.inf
        span = min(slow_seconds, end - st["first"])
        took = (st["slow_got"] if st["slow_got"] is not None else st["got"]) - peers.ID_LEN
        if span > 0:
            shares.append(took * 8 / span / rate_bps)
    result["reader_share"] = (sum(shares) / len(shares), min(shares)) if shares else None
    result["blocks"] = sender_blocks(near_out)
    result["slow_blocks"] = sender_blocks_before(near_out, slow_end)
    result["buffers"] = {"near": buffer_peaks(buffer_lines(near_out)),
                         "far": buffer_peaks(buffer_lines(far_out))}
    result["far_stats"] = [l for l in far_out.splitlines() if "Session Statistics" in l][:2]
    result["near_stats"] = [l for l in near_out.splitlines() if "Session Statistics" in l][:2]
    result["odd"] = {"near": odd_lines(near_out, torn), "far": odd_lines(far_out, torn)}
    result["stopped"] = {"near": pair.near.stopped, "far": pair.far.stopped}
    print(f"slow consumers {n} ({binary}): whole={result['whole']} in {result['seconds']:.0f} s, "
          f"{len(result['hung'])} hung", flush=True)
    return result


def ms(seconds):
    return "-" if seconds is None else f"{seconds * 1e3:.1f}"


def resent(res):
    """The share of blocks the near gateway sent again, as a sentence: over
    the whole transfer and, by its periodic lines, while the readers were
    slow."""
    blocks = res["blocks"]
    if not blocks:
        return "No sender summary"
    shares = [100 * rex / total for total, rex in blocks if total]
    total = sum(t for t, _ in blocks)
    again = sum(r for _, r in blocks)
    text = (f"Blocks sent again by the near gateway: {again} of {total} "
            f"({100 * again / total:.2f} %); per session mean "
            f"{sum(shares) / len(shares):.2f} %, most {max(shares):.2f} % "
            f"({len(blocks)} sender summaries)")
    early = res["slow_blocks"]
    if early and sum(t for t, _ in early):
        total = sum(t for t, _ in early)
        again = sum(r for _, r in early)
        text += (f". While the readers were slow, by the last periodic sender lines before "
                 f"the slow phase ended: {again} of {total} ({100 * again / total:.2f} %)")
    return text


def peak_growth(res):
    """The largest Rss of each gateway over the samples less its idle Rss, KiB."""
    return {"near": max(x[1] for x in res["samples"]) - res["base"]["near"],
            "far": max(x[2] for x in res["samples"]) - res["base"]["far"]}


def oddities(res):
    """What went wrong in a run, as lines of a report: sessions hung, errors
    the clients and the server met, the gateways' odd lines and how they
    stopped."""
    lines = []
    if res.get("hung"):
        lines.append(f"- {len(res['hung'])} session(s) hung (client sent, server got): "
                     + ", ".join(f"{sid} ({sent}, {got})" for sid, sent, got in res["hung"][:10]))
    if res.get("errors"):
        lines.append("- errors met by the clients and the server: " + "; ".join(res["errors"][:10]))
    for name in ("near", "far"):
        total, groups = res["odd"][name]
        if total:
            lines.append(f"- {name} gateway, {total} line(s) at warning or above or telling of "
                         f"a failure; most frequent:")
            lines += [f"  - {count} x `{first[:300]}`" for count, first in groups]
        if not res["stopped"][name].startswith("exit"):
            lines.append(f"- {name} gateway {res['stopped'][name]}")
    return lines


def slow_section(res, rate, slow_seconds):
    """The report of one slow-consumer run."""
    growth = peak_growth(res)
    buf = res["buffers"]
    share = res["reader_share"]
    share_text = ("" if share is None else
                  f" While slow, the readers took {100 * share[0]:.0f} % of the rate they asked "
                  f"for on average, the slowest {100 * share[1]:.0f} %.")
    lines = ["", f"## Slow consumers: {res['n']}", "",
             f"{res['n']} session(s) at once through `{res['gateway']}`, {res['each'] // MIB} MiB "
             f"each from clients at full speed toward a server that reads each at "
             f"{rate / 1e6:g} Mbit/s for {slow_seconds} s from its first byte, then at full "
             f"speed to the end. Transfers whole and byte-exact: {res['whole']}; "
             f"{res['seconds']:.0f} s in all (load {res['load']}).{share_text}",
             "", f"Rss growth above the idle pair: far (receiving) gateway peak "
             f"{growth['far'] / 1024:.0f} MiB, near (sending) gateway peak "
             f"{growth['near'] / 1024:.0f} MiB; bound: the transport's budget plus a full "
             f"session buffer per session, "
             f"{(buf['far']['budget'] + res['n'] * SESSION_BUFFER) / MIB:.0f} MiB. "
             f"{resent(res)}.", "",
             "Largest figures of the debug \"Buffers\" lines (one per session every 20 s and "
             "one at its close), MiB: far rx held {:.1f}, rx window {:.1f} (median {:.1f}), "
             "process held {:.1f} of a budget of {:.0f}; near tx held {:.1f}, tx window {:.1f}, "
             "process held {:.1f}.".format(
                 buf["far"]["rx_held"] / MIB, buf["far"]["rx_win"] / MIB,
                 buf["far"]["rx_win_median"] / MIB, buf["far"]["process_held"] / MIB,
                 buf["far"]["budget"] / MIB, buf["near"]["tx_held"] / MIB,
                 buf["near"]["tx_win"] / MIB, buf["near"]["process_held"] / MIB)]
    odd = oddities(res)
    if odd:
        lines += [""] + odd
    lines += ["", "| s | near Rss MiB | far Rss MiB |", "|---:|---:|---:|"]
    step = max(1, len(res["samples"]) // 20)
    for t, near, far in res["samples"][::step]:
        lines.append(f"| {t:.0f} | {near / 1024:.0f} | {far / 1024:.0f} |")
    lines += ["", "Transport statistics at the close (first session):", "", "```"]
    lines += res["far_stats"] + res["near_stats"]
    return lines + ["```"]


def report(idle, setups, rates, slow, args):
    lines = ["# Gateway pair under load (loopback)", "",
             f"`bench/load/load.py {' '.join(sys.argv[1:])}`, "
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores "
             "shared with other work (load average with each figure).", ""]
    if idle:
        lines += ["## Idle sessions", "",
                  "Each session carried a 100-byte request to the server and then sat idle: "
                  "memory in KiB from /proc/<pid>/smaps_rollup after 5 s, CPU (user + system, "
                  f"from /proc/<pid>/stat) in cores over the next {args.idle_cpu_seconds:g} s.",
                  "", "| sessions | near Rss | near Pss | near Private_Dirty | near CPU | far Rss | "
                  "far Pss | far Private_Dirty | far CPU | load |",
                  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
        for r in idle:
            cells = [str(r["n"])]
            for k in ("near", "far"):
                cells += [str(r[k]["Rss"]), str(r[k]["Pss"]), str(r[k]["Private_Dirty"]),
                          f"{r[k]['cpu']:.3f}"]
            lines.append("| " + " | ".join(cells) + f" | {r['load']} |")
        base = idle[0]
        lines += ["", "Per idle session, above the first row:", ""]
        for r in idle[1:]:
            per = {k: (r[k]["Rss"] - base[k]["Rss"]) / (r["n"] - base["n"]) for k in ("near", "far")}
            lines.append(f"- {r['n']} sessions: near {per['near']:.1f} KiB, far {per['far']:.1f} KiB")
    if setups:
        lines += ["", "## Set-up latency", "",
                  "Clients connect at once to the near gateway, send one byte and wait for it "
                  "to come back from an echo server behind the far gateway; from the connect to "
                  "the byte back, median over the rounds (all: the first connect to the last "
                  "byte back). Handshake and path probing: the near gateway's debug lines per "
                  "transport connect, from \"Connecting to\" to \"handshake established\", then "
                  "to the later of the two gateways' \"ZELT Start\" lines (medians); without "
                  "probing: each less the probing. thread_count 0: no gateways, the clients "
                  "straight to the echo server (the floor of this script on this machine).", "",
                  "| near thread_count | at once | rounds | each ms (median) | each ms (most) | "
                  "all ms | handshake ms | probing ms | each without probing ms | load |",
                  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
        for r in setups:
            bare = r["each"] - r["probing"] if r["probing"] is not None else None
            lines.append(f"| {r['threads']} | {r['at_once']} | {r['rounds']} | {ms(r['each'])} | "
                         f"{ms(r['each_max'])} | {ms(r['whole'])} | {ms(r['handshake'])} | "
                         f"{ms(r['probing'])} | {ms(bare)} | {r['load']} |")
    if rates:
        lines += ["", "## Connect rate", "",
                  f"Sessions opened one after the other with at most {UNSEEN} under way, each "
                  "with a 100-byte request that must reach the server.", "",
                  "| sessions | near thread_count | seconds to open | sessions/s | load |",
                  "|---:|---:|---:|---:|---|"]
        for r in rates:
            lines.append(f"| {r['n']} | {r['threads']} | {r['s']:.2f} | {r['n'] / r['s']:.0f} | "
                         f"{r['load']} |")
    for res in slow:
        lines += slow_section(res, args.slow_rate, args.slow_seconds)
    return "\n".join(lines) + "\n"


def numbers(text):
    return [int(c) for c in text.split(",") if c]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--gateway", default="",
                   help="the zelt-gateway binary to measure (default: the one in --build)")
    p.add_argument("--counts", default="0,500,2000", help="idle session counts; empty: none")
    p.add_argument("--idle-cpu-seconds", type=float, default=20)
    p.add_argument("--setup-threads", default="0,2,16",
                   help="near thread_counts, 0: no gateways; empty: none")
    p.add_argument("--setup-at-once", default="1,50")
    p.add_argument("--setup-rounds", type=int, default=5)
    p.add_argument("--rate-sessions", type=int, default=300, help="0: no connect rate")
    p.add_argument("--slow-mib", type=int, default=320,
                   help="MiB the slow sessions carry in all, at least 8 each")
    p.add_argument("--slow-each-mib", default="",
                   help="MiB each slow session carries, one figure per count of --slow-readers "
                   "or one for all (replaces --slow-mib)")
    p.add_argument("--slow-readers", default="1,20,200")
    p.add_argument("--slow-rate", type=float, default=1e6)
    p.add_argument("--slow-seconds", type=int, default=60, help="0: no slow consumers")
    p.add_argument("--slow-limit", type=float, default=120,
                   help="seconds after the slow phase before the sessions still open are hung")
    p.add_argument("--out", default=os.path.join(ROOT, "results", "bench-load.md"))
    p.add_argument("--keep-logs", default="", help="directory to copy the gateways' output into")
    args = p.parse_args()
    keep_logs_in(args.keep_logs)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    binary = args.gateway or gateway_in(args.build)
    idle = idle_sessions(binary, numbers(args.counts), args.idle_cpu_seconds)
    setups = [setup_latency(binary, t, n, args.setup_rounds)
              for t in numbers(args.setup_threads) for n in numbers(args.setup_at_once)]
    rates = [connect_rate(binary, args.rate_sessions, t)
             for t in (2, 64)] if args.rate_sessions > 0 else []
    slow = []
    if args.slow_seconds > 0:
        readers = numbers(args.slow_readers)
        each = numbers(args.slow_each_mib) or [max(8, args.slow_mib // n) for n in readers]
        for n, mib in zip(readers, each * len(readers) if len(each) == 1 else each):
            slow.append(slow_consumer(binary, n, mib * MIB, args.slow_seconds, args.slow_rate,
                                      args.slow_limit))
    text = report(idle, setups, rates, slow, args)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    return 0 if all(r["whole"] for r in slow) else 1


if __name__ == "__main__":
    sys.exit(main())
