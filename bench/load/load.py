#!/usr/bin/env python3
"""Load figures of a gateway pair on loopback, run by hand.

    bench/load/load.py [--build build] [--counts 0,500,2000] [--slow-seconds 60]
                       [--slow-readers 1,20,200]

Three measurements of the real zelt-gateway binaries (a near gateway taking
TCP and connecting over the transport, a far gateway forwarding to a TCP
server in this script):

1. Idle sessions: for each count N, a fresh pair carries N sessions, each
   with a small request that reached the server, then sits idle; the resident
   and proportional set sizes of each gateway (/proc/<pid>/smaps_rollup) give
   the memory per idle session.
2. Connect rate: how long the near gateway takes to open the sessions with
   its default two event-loop threads and with 64 (no transport connect
   holds a thread, so the two should not differ).
3. Slow consumers: for each count N of --slow-readers, N sessions at once,
   each carrying far more than a transport connection's receive window
   (--slow-mib in all, split between them, at least 8 MiB each) toward a
   server that reads each at 1 Mbit/s; both gateways' memory is sampled every
   second, then the server reads at full speed to the end, the bytes are
   checked, and the near gateway's sender summaries give the share of blocks
   sent twice.

Writes results/bench-load.md and prints it. Every figure comes with the load
average at the time it was taken.
"""
import argparse
import hashlib
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOGGING = 'global_pattern = "%n|%l|%v"\n[[sink]]\nname = "console"\ntype = "stdout_sink_mt"\n' + "".join(
    f'[[logger]]\nname = "{name}"\nsinks = ["console"]\nlevel = "{level}"\n'
    for name, level in (("gateway", "info"), ("s2s", "warn"), ("zelt.io-cpp", "warn"),
                        ("zelt.io-c", "info")))
# Clients under way that the server has not seen yet: the near gateway
# listens with a backlog of 128.
UNSEEN = 64
MIB = 1 << 20


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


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
    def __init__(self, binary, local, forward, general=""):
        self.dir = tempfile.TemporaryDirectory(prefix="zelt-bench-load-")
        d = self.dir.name
        with open(os.path.join(d, "logging.toml"), "w") as f:
            f.write(LOGGING)
        with open(os.path.join(d, "gateway.toml"), "w") as f:
            f.write(f"{general}\n[[bridge]]\n[bridge.local]\n{local}\n[bridge.forward]\n{forward}\n")
        self.out = open(os.path.join(d, "stdout.txt"), "w+")
        self.proc = subprocess.Popen([binary, "-c", os.path.join(d, "gateway.toml")],
                                     stdout=self.out, stderr=subprocess.STDOUT, cwd=d)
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
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.dir.cleanup()


def side(protocol, port):
    return f'protocol = "{protocol}"\nhost = "127.0.0.1"\nport = {port}\n'


class Pair:
    def __init__(self, build, server_port, threads=None, far_binary=None):
        self.udp = free_port(socket.SOCK_DGRAM)
        self.near_port = free_port(socket.SOCK_STREAM)
        binary = os.path.join(build, "zelt-gateway")
        self.far = Gateway(far_binary or binary, side("zelt", self.udp), side("tcp", server_port))
        general = f"[general]\nthread_count = {threads}\n" if threads else ""
        self.near = Gateway(binary, side("tcp", self.near_port), side("zelt", self.udp), general)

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


def idle_sessions(build, counts):
    rows = []
    for n in counts:
        port = free_port(socket.SOCK_STREAM)
        server = HoldingServer(port)
        pair = Pair(build, port, threads=64)
        clients, seconds = open_sessions(pair.near_port, server, n)
        time.sleep(5)  # past the sessions' start-up timers
        row = {"n": n, "open_s": seconds, "load": load_average()}
        for name, gw in (("near", pair.near), ("far", pair.far)):
            row[name] = memory(gw.proc.pid)
        rows.append(row)
        print(f"idle {n}: near {row['near']} far {row['far']} ({row['load']})", flush=True)
        for c in clients:
            c.close()
        pair.stop()
        server.close()
    return rows


