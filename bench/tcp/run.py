#!/usr/bin/python3
"""Runs the TCP and TLS forwarding benchmark and writes its table and chart.

Every relay (and the direct connection) gets the same workloads from zbench,
on loopback only, each bounded in time or count; every workload is repeated
and each figure is the median of the repetitions, shown with its spread.
"""

import argparse
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

HOST = "127.0.0.1"
SINK_PORT = 21001  # zbench serve: checks bulk streams
ECHO_PORT = 21002  # zbench serve: echoes
RELAY_SINK_PORT = 21101  # every relay listens here for the sink...
RELAY_ECHO_PORT = 21102  # ...and here for the echo
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# The figures, in table order: key, title, unit, whether higher is better.
METRICS = [
    ("bulk1", "Bulk throughput, 1 connection", "Gbit/s", True),
    ("bulk16", "Bulk throughput, 16 connections", "Gbit/s", True),
    ("rate", "Connection rate (1 KB each way)", "conn/s", True),
    ("p50", "Ping-pong latency p50 (64 B)", "µs", False),
    ("p99", "Ping-pong latency p99 (64 B)", "µs", False),
    ("rss", "Relay RSS, 1,000 idle connections", "MB", False),
    ("cpu", "Relay CPU per GB forwarded", "CPU s/GB", False),
]
# Short names for the chart's axis.
SHORT = {"bulk1": "bulk, 1 conn", "bulk16": "bulk, 16 conns", "rate": "conn rate", "p50": "latency p50",
         "p99": "latency p99", "rss": "RSS, 1k idle", "cpu": "CPU per GB"}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def run_text(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout + ""
    except (OSError, subprocess.SubprocessError):
        return ""


# --- processes -------------------------------------------------------------


def children(pid):
    """Every descendant of pid (socat forks one process per connection)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                kids = [int(x) for x in f.read().split()]
        except OSError:
            kids = []
        out += kids
        todo += kids
    return out


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime, stime, cutime, cstime are fields 14-17; rss (pages) is field 24.
    return [int(fields[i - 3]) for i in (14, 15, 16, 17, 24)]


def tree_cpu_seconds(pids):
    """CPU of the relay processes, their live descendants and reaped ones."""
    total = 0
    for root in pids:
        try:
            u, s, cu, cs, _ = proc_stat(root)
            total += u + s + cu + cs
        except OSError:
            continue
        for kid in children(root):
            try:
                u, s, _, _, _ = proc_stat(kid)
                total += u + s
            except OSError:
                pass
    return total / CLK_TCK


def tree_rss_mb(pids):
    total = 0
    for root in pids:
        for p in [root] + children(root):
            try:
                total += proc_stat(p)[4] * PAGE
            except OSError:
                pass
    return total / 1e6


def wait_listening(port, deadline_s=10.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


# --- relays ----------------------------------------------------------------


class Relay:
    """One way of getting from the client to zbench serve."""

    def __init__(self, key, label, kind, tls=False, start=None, version=""):
        self.key, self.label, self.kind, self.tls = key, label, kind, tls
        self._start, self.version = start, version
        self.procs = []

    @property
    def sink(self):
        return SINK_PORT if self.kind == "direct" else RELAY_SINK_PORT

    @property
    def echo(self):
        return ECHO_PORT if self.kind == "direct" else RELAY_ECHO_PORT

    def start(self):
        if self._start is None:
            return
        self.procs = self._start()
        for port in (RELAY_SINK_PORT, RELAY_ECHO_PORT):
            if not wait_listening(port):
                stop(self.procs)
                raise RuntimeError(f"{self.label}: nothing listens on {port}")

    def stop(self):
        stop(self.procs)
        self.procs = []

    def pids(self):
        return [p.pid for p in self.procs]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def gateway_relay(args, work, key, label, buffer_size=None, tls=False):
    lines = [
        "[general]",
        f"thread_count = {args.relay_threads}",
        'logging_config = "logging.toml"',
    ]
    for name, local, forward in (("sink", RELAY_SINK_PORT, SINK_PORT), ("echo", RELAY_ECHO_PORT, ECHO_PORT)):
        lines += ["[[bridge]]", f'name = "{name}"']
        if buffer_size:
            lines += [f'session_buffer_size = "{buffer_size}"', f'max_transfer_size = "{buffer_size}"']
        lines += ["  [bridge.local]", f'  host = "{HOST}"', f"  port = {local}", '  protocol = "tcp"']
        if tls:
            lines += [
                "  tls_enabled = true",
                f'  cert_chain = "{work}/server.pem"',
                f'  cert_key = "{work}/server.key"',
                f'  verify = "{work}/ca.pem"',
            ]
        lines += ["  [bridge.forward]", f'  host = ["{HOST}"]', f"  port = {forward}", '  protocol = "tcp"']
    conf_dir = os.path.join(work, key)
    os.makedirs(conf_dir, exist_ok=True)
    conf = write(os.path.join(conf_dir, "gateway.toml"), "\n".join(lines) + "\n")
    logging = ['[[sink]]', 'name = "console"', 'type = "stderr_sink_mt"']
    for logger in ("gateway", "s2s", "zelt.io-cpp", "zelt.io-c"):
        logging += ["[[logger]]", f'name = "{logger}"', 'sinks = ["console"]', 'level = "warn"']
    write(os.path.join(conf_dir, "logging.toml"), "\n".join(logging) + "\n")
    log_file = os.path.join(conf_dir, "gateway.log")

    def start():
        out = open(log_file, "ab")
        return [subprocess.Popen([args.gateway, "-c", conf], stdout=out, stderr=out)]

    version = run_text([args.gateway, "--version"]).strip().splitlines()
    return Relay(key, label, "gateway", tls, start, version[0] if version else "")


def haproxy_relay(args, work, key, label, tls=False):
    bind_tls = ""
    if tls:
        bind_tls = (f" ssl crt {work}/server-combined.pem ca-file {work}/ca.pem verify required"
                    " ssl-min-ver TLSv1.3 ssl-max-ver TLSv1.3 ciphersuites TLS_AES_128_GCM_SHA256")
    cfg = f"""global
    nbthread {args.relay_threads}
    maxconn 6000
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend sink
    bind {HOST}:{RELAY_SINK_PORT}{bind_tls}
    default_backend sink
backend sink
    server s {HOST}:{SINK_PORT}
frontend echo
    bind {HOST}:{RELAY_ECHO_PORT}{bind_tls}
    default_backend echo
backend echo
    server e {HOST}:{ECHO_PORT}
"""
    conf = write(os.path.join(work, f"{key}.cfg"), cfg)

    def start():
        return [subprocess.Popen(["haproxy", "-db", "-f", conf], stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(work, f"{key}.log"), "ab"))]

    version = run_text(["haproxy", "-v"]).splitlines()
    return Relay(key, label, "haproxy", tls, start, version[0] if version else "")


def socat_relay(args, work):
    def start():
        procs = []
        for local, forward in ((RELAY_SINK_PORT, SINK_PORT), (RELAY_ECHO_PORT, ECHO_PORT)):
            procs.append(subprocess.Popen(
                ["socat", f"TCP-LISTEN:{local},bind={HOST},reuseaddr,fork,backlog=1024",
                 f"TCP:{HOST}:{forward},nodelay"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return procs

    version = [l for l in run_text(["socat", "-V"]).splitlines() if l.startswith("socat version")]
    return Relay("socat", "socat", "socat", False, start, version[0] if version else "")


def make_certs(work):
    """A CA, a server certificate for 127.0.0.1 and a client certificate (P-256)."""
    def ossl(*a):
        subprocess.run(["openssl", *a], check=True, capture_output=True, cwd=work)

    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", "/CN=zelt bench CA", "-keyout", "ca.key", "-out", "ca.pem")
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"),
                      ("client", "extendedKeyUsage=clientAuth\n")):
        write(os.path.join(work, f"{name}.ext"), ext)
        ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN=bench {name}",
             "-keyout", f"{name}.key", "-out", f"{name}.csr")
        ossl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem")
    with open(os.path.join(work, "server-combined.pem"), "w") as f:
        for part in ("server.pem", "server.key"):
            with open(os.path.join(work, part)) as g:
                f.write(g.read())


# --- workloads -------------------------------------------------------------


class BenchError(RuntimeError):
    pass


def zbench(args, work, relay, command, *opts, timeout):
    cmd = [args.zbench, command, *opts]
    if relay.tls:
        cmd += ["--tls", "--ca", f"{work}/ca.pem", "--cert", f"{work}/client.pem", "--key", f"{work}/client.key"]
    try:
        res = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{relay.label}: zbench {command} timed out")
    try:
        out = json.loads(res.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise BenchError(f"{relay.label}: zbench {command} failed: {res.stderr.strip()}")
    if res.returncode != 0 or not out.get("ok"):
        raise BenchError(f"{relay.label}: zbench {command}: {out.get('error') or res.stderr.strip()}")
    return out


def idle_rss(args, work, relay):
    cmd = [args.zbench, "idle", "--to", f"{HOST}:{relay.echo}", "--conns", str(args.idle_conns)]
    if relay.tls:
        cmd += ["--tls", "--ca", f"{work}/ca.pem", "--cert", f"{work}/client.pem", "--key", f"{work}/client.key"]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline().split()
        if len(line) != 2 or line[0] != "ready" or int(line[1]) != args.idle_conns:
            raise BenchError(f"{relay.label}: idle connections failed: {p.stderr.read() if p.poll() is not None else line}")
        time.sleep(0.5)
        rss = tree_rss_mb(relay.pids())
        p.stdin.write("\n")
        p.stdin.flush()
        out, err = p.communicate(timeout=30)
        if p.returncode != 0:
            raise BenchError(f"{relay.label}: idle: {out.strip()} {err.strip()}")
        return rss
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def measure(args, work, relay):
    """One repetition of every workload through one relay."""
    s = str(args.seconds)
    r = {}
    relay.start()
    try:
        lat = zbench(args, work, relay, "latency", "--to", f"{HOST}:{relay.echo}", "--count", str(args.pings),
                     timeout=120)
        r["p50"], r["p99"] = lat["p50_us"], lat["p99_us"]
        cpu0 = tree_cpu_seconds(relay.pids())
        total = 0
        for conns in (1, 16):
            b = zbench(args, work, relay, "bulk", "--to", f"{HOST}:{relay.sink}", "--conns", str(conns),
                       "--seconds", s, timeout=args.seconds + 60)
            r[f"bulk{conns}"] = b["gbit_per_s"]
            total += b["bytes"]
        time.sleep(0.3)  # lets socat reap its children
        if relay.procs:
            r["cpu"] = (tree_cpu_seconds(relay.pids()) - cpu0) / (total / 1e9)
        rate = zbench(args, work, relay, "rate", "--to", f"{HOST}:{relay.echo}", "--clients", str(args.clients),
                      "--seconds", s, timeout=args.seconds + 60)
        r["rate"] = rate["conn_per_s"]
        if relay.procs:
            r["rss"] = idle_rss(args, work, relay)
        for p in relay.procs:
            if p.poll() is not None:
                raise BenchError(f"{relay.label}: the relay exited with {p.returncode}")
    finally:
        relay.stop()
    return r


# --- report ----------------------------------------------------------------


def fmt(v):
    if v is None:
        return "–"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def ratio_text(v, ref):
    if v is None or not ref:
        return "–"
    return f"{v / ref:.2f}×"


def summarise(relays, runs):
    """Median, min and max of each figure of each relay."""
    out = {}
    for relay in relays:
        out[relay.key] = {}
        for key, *_ in METRICS:
            vals = [run[key] for run in runs[relay.key] if key in run]
            if vals:
                out[relay.key][key] = (statistics.median(vals), min(vals), max(vals), len(vals))
    return out


def best_established(summary, relays, key, tls, higher):
    vals = [summary[r.key][key][0] for r in relays
            if r.kind in ("haproxy", "socat") and r.tls == tls and key in summary[r.key]]
    if not vals:
        return None
    return max(vals) if higher else min(vals)


def machine_text(args, relays):
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.*)", f.read())
            cpu = m.group(1) if m else ""
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            mem = f"{int(f.readline().split()[1]) / 1024 / 1024:.0f} GiB"
    except OSError:
        pass
    lines = [
        f"- Machine: {os.cpu_count()} cores ({cpu}), {mem} memory, kernel {platform.release()} ({platform.machine()})",
    ]
    seen = set()
    for r in relays:
        if r.version and r.kind not in seen:
            seen.add(r.kind)
            lines.append(f"- {r.kind}: {r.version}")
    ssl = run_text(["openssl", "version"]).strip()
    if ssl:
        lines.append(f"- TLS library: {ssl}; TLS 1.3, TLS_AES_128_GCM_SHA256, X25519, ECDSA P-256 certificates")
    return lines


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def report(args, relays, runs, started, elapsed, loads):
    summary = summarise(relays, runs)
    direct = next(r for r in relays if r.kind == "direct")
    lines = [
        "# TCP and TLS forwarding benchmark",
        "",
        f"Run of {started:%Y-%m-%d %H:%M} UTC by `make bench` ({elapsed / 60:.1f} minutes). Loopback only. "
        f"Each figure is the median of {args.reps} repetitions; the spread is the lowest and highest of them.",
        "",
        *machine_text(args, relays),
        f"- Load average (1, 5, 15 min) before the run: {loads[0]}; after it: {loads[1]}. Other work on the "
        "machine shows here and widens the spreads.",
        f"- Relays: {args.relay_threads} threads each (gateway `thread_count`, HAProxy `nbthread`); socat forks "
        "one process per connection. The load tool (`bench/tcp/zbench.cpp`) checks every byte it gets back.",
        f"- Workloads: bulk for {args.seconds} s with 1 and with 16 connections (the server checks the stream and "
        f"answers with its count); {args.clients} clients opening connections for {args.seconds} s, each sending "
        f"1 KB, reading it back and closing; {args.pings} ping-pongs of 64 bytes on one connection (after a "
        f"warm-up); RSS of the relay holding {args.idle_conns:,} idle connections (after the other workloads); "
        "relay CPU (user + system, all its processes) over both bulk runs divided by the bytes forwarded.",
        "- Ratios: figure ÷ reference, whatever the direction; the last column says which way is better. The "
        "TLS rows compare with the plain direct connection and with HAProxy terminating TLS.",
        "",
        "| Workload | Path | Median | Spread (min–max) | × direct | × best established | Better |",
        "|---|---|---:|---:|---:|---:|:---:|",
    ]
    for key, title, unit, higher in METRICS:
        for relay in relays:
            if key not in summary[relay.key]:
                continue
            med, lo, hi, _ = summary[relay.key][key]
            d = summary[direct.key].get(key, (None,))[0] if direct.key in summary else None
            b = best_established(summary, relays, key, relay.tls, higher)
            lines.append(
                f"| {title} ({unit}) | {relay.label} | {fmt(med)} | {fmt(lo)}–{fmt(hi)} | "
                f"{ratio_text(med, d) if relay.kind != 'direct' else '1.00×'} | "
                f"{ratio_text(med, b)} | {'higher' if higher else 'lower'} |")
    lines += ["", "## Goals", ""]
    lines += goals(summary, relays)
    failures = [f"- {r.label}, repetition {i + 1}: {e}" for r in relays for i, e in runs.get(r.key + ":errors", [])]
    if failures:
        lines += ["", "## Failed repetitions", ""] + failures
    lines += ["", f"![Ratios](bench-tcp.png)", ""]
    return "\n".join(lines), summary


def goals(summary, relays):
    def med(key, metric):
        v = summary.get(key, {}).get(metric)
        return v[0] if v else None

    def line(ok, text):
        return f"- [{'x' if ok else ' '}] {text}"

    out = []
    hap = "haproxy"
    for gw in [r for r in relays if r.kind == "gateway" and not r.tls]:
        for m in ("bulk1", "bulk16"):
            v, d, h = med(gw.key, m), med("direct", m), med(hap, m)
            if None not in (v, d):
                out.append(line(v >= 0.9 * d, f"{gw.label}, {SHORT[m]}: {v / d:.2f}× direct (goal ≥ 0.9)"))
            if None not in (v, h):
                out.append(line(v >= h, f"{gw.label}, {SHORT[m]}: {v / h:.2f}× HAProxy (goal ≥ 1.0)"))
        v, h = med(gw.key, "rate"), med(hap, "rate")
        if None not in (v, h):
            out.append(line(v >= h, f"{gw.label}, conn rate: {v / h:.2f}× HAProxy (goal ≥ 1.0)"))
        v, d, h = med(gw.key, "p99"), med("direct", "p99"), med(hap, "p99")
        if None not in (v, d):
            context = f"; HAProxy: {h - d:+.0f} µs" if h is not None else ""
            out.append(line(v - d < 50, f"{gw.label}, p99 latency: {v - d:+.0f} µs over direct (goal < 50 µs{context})"))
        v, h = med(gw.key, "cpu"), med(hap, "cpu")
        if None not in (v, h):
            out.append(line(v <= h, f"{gw.label}, CPU per GB: {v / h:.2f}× HAProxy (goal ≤ 1.0)"))
    for gw in [r for r in relays if r.kind == "gateway" and r.tls]:
        for m in ("bulk1", "bulk16", "rate", "p99", "cpu"):
            v, h = med(gw.key, m), med("haproxy-tls", m)
            if None not in (v, h):
                higher = m in ("bulk1", "bulk16", "rate")
                out.append(line(v >= h if higher else v <= h,
                                f"{gw.label}, {SHORT[m]}: {v / h:.2f}× HAProxy TLS (goal {'≥' if higher else '≤'} 1.0)"))
    return out


def chart(path, summary, relays):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [r for r in relays if r.kind != "direct"]
    fig, axes = plt.subplots(2, 1, figsize=(13, 9), sharex=True)
    width = 0.8 / max(1, len(shown))
    for ax, ref_kind in zip(axes, ("direct", "best")):
        for i, relay in enumerate(shown):
            xs, ys = [], []
            for j, (key, title, unit, higher) in enumerate(METRICS):
                v = summary[relay.key].get(key)
                if ref_kind == "direct":
                    ref = summary.get("direct", {}).get(key)
                    ref = ref[0] if ref else None
                else:
                    ref = best_established(summary, relays, key, relay.tls, higher)
                if v and ref:
                    xs.append(j + (i - (len(shown) - 1) / 2) * width)
                    ys.append(v[0] / ref)
            ax.bar(xs, ys, width, label=relay.label)
        if ref_kind == "direct":
            for j, (key, *_rest) in enumerate(METRICS):
                if key not in summary.get("direct", {}):
                    ax.text(j, 1.0, "no relay\ndirectly", ha="center", va="bottom", fontsize=8, color="grey")
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_yscale("log")
        ax.set_ylabel("ratio to direct" if ref_kind == "direct" else "ratio to best established relay")
        ax.grid(axis="y", which="both", alpha=0.3)
    axes[0].set_title("Relay figures as ratios (log scale; ↑ better for throughput and rate, ↓ for the others)")
    axes[1].set_xticks(range(len(METRICS)))
    axes[1].set_xticklabels([f"{SHORT[k]}\n({'higher' if h else 'lower'} is better)" for k, _, _, h in METRICS],
                            fontsize=9)
    axes[0].legend(fontsize=8, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


# --- main ------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--zbench", required=True)
    ap.add_argument("--results", required=True, help="folder for bench-tcp.md, .png and .json")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--pings", type=int, default=10000)
    ap.add_argument("--idle-conns", type=int, default=1000)
    ap.add_argument("--relay-threads", type=int, default=2)
    ap.add_argument("--only", help="comma-separated relay keys to run")
    args = ap.parse_args()

    started = datetime.now(timezone.utc)
    load_before = load_average()
    t0 = time.monotonic()
    work = tempfile.mkdtemp(prefix="zelt-bench-tcp-")
    server = None
    try:
        make_certs(work)
        relays = [
            Relay("direct", "direct", "direct"),
            gateway_relay(args, work, "gateway", "zelt-gateway (default sizes)"),
            gateway_relay(args, work, "gateway-256k", "zelt-gateway (256KB buffers)", "256KB"),
            haproxy_relay(args, work, "haproxy", "HAProxy (tcp mode)"),
            socat_relay(args, work),
            gateway_relay(args, work, "gateway-tls", "zelt-gateway TLS (256KB buffers)", "256KB", tls=True),
            haproxy_relay(args, work, "haproxy-tls", "HAProxy TLS", tls=True),
        ]
        if args.only:
            keep = set(args.only.split(",")) | {"direct"}
            relays = [r for r in relays if r.key in keep]
        server = subprocess.Popen([args.zbench, "serve", "--host", HOST, "--sink-port", str(SINK_PORT),
                                   "--echo-port", str(ECHO_PORT), "--threads", "4"], stderr=subprocess.PIPE, text=True)
        if not (wait_listening(SINK_PORT) and wait_listening(ECHO_PORT)):
            raise RuntimeError("zbench serve did not start")
        runs = {r.key: [] for r in relays}
        # Repetitions go round the relays, so that a slow spell of the machine
        # spreads over all of them instead of weighing on one.
        for rep in range(args.reps):
            for relay in relays:
                t = time.monotonic()
                try:
                    r = measure(args, work, relay)
                    runs[relay.key].append(r)
                    log(f"[{time.monotonic() - t0:5.0f}s] rep {rep + 1}/{args.reps} {relay.label}: "
                        + ", ".join(f"{k}={fmt(v)}" for k, v in r.items()) + f" ({time.monotonic() - t:.0f}s)")
                except (BenchError, RuntimeError) as e:
                    runs.setdefault(relay.key + ":errors", []).append((rep, str(e)))
                    log(f"rep {rep + 1}/{args.reps} {relay.label}: FAILED: {e}")
        elapsed = time.monotonic() - t0
        os.makedirs(args.results, exist_ok=True)
        text, summary = report(args, relays, runs, started, elapsed, (load_before, load_average()))
        with open(os.path.join(args.results, "bench-tcp.md"), "w") as f:
            f.write(text)
        with open(os.path.join(args.results, "bench-tcp.json"), "w") as f:
            json.dump({"started": started.isoformat(), "runs": {k: v for k, v in runs.items()}}, f, indent=1)
        chart(os.path.join(args.results, "bench-tcp.png"), summary, relays)
        print(text)
        server_failed = False
    finally:
        if server is not None:
            stop([server])
            server_failed = server.returncode not in (0, None)
            if server_failed:
                log("zbench serve reported mismatched bulk bytes:\n" + server.stderr.read())
        shutil.rmtree(work, ignore_errors=True)
    failed = any(k.endswith(":errors") for k in runs) or server_failed
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
