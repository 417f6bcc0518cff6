#!/usr/bin/env python3
"""The path grid: bulk goodput of each transport over emulated long, lossy paths.

Each path (rate, RTT, loss, a queue of one bandwidth-delay product) is a pair of
namespaces joined by pathemu (bench/netns-pair). Over each, every method moves
one bulk transfer, checked byte for byte, several times. Before the grid, the
ceiling of pathemu itself is measured. Raw results go to a JSON file that
report.py turns into the table and the chart.

With --gateways, the method zelt runs once per named build of the gateway
(zelt:NAME for each NAME=PATH), in the same order alternation as the other
methods, so that two builds compared see the same paths and the same load.

Traffic stays inside the namespaces this creates. Every run is bounded in time.
"""
import argparse
import concurrent.futures
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
NETNS_PAIR = os.path.join(ROOT, "bench", "netns-pair")
BULK = os.path.join(HERE, "bulk.py")

RATE = 100_000_000
RTTS_MS = [10, 50, 200]
LOSSES = [0.0, 0.01, 0.05]
# The paths, as (rate, RTT, loss): the grid at 100 Mbit/s, then the cells the
# goals name on their own: 100 ms with 1 % loss, and a 1 Gbit/s row (1 % and
# 5 % loss: the receiver's cost under heavy loss at a gigabit). Paths
# faster than FAST_BPS run alone after the others, so that the CPU they need
# (pathemu and the tunnels at a gigabit) is not shared with other paths.
PATHS = ([(RATE, rtt, loss) for loss in LOSSES for rtt in RTTS_MS]
         + [(RATE, 100, 0.01), (1_000_000_000, 50, 0.01), (1_000_000_000, 50, 0.05)])
FAST_BPS = 200_000_000
# "zelt" is the gateway pair over the transport: a gateway in each namespace,
# the sender reaching the receiver through them, set up as kcptun is.
METHODS = ["tcp-cubic", "tcp-bbr", "kcptun", "zelt"]
# kcptun: no encryption, no compression, its "fast" profile; the windows are
# raised from the defaults (128/512 packets) to cover the longest path's
# bandwidth-delay product, 2.5 MB at 100 Mbit/s and 200 ms.
KCPTUN_COMMON = ["--crypt", "none", "--nocomp", "--mode", "fast", "--sndwnd", "2048",
                 "--rcvwnd", "2048", "--quiet"]


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def netns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


class Path:
    """The path this inner run executes on, as netns-pair describes it."""

    def __init__(self):
        self.ns_a = os.environ["ZPE_NS_A"]
        self.ns_b = os.environ["ZPE_NS_B"]
        self.addr_b = os.environ["ZPE_ADDR_B"]
        self.pathemu = int(os.environ["ZPE_PATHEMU_PID"])
        self.log = os.environ["ZPE_LOG"]
        self.gateway = os.environ.get("ZELT_GATEWAY")
        self.gateways = parse_gateways(os.environ.get("ZELT_GATEWAYS", ""))

    def gateway_of(self, method):
        """The gateway binary of a zelt method: zelt:NAME runs the build
        named NAME, zelt the one of --build."""
        _, _, name = method.partition(":")
        return self.gateways[name] if name else self.gateway

    def snapshot(self):
        """Asks pathemu for its counters and returns them once printed."""
        with open(self.log) as f:
            seen = len(re.findall(r"^stats seq=\d+ when=\S+ cpu", f.read(), re.M))
        os.kill(self.pathemu, signal.SIGUSR1)
        for _ in range(100):
            time.sleep(0.02)
            with open(self.log) as f:
                text = f.read()
            if len(re.findall(r"^stats seq=\d+ when=\S+ cpu", text, re.M)) > seen:
                break
        else:
            raise RuntimeError("pathemu did not print its counters")
        out = {}
        for line in text.splitlines():
            m = re.match(r"stats seq=\d+ when=\S+ (.*)", line)
            if not m:
                continue
            kv = dict(w.split("=", 1) for w in m.group(1).split())
            key = kv.pop("dir", "cpu")
            out[key] = {k: float(v) for k, v in kv.items()}
        return out

    def tun_drops(self):
        """Packets the kernel dropped at the TUN devices (pathemu too slow)."""
        total = 0
        for ns in (self.ns_a, self.ns_b):
            j = json.loads(subprocess.check_output(
                ["ip", "-n", ns, "-s", "-j", "link", "show", "zpe0"]))
            total += j[0]["stats64"]["tx"]["dropped"]
        return total