def connect_rate(build, n, threads):
    port = free_port(socket.SOCK_STREAM)
    server = HoldingServer(port)
    pair = Pair(build, port, threads=threads)
    clients, seconds = open_sessions(pair.near_port, server, n)
    load = load_average()
    for c in clients:
        c.close()
    pair.stop()
    server.close()
    print(f"connect {n} with {threads} threads: {seconds:.1f} s ({load})", flush=True)
    return {"n": n, "threads": threads, "s": seconds, "load": load}


def solicited_rex(line):
    """The solicited_rex percentage of a sender summary line."""
    at = line.find("solicited_rex=")
    return float(line[at + len("solicited_rex="):].split("%")[0]) if at >= 0 else None


def slow_consumer(build, n, each, slow_seconds, rate_bps):
    port = free_port(socket.SOCK_STREAM)
    listener = socket.create_server(("127.0.0.1", port), backlog=max(128, n))
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    pair = Pair(build, port, threads=min(64, max(2, n)))
    samples = []
    result = {"n": n, "each": each}
    got = {}
    lock = threading.Lock()

    def serve_one(s):
        h = hashlib.sha256()
        first = s.recv(1, socket.MSG_WAITALL)
        h.update(first)
        count = len(first)
        start = time.monotonic()
        while True:
            slow = time.monotonic() - start < slow_seconds
            if slow:
                due = start + count * 8 / rate_bps
                if due > time.monotonic():
                    time.sleep(due - time.monotonic())
            chunk = s.recv(1500 if slow else 1 << 20)
            if not chunk:
                break
            h.update(chunk)
            count += len(chunk)
        s.close()
        with lock:
            got[first[0] if first else -1] = (count, h.hexdigest())

    def serve():
        threads = []
        for _ in range(n):
            s, _ = listener.accept()
            t = threading.Thread(target=serve_one, args=(s,))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()

    sent = {}

    def send(i):
        c = socket.create_connection(("127.0.0.1", pair.near_port))
        block = bytearray(os.urandom(MIB))
        block[0] = i % 256
        h = hashlib.sha256()
        for k in range(each // MIB):
            c.sendall(block)
            h.update(block)
        with lock:
            sent[i % 256] = sent.get(i % 256, []) + [h.hexdigest()]
        c.shutdown(socket.SHUT_WR)
        c.recv(1)
        c.close()

    t0 = time.monotonic()
    base = {name: memory(gw.proc.pid)["Rss"] for name, gw in (("near", pair.near), ("far", pair.far))}
    server = threading.Thread(target=serve)
    server.start()
    senders = [threading.Thread(target=send, args=(i,)) for i in range(n)]
    for t in senders:
        t.start()
    while server.is_alive():
        samples.append((time.monotonic() - t0, memory(pair.near.proc.pid)["Rss"],
                        memory(pair.far.proc.pid)["Rss"]))
        server.join(1.0)
    for t in senders:
        t.join()
    result["seconds"] = time.monotonic() - t0
    result["load"] = load_average()
    result["base"] = base
    result["samples"] = samples
    # With more than 256 sessions the first byte names no single one: each
    # digest that arrived must be one that was sent under that byte.
    result["whole"] = len(got) == min(n, 256) and all(
        count == each and digest in sent.get(key, []) for key, (count, digest) in got.items())
    deadline = time.time() + 30
    while time.time() < deadline and pair.near.text().count("Session Statistics [Sender]") < n:
        time.sleep(0.2)
    near_out = pair.near.text()
    far_out = pair.far.text()
    rex = [r for r in (solicited_rex(l) for l in near_out.splitlines()
                       if "Session Statistics [Sender]" in l) if r is not None]
    result["rex"] = rex
    result["far_stats"] = [l for l in far_out.splitlines() if "Session Statistics" in l][:2]
    result["near_stats"] = [l for l in near_out.splitlines() if "Session Statistics" in l][:2]
    pair.stop()
    listener.close()
    print(f"slow consumers {n}: whole={result['whole']} in {result['seconds']:.0f} s", flush=True)
    return result


def report(idle, rates, slow, args):
    lines = ["# Gateway pair under load (loopback)", "",
             f"`bench/load/load.py --counts {args.counts} --slow-seconds {args.slow_seconds} "
             f"--slow-readers {args.slow_readers}`, "
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores "
             "shared with other work (load average with each figure).", "",
             "## Memory of idle sessions", "",
             "Each session carried a 100-byte request to the server and then sat idle for 5 s. "
             "KiB from /proc/<pid>/smaps_rollup.", "",
             "| sessions | near Rss | near Pss | near Private_Dirty | far Rss | far Pss | "
             "far Private_Dirty | load |", "|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in idle:
        lines.append(f"| {r['n']} | {r['near']['Rss']} | {r['near']['Pss']} | "
                     f"{r['near']['Private_Dirty']} | {r['far']['Rss']} | {r['far']['Pss']} | "
                     f"{r['far']['Private_Dirty']} | {r['load']} |")
    base = idle[0]
    lines += ["", "Per idle session, above the pair with no session:", ""]
    for r in idle[1:]:
        per = {k: (r[k]["Rss"] - base[k]["Rss"]) / r["n"] for k in ("near", "far")}
        lines.append(f"- {r['n']} sessions: near {per['near']:.1f} KiB, far {per['far']:.1f} KiB")
    lines += ["", "## Connect rate", "",
              "Each transport connect holds one near-gateway event-loop thread for its "
              "set-up, path probing included; `thread_count` bounds the connects under way.", "",
              "| sessions | near thread_count | seconds to open | sessions/s | load |",
              "|---:|---:|---:|---:|---|"]
    for r in rates:
        lines.append(f"| {r['n']} | {r['threads']} | {r['s']:.1f} | {r['n'] / r['s']:.0f} | "
                     f"{r['load']} |")
    for res in slow:
        peak_far = max(x[2] for x in res["samples"]) - res["base"]["far"]
        peak_near = max(x[1] for x in res["samples"]) - res["base"]["near"]
        rex = res["rex"]
        rex_text = (f"blocks sent twice: mean {sum(rex) / len(rex):.2f} %, most {max(rex):.2f} % "
                    f"({len(rex)} sender summaries)") if rex else "no sender summary"
        lines += ["", f"## Slow consumers: {res['n']}", "",
                  f"{res['n']} session(s) at once, {res['each'] // MIB} MiB each from clients at "
                  f"full speed toward a server that reads each at {args.slow_rate / 1e6:g} Mbit/s "
                  f"for {args.slow_seconds} s, then at full speed to the end. Transfers whole and "
                  f"byte-exact: {res['whole']}; {res['seconds']:.0f} s in all (load {res['load']}).",
                  "", f"Growth above the idle pair: far (receiving) gateway peak "
                  f"{peak_far / 1024:.0f} MiB, near (sending) gateway peak {peak_near / 1024:.0f} "
                  f"MiB. {rex_text}.", "", "| s | near Rss MiB | far Rss MiB |", "|---:|---:|---:|"]
        step = max(1, len(res["samples"]) // 20)
        for t, near, far in res["samples"][::step]:
            lines.append(f"| {t:.0f} | {near / 1024:.0f} | {far / 1024:.0f} |")
        lines += ["", "Transport statistics at the close (first session):", "", "```"]
        lines += res["far_stats"] + res["near_stats"]
        lines += ["```"]
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--counts", default="0,500,2000")
    p.add_argument("--rate-sessions", type=int, default=300)
    p.add_argument("--slow-mib", type=int, default=320)
    p.add_argument("--slow-readers", default="1,20,200")
    p.add_argument("--slow-rate", type=float, default=1e6)
    p.add_argument("--slow-seconds", type=int, default=60)
    p.add_argument("--out", default=os.path.join(ROOT, "results", "bench-load.md"))
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    counts = [int(c) for c in args.counts.split(",")]
    idle = idle_sessions(args.build, counts)
    rates = [connect_rate(args.build, args.rate_sessions, t) for t in (2, 64)]
    slow = []
    if args.slow_seconds > 0:
        for n in (int(c) for c in args.slow_readers.split(",")):
            each = max(8, args.slow_mib // n) * MIB
            slow.append(slow_consumer(args.build, n, each, args.slow_seconds, args.slow_rate))
    text = report(idle, rates, slow, args)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    return 0 if all(r["whole"] for r in slow) else 1


if __name__ == "__main__":
    sys.exit(main())