def parse_gateways(text):
    """NAME=PATH,NAME=PATH as a dict in the order given (names in the order of
    the text: the order alternation starts from)."""
    out = {}
    for item in filter(None, text.split(",")):
        name, sep, binary = item.partition("=")
        if not sep or not name or not binary or ":" in name:
            raise ValueError(f"--gateways: {item!r} is not NAME=PATH")
        out[name] = os.path.abspath(binary)
    return out


def is_zelt(method):
    return method == "zelt" or method.startswith("zelt:")


def proc_cpu(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def bulk_transfer(path, method, seconds, tmp):
    """Runs one transfer; returns the receiver's and sender's summaries and the
    CPU seconds of helper processes on each side."""
    rx_json, tx_json = os.path.join(tmp, "rx.json"), os.path.join(tmp, "tx.json")
    for f in (rx_json, tx_json):
        if os.path.exists(f):
            os.remove(f)
    helpers, cpu_helpers = [], {"a": 0.0, "b": 0.0}
    extra = {}
    if is_zelt(method):
        rx_bind, rx_port = "127.0.0.1", 5201
        conf_a, conf_b = gateway_configs(path, tmp)
        gateway = path.gateway_of(method)
        helpers.append(subprocess.Popen(netns(path.ns_b, gateway, "-c", conf_b),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        helpers.append(subprocess.Popen(netns(path.ns_a, gateway, "-c", conf_a),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_listening(path.ns_b, "-Hlun", GW_PORT, helpers[0])
        wait_listening(path.ns_a, "-Hltn", 4001, helpers[1])
        to, to_port, cc = "127.0.0.1", 4001, ""
    elif method == "kcptun":
        rx_bind, rx_port = "127.0.0.1", 5201
        helpers.append(subprocess.Popen(netns(
            path.ns_b, "kcptun-server", "-l", f"{path.addr_b}:4000", "-t", "127.0.0.1:5201",
            *KCPTUN_COMMON), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        helpers.append(subprocess.Popen(netns(
            path.ns_a, "kcptun-client", "-l", "127.0.0.1:4001", "-r", f"{path.addr_b}:4000",
            *KCPTUN_COMMON), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        to, to_port, cc = "127.0.0.1", 4001, ""
        time.sleep(0.5)
    else:
        rx_bind, rx_port = path.addr_b, 5201
        to, to_port, cc = path.addr_b, 5201, method.split("-")[1]
    receiver = subprocess.Popen(
        netns(path.ns_b, sys.executable, BULK, "recv", "--bind", rx_bind, "--port", str(rx_port),
              "--max-seconds", str(seconds + 60), "--out", rx_json),
        stdout=subprocess.PIPE, text=True)
    try:
        if receiver.stdout.readline().strip() != "listening":
            raise RuntimeError("receiver did not start")
        sender = subprocess.run(
            netns(path.ns_a, sys.executable, BULK, "send", "--to", to, "--port", str(to_port),
                  "--seconds", str(seconds), "--max-drain", "45", "--cc", cc, "--out", tx_json),
            timeout=seconds + 70)
        receiver.wait(timeout=30)
        if method == "kcptun" or is_zelt(method):
            cpu_helpers = {"b": proc_cpu(helpers[0].pid), "a": proc_cpu(helpers[1].pid)}
    finally:
        stop([receiver] + helpers)
    if is_zelt(method):
        extra = gateway_stats(tmp)
        if os.environ.get("ZELT_BENCH_LOGS"):
            keep = os.environ["ZELT_BENCH_LOGS"]
            os.makedirs(keep, exist_ok=True)
            stamp = f"{path.ns_a}-{method.replace(':', '-')}-{time.strftime('%H%M%S')}"
            for side in ("a", "b"):
                src = os.path.join(tmp, f"gw-{side}.log")
                if os.path.exists(src):
                    shutil.copy(src, os.path.join(keep, f"{stamp}-gw-{side}.log"))
    if sender.returncode != 0 or receiver.returncode != 0:
        raise RuntimeError(f"transfer failed: sender {sender.returncode}, "
                           f"receiver {receiver.returncode}")
    with open(rx_json) as f:
        rx = json.load(f)
    with open(tx_json) as f:
        tx = json.load(f)
    return rx, tx, cpu_helpers, extra


GW_PORT = 9000


def gateway_configs(path, tmp):
    """The pair's configuration files: side A takes TCP on 127.0.0.1:4001 and
    carries it over the transport to side B, which forwards it to the receiver
    on 127.0.0.1:5201. Sizes, threads and transport settings are the defaults;
    each side logs to its own file (the transport's session statistics at
    info, so that its figures can be read back)."""
    files = []
    for side, local, forward in (
            ("a", ("127.0.0.1", 4001, "tcp"), (path.addr_b, GW_PORT, "zelt")),
            ("b", (path.addr_b, GW_PORT, "zelt"), ("127.0.0.1", 5201, "tcp"))):
        log_path = os.path.join(tmp, f"gw-{side}.log")
        if os.path.exists(log_path):
            os.remove(log_path)
        with open(os.path.join(tmp, f"logging-{side}.toml"), "w") as f:
            f.write(f'[[sink]]\nname = "file"\ntype = "basic_file_sink_mt"\n'
                    f'filename = "{log_path}"\ntruncate = true\n')
            for name, level in (("gateway", "warn"), ("s2s", "warn"), ("zelt.io-cpp", "warn"),
                                ("zelt.io-c", os.environ.get("ZELT_BENCH_LOG_LEVEL", "info"))):
                f.write(f'[[logger]]\nname = "{name}"\nsinks = ["file"]\nlevel = "{level}"\n')
        conf = os.path.join(tmp, f"gw-{side}.toml")
        with open(conf, "w") as f:
            f.write(f'[general]\nlogging_config = "logging-{side}.toml"\n\n'
                    f'[[bridge]]\nname = "bench-{side}"\n')
            for key, (host, port, proto) in (("local", local), ("forward", forward)):
                f.write(f'[bridge.{key}]\nhost = "{host}"\nport = {port}\n'
                        f'protocol = "{proto}"\n')
        files.append(conf)
    return files


def wait_listening(ns, flags, port, proc, timeout=10):
    """Waits until a socket listens on port in ns (ss flags pick TCP or UDP)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"gateway in {ns} exited with {proc.returncode}")
        out = subprocess.run(["ip", "netns", "exec", ns, "ss", flags, f"sport = :{port}"],
                             capture_output=True, text=True).stdout
        if out.strip():
            return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} in {ns}")


def gateway_stats(tmp):
    """The sending side's transport figures from its session statistics:
    blocks sent in all, first transmissions, retransmissions, tail repeats."""
    try:
        with open(os.path.join(tmp, "gw-a.log")) as f:
            text = f.read()
    except OSError:
        return {}
    m = re.findall(r"\[Sender\].*?\(detail: bl_total (\d+) bl_orig (\d+) bl_rex (\d+) "
                   r"dup_last_blks (\d+)\)", text)
    if not m:
        return {}
    total, orig, rex, dup = (int(x) for x in m[-1])
    return {"zelt_tx": {"blocks": total, "orig": orig, "rex": rex, "repeats": dup}}


def inner(args):
    """Runs every method, rep times, on the path netns-pair set up for us."""
    path = Path()
    results = []
    methods = [m for m in args.methods.split(",")
               if m in METHODS or (m.startswith("zelt:") and m[5:] in path.gateways)]
    if "kcptun" in methods and not shutil.which("kcptun-client"):
        methods.remove("kcptun")
    methods = [m for m in methods if not is_zelt(m)
               or (path.gateway_of(m) and os.access(path.gateway_of(m), os.X_OK))]
    with tempfile.TemporaryDirectory() as tmp:
        for rep in range(args.reps):
            # Alternate the order so that no method always runs first.
            order = methods if rep % 2 == 0 else list(reversed(methods))
            for method in order:
                before = path.snapshot()
                drops_before = path.tun_drops()
                row = {"rate_bps": args.rate, "rtt_ms": args.rtt_ms, "loss": args.loss,
                       "method": method, "rep": rep, "loadavg": os.getloadavg()[0],
                       "started": time.time()}
                try:
                    rx, tx, cpu, extra = bulk_transfer(path, method, args.seconds, tmp)
                    after = path.snapshot()
                    secs = rx["t_eof"] - tx["t_connect"]
                    wire = sum(after[d]["rx_bytes"] - before[d]["rx_bytes"]
                               for d in ("a>b", "b>a"))
                    row.update({
                        "ok": rx["eof"] and tx["closed"] and rx["bytes"] == tx["bytes"]
                              and rx["sha256"] == tx["sha256"],
                        "bytes": rx["bytes"], "seconds": secs,
                        "goodput_mbps": rx["bytes"] * 8 / secs / 1e6,
                        "wire_per_byte": wire / rx["bytes"] if rx["bytes"] else None,
                        "cpu_a_s": tx["cpu_s"] + cpu["a"], "cpu_b_s": rx["cpu_s"] + cpu["b"],
                        # The tunnel's own share (the gateways', kcptun's), without the
                        # sending and receiving programs.
                        "cpu_helper_a_s": cpu["a"], "cpu_helper_b_s": cpu["b"],
                        "cc": tx["cc"] if method.startswith("tcp") else None,
                        "drops": {k: sum(after[d][k] - before[d][k] for d in ("a>b", "b>a"))
                                  for k in ("drop_queue", "drop_loss", "drop_pool",
                                            "drop_error")},
                        "tun_drops": path.tun_drops() - drops_before,
                        "pathemu_cpu_s": (after["cpu"]["cpu_user_s"] + after["cpu"]["cpu_sys_s"]
                                          - before["cpu"]["cpu_user_s"]
                                          - before["cpu"]["cpu_sys_s"]),
                        **extra,
                    })
                except (RuntimeError, OSError, subprocess.SubprocessError, KeyError,
                        ValueError) as e:
                    row.update({"ok": False, "error": str(e)})
                log(f"  {path_label(args.rate, args.rtt_ms, args.loss)} {method} rep {rep + 1}: "
                    + (f"{row['goodput_mbps']:.1f} Mbit/s ok={row['ok']}"
                       if "goodput_mbps" in row else f"error {row.get('error')}"))
                results.append(row)
    with open(args.out, "w") as f:
        json.dump(results, f)


def iperf3_json(cmd, timeout):
    return json.loads(subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                                     check=True).stdout)


def ceiling_inner(args):
    """Loads the a>b direction with iperf3 (two UDP streams of 1,472-byte
    datagrams at a fixed total rate, or one TCP flow) and records what was
    offered to pathemu, what it forwarded and what it missed, per trial."""
    path = Path()
    out = []
    ports = (5201, 5202)
    servers = [subprocess.Popen(netns(path.ns_b, "iperf3", "-s", "-B", path.addr_b, "-p", str(p)),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for p in ports]
    try:
        time.sleep(0.5)
        for trial in range(args.reps):
            for test in args.ceiling.split(","):
                kind, _, offered = test.partition(":")
                before, drops0 = path.snapshot(), path.tun_drops()
                clients = []
                for port in ports if kind == "udp" else ports[:1]:
                    cmd = ["iperf3", "-c", path.addr_b, "-p", str(port), "-t", str(args.seconds)]
                    if kind == "udp":
                        half = f"{float(offered) / 2 / 1e6:g}M"
                        cmd += ["-u", "-l", "1472", "-b", half, "-w", "4M"]
                    else:
                        cmd += ["-C", kind.split("-")[1]]
                    clients.append(subprocess.Popen(netns(path.ns_a, *cmd),
                                                    stdout=subprocess.DEVNULL,
                                                    stderr=subprocess.DEVNULL))
                for c in clients:
                    c.wait(timeout=args.seconds + 20)
                after = path.snapshot()
                tun = path.tun_drops() - drops0
                d = {k: after["a>b"][k] - before["a>b"][k]
                     for k in ("rx_pkts", "rx_bytes", "tx_pkts", "tx_bytes", "drop_queue",
                               "drop_pool", "drop_error")}
                cpu = (after["cpu"]["cpu_user_s"] + after["cpu"]["cpu_sys_s"]
                       - before["cpu"]["cpu_user_s"] - before["cpu"]["cpu_sys_s"])
                size = d["rx_bytes"] / max(1, d["rx_pkts"])
                row = {"path": args.ceiling_path, "kind": kind, "offered_bps": offered or None,
                       "trial": trial, "seconds": args.seconds,
                       "sent_gbps": (d["rx_bytes"] + tun * size) * 8 / args.seconds / 1e9,
                       "forwarded_gbps": d["tx_bytes"] * 8 / args.seconds / 1e9,
                       "forwarded_pps": d["tx_pkts"] / args.seconds,
                       "tun_drops": tun, "queue_drops": d["drop_queue"],
                       "pathemu_drops": d["drop_pool"] + d["drop_error"],
                       "pathemu_cores": cpu / args.seconds}
                log(f"  {args.ceiling_path} {test} trial {trial + 1}: sent "
                    f"{row['sent_gbps']:.2f} Gbit/s, forwarded {row['forwarded_gbps']:.2f} Gbit/s, "
                    f"{tun} dropped before pathemu read them")
                out.append(row)
    finally:
        stop(servers)
    with open(args.out, "w") as f:
        json.dump(out, f)


def run_pair(name, pair_args, inner_args, timeout):
    cmd = [NETNS_PAIR, "--name", name, *pair_args, "--", sys.executable,
           os.path.abspath(__file__), *inner_args]
    r = subprocess.run(cmd, timeout=timeout, stdout=sys.stdout, stderr=subprocess.PIPE,
                       text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{name}: netns-pair failed ({r.returncode}): {r.stderr[-2000:]}")


def versions():
    def out(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout
        except (OSError, subprocess.SubprocessError):
            return ""
    cpu = re.search(r"model name\s*:\s*(.*)", open("/proc/cpuinfo").read())
    dpkg = {}
    for pkg in ("kcptun", "iperf3", "python3-matplotlib"):
        dpkg[pkg] = out(["dpkg-query", "-W", "-f=${Version}", pkg]).strip() or None
    return {
        "date_utc": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "cpu": cpu.group(1) if cpu else platform.processor(),
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "os": (re.search(r'PRETTY_NAME="(.*)"', open("/etc/os-release").read()) or [None, ""])[1],
        "python": platform.python_version(),
        "packages": dpkg,
        "commit": out(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]).strip(),
        "default_cc": open("/proc/sys/net/ipv4/tcp_congestion_control").read().strip(),
        "rmem_max": int(open("/proc/sys/net/core/rmem_max").read()),
        "wmem_max": int(open("/proc/sys/net/core/wmem_max").read()),
    }


def outer(args):
    if os.geteuid() != 0:
        sys.exit("bench-path: needs root (network namespaces and TUN devices)")
    pathemu = os.path.join(os.path.abspath(args.build), "bench", "pathemu", "pathemu")
    if not os.access(pathemu, os.X_OK):
        sys.exit(f"bench-path: {pathemu} is missing; build first")
    os.environ["PATHEMU"] = pathemu
    os.makedirs(args.results, exist_ok=True)
    started = time.monotonic()
    load_start = os.getloadavg()
    paths = [p for p in PATHS if not args.paths or path_label(*p) in args.paths.split(",")]
    if not paths:
        sys.exit(f"bench-path: no path matches {args.paths!r}; paths are "
                 + ", ".join(path_label(*p) for p in PATHS))
    methods = [m for m in METHODS if m in args.methods.split(",")]
    gateways = parse_gateways(args.gateways)
    if gateways:
        # Each build in place of the one method, in the order given.
        for name, binary in gateways.items():
            if not os.access(binary, os.X_OK):
                sys.exit(f"bench-path: gateway {name}: {binary} is not executable")
        at = methods.index("zelt") if "zelt" in methods else len(methods)
        methods[at:at + 1] = [f"zelt:{name}" for name in gateways]
        os.environ["ZELT_GATEWAYS"] = ",".join(f"{n}={b}" for n, b in gateways.items())
    if args.keep_logs:
        os.environ["ZELT_BENCH_LOGS"] = os.path.abspath(args.keep_logs)
        os.environ["ZELT_BENCH_LOG_LEVEL"] = args.zelt_log_level
    os.environ["ZELT_GATEWAY"] = os.path.join(os.path.abspath(args.build), "zelt-gateway")
    data = {"meta": versions(), "rate_bps": RATE, "seconds": args.seconds, "reps": args.reps,
            "jobs": args.jobs, "gateways": gateways,
            "methods": methods, "kcptun_args": KCPTUN_COMMON}
    log(f"bench-path: {len(paths)} paths, {args.reps} repetitions, "
        f"{args.seconds:g} s transfers, {args.jobs} paths at a time")
    with tempfile.TemporaryDirectory() as tmp:
        data["ceiling"] = []
        if not args.no_ceiling:
            # pathemu's own ceiling, before the grid starts: with no rate limit,
            # and holding a 1 Gbit/s limit behind a queue deep enough (20 ms) to
            # absorb the load generator's own bursts.
            for i, (label, pair, tests) in enumerate([
                    ("unlimited", ["--rate", "0", "--delay", "1ms"],
                     "udp:1e9,udp:2e9,udp:3e9,tcp-cubic"),
                    ("1 Gbit/s, 2.5 MB queue", ["--rate", "1G", "--delay", "1ms", "--queue", "2.5M"],
                     "udp:1.2e9,tcp-cubic")]):
                log(f"pathemu ceiling: {label}")
                ceiling_json = os.path.join(tmp, f"ceiling{i}.json")
                run_pair(f"zgc{os.getpid()}x{i}", pair,
                         ["--ceiling", tests, "--ceiling-path", label, "--reps", "2", "--seconds",
                          "4", "--out", ceiling_json], 180)
                with open(ceiling_json) as f:
                    data["ceiling"] += json.load(f)

        jobs = []
        for i, (rate, rtt, loss) in enumerate(paths):
            bdp = rate * rtt // 1000 // 8
            out = os.path.join(tmp, f"path{i}.json")
            pair = ["--rate", str(rate), "--delay", f"{rtt / 2:g}ms", "--loss", f"{loss:g}",
                    "--queue", str(bdp)]
            inner_args = ["--inner", "--rate", str(rate), "--rtt-ms", str(rtt), "--loss",
                          str(loss), "--reps", str(args.reps), "--seconds", str(args.seconds),
                          "--methods", ",".join(methods), "--out", out]
            jobs.append((rate, (f"zg{os.getpid()}p{i}", pair, inner_args, out)))
        budget = args.reps * len(methods) * (args.seconds + 90) + 60
        rows = []
        # The slow paths share the machine, a few at a time; the fast ones run
        # alone afterwards.
        for batch, workers in (([j for r, j in jobs if r <= FAST_BPS], args.jobs),
                               ([j for r, j in jobs if r > FAST_BPS], 1)):
            with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                futures = {pool.submit(run_pair, n, p, a, budget): out for n, p, a, out in batch}
                for fut in concurrent.futures.as_completed(futures):
                    fut.result()
                    with open(futures[fut]) as f:
                        rows += json.load(f)
        data["runs"] = rows
    data["wall_seconds"] = time.monotonic() - started
    # Other work on the machine skews every figure here: record how busy it was.
    data["meta"]["loadavg_start"] = load_start
    data["meta"]["loadavg_end"] = os.getloadavg()
    raw = os.path.join(args.results, f"{args.name}.json")
    with open(raw, "w") as f:
        json.dump(data, f, indent=1)
    log(f"bench-path: grid done in {data['wall_seconds'] / 60:.1f} min; raw results in {raw}")
    subprocess.run([sys.executable, os.path.join(HERE, "report.py"), raw,
                    os.path.join(args.results, f"{args.name}.md"),
                    os.path.join(args.results, f"{args.name}.png")], check=True)


def path_label(rate, rtt, loss):
    """A path's name on the command line: rate in Mbit/s, RTT in ms, loss in
    percent, as in 100/50/1."""
    return f"{rate // 1_000_000}/{rtt}/{loss * 100:g}"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build", help="build directory holding pathemu")
    ap.add_argument("--results", default=os.path.join(ROOT, "results"))
    ap.add_argument("--reps", type=int, default=0,
                    help="transfers per method and path (default: 3, or 2 with one path at a "
                         "time, to stay within 20 minutes)")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--jobs", type=int, default=max(1, min(3, (os.cpu_count() or 1) // 3)),
                    help="paths measured at the same time (default: one per 3 cores, at most 3)")
    ap.add_argument("--methods", default=",".join(METHODS),
                    help=f"methods to measure, comma-separated (default: {','.join(METHODS)})")
    ap.add_argument("--paths", default="",
                    help="paths to measure as rate_mbps/rtt_ms/loss_pct, comma-separated, "
                         "e.g. 100/50/1 (default: all)")
    ap.add_argument("--gateways", default="",
                    help="builds of the gateway to compare, NAME=PATH to zelt-gateway, "
                         "comma-separated: method zelt runs once per build, as zelt:NAME, "
                         "in alternating order with the other methods (default: the one of "
                         "--build)")
    ap.add_argument("--no-ceiling", action="store_true",
                    help="skip the measurement of pathemu's own ceiling")
    ap.add_argument("--name", default="bench-path",
                    help="base name of the result files in --results (default: bench-path)")
    ap.add_argument("--keep-logs", default="",
                    help="directory to copy the gateways' logs of every zelt transfer into")
    ap.add_argument("--zelt-log-level", default="info",
                    help="level of the transport's log lines in the kept logs (default: info)")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--rate", type=int, default=RATE, help=argparse.SUPPRESS)
    ap.add_argument("--ceiling", help=argparse.SUPPRESS)
    ap.add_argument("--ceiling-path", help=argparse.SUPPRESS)
    ap.add_argument("--rtt-ms", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--loss", type=float, help=argparse.SUPPRESS)
    ap.add_argument("--out", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.reps <= 0:
        args.reps = 3 if args.jobs > 1 else 2
    if args.ceiling:
        ceiling_inner(args)
    elif args.inner:
        inner(args)
    else:
        outer(args)


if __name__ == "__main__":
    main()
