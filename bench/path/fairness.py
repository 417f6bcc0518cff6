#!/usr/bin/env python3
"""Fairness: the gateway pair and one TCP CUBIC flow sharing one bottleneck.

The path is a pair of namespaces joined by pathemu (bench/netns-pair): 100
Mbit/s each way, 50 ms RTT, no random loss, a drop-tail queue of one
bandwidth-delay product. Two flows cross it from A to B:

- zelt: a TCP sender in A writes to gateway A on loopback, which carries the
  bytes over one transport connection (default settings: the fair policy) to
  gateway B, which forwards them to a TCP receiver on loopback in B;
- cubic: a TCP CUBIC sender in A writes straight to a TCP receiver in B.

Each run gets a fresh path. A run is either one flow alone (for reference) or
both together, the second starting some seconds after the first (the order
alternates between repetitions). The receivers record their byte counts ten
times a second, so each flow's throughput over time and its average over the
steady part can be read; a small UDP probe from A to B, echoed back, every 100
ms measures the RTT
through the bottleneck's queue while the flows run, against the base RTT of
the idle path; pathemu reports its deepest queue and its drops. Every stream is
checked byte for byte (count and SHA-256 at both ends).

Raw results go to results/bench-fairness.json, the table to
results/bench-fairness.md and the chart to results/bench-fairness.png.
Needs root. Traffic stays inside the namespaces this creates; every run is
bounded in time.
"""
import argparse
import json
import os
import re
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# Leave no compiled copy of the grid's module in the source tree.
sys.dont_write_bytecode = True
import bulk  # noqa: E402  (the bulk receiver)
import grid  # noqa: E402  (the path grid's helpers: namespaces, pathemu counters, versions)

ROOT = grid.ROOT
BULK = grid.BULK

RATE = 100_000_000
RTT_MS = 50
BDP = RATE * RTT_MS // 1000 // 8
FLOWS = ("zelt", "cubic")
LABELS = {"zelt": "zelt gateway pair", "cubic": "TCP CUBIC"}
COLORS = {"zelt": "tab:blue", "cubic": "tab:orange"}
# Ports in B: the transport listener, and the receivers of the two flows. Gateway
# A takes the zelt flow's TCP on loopback in A. The gateways' ports and the zelt
# flow's receiver are those grid.gateway_configs() writes.
GW_PORT, GW_LOCAL_PORT, ZELT_RX_PORT, CUBIC_RX_PORT, ECHO_PORT = 9000, 4001, 5201, 5202, 7007
CAUSE_MD = "findings.md"
SAMPLE_S = 0.1
PROBE_INTERVAL_S = 0.1


# ---------------------------------------------------------------------------
# The receiver: bulk.py's, recording its progress every SAMPLE_S seconds.


def recv(args):
    """Accepts one connection, reads it to EOF and writes a JSON summary with
    the byte count on the monotonic clock every SAMPLE_S seconds."""
    args.sample_s = SAMPLE_S
    bulk.recv(args)


def echo(args):
    """Answers every probe datagram with itself until args.max_seconds pass."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.bind, args.port))
    print("listening", flush=True)
    deadline = time.monotonic() + args.max_seconds
    sock.settimeout(0.5)
    while time.monotonic() < deadline:
        try:
            data, peer = sock.recvfrom(256)
        except socket.timeout:
            continue
        sock.sendto(data, peer)


PROBE = struct.Struct("!Id")


def probe(args):
    """Sends a small datagram (sequence number and send time) every
    args.interval seconds for args.max_seconds, and writes (send time, RTT
    ms) for each one answered; a probe the queue dropped has no entry."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect((args.to, args.port))
    sock.setblocking(False)
    sent, answers = {}, []
    start = time.monotonic()
    stop_sending = start + args.max_seconds
    seq, next_send = 0, start
    while True:
        now = time.monotonic()
        if now >= stop_sending + 2:
            break
        if now >= next_send and now < stop_sending:
            try:
                sock.send(PROBE.pack(seq, now))
                sent[seq] = now
            except OSError:
                pass
            seq += 1
            next_send += args.interval
        ready, _, _ = select.select([sock], [], [],
                                    max(0.0, min(next_send, stop_sending + 2) - now))
        if ready:
            now = time.monotonic()
            try:
                n, t = PROBE.unpack(sock.recv(256)[:PROBE.size])
            except (OSError, struct.error):
                continue
            if sent.pop(n, None) == t:
                answers.append((t, (now - t) * 1000))
    with open(args.out, "w") as f:
        json.dump({"sent": seq, "answers": answers}, f)


def start_listener(ns, mode, bind, port, max_seconds, out=None):
    """Starts this script's receiver or echo server in ns and waits until it
    listens."""
    cmd = [sys.executable, os.path.abspath(__file__), mode, "--bind", bind, "--port", str(port),
           "--max-seconds", str(max_seconds)]
    proc = subprocess.Popen(grid.netns(ns, *cmd, *(["--out", out] if out else [])),
                            stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "listening":
        proc.kill()
        raise RuntimeError(f"{mode} in {ns} did not start")
    return proc


def run_probe(path, seconds, interval, out):
    return subprocess.Popen(grid.netns(
        path.ns_a, sys.executable, os.path.abspath(__file__), "--probe", "--to", path.addr_b,
        "--port", str(ECHO_PORT), "--max-seconds", str(seconds), "--interval", str(interval),
        "--out", out))


def probe_results(proc, out):
    proc.wait(timeout=30)
    with open(out) as f:
        return json.load(f)


def run(args):
    """Runs the flows args.flows names, the first at once and the second
    args.offset seconds later, all of them writing until args.seconds after
    the start."""
    path = grid.Path()
    flows = args.flows.split(",")
    out = {"flows": flows, "offset_s": args.offset, "seconds": args.seconds}
    tmp = args.tmp
    procs = []
    try:
        procs.append(start_listener(path.ns_b, "--echo", path.addr_b, ECHO_PORT,
                                    args.seconds + 120))
        # The base RTT of the idle path, before anything starts.
        base_json = os.path.join(tmp, "probe-base.json")
        base = probe_results(run_probe(path, 2, 0.05, base_json), base_json)
        out["base_rtt_ms"] = [r for _, r in base["answers"]]

        if "zelt" in flows:
            conf_a, conf_b = grid.gateway_configs(path, tmp)
            gw_b = subprocess.Popen(grid.netns(path.ns_b, path_gateway(), "-c", conf_b),
                                    cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(gw_b)
            gw_a = subprocess.Popen(grid.netns(path.ns_a, path_gateway(), "-c", conf_a),
                                    cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(gw_a)
            grid.wait_listening(path.ns_b, "-Hlun", GW_PORT, gw_b)
            grid.wait_listening(path.ns_a, "-Hltn", GW_LOCAL_PORT, gw_a)

        receivers, targets = {}, {}
        for flow in flows:
            bind, port, targets[flow] = (
                ("127.0.0.1", ZELT_RX_PORT, ("127.0.0.1", GW_LOCAL_PORT)) if flow == "zelt"
                else (path.addr_b, CUBIC_RX_PORT, (path.addr_b, CUBIC_RX_PORT)))
            receivers[flow] = start_listener(path.ns_b, "--recv", bind, port, args.seconds + 90,
                                             os.path.join(tmp, f"rx-{flow}.json"))
            procs.append(receivers[flow])

        mono0 = time.monotonic()
        probe_json = os.path.join(tmp, "probe.json")
        prober = run_probe(path, args.seconds + 3, PROBE_INTERVAL_S, probe_json)
        procs.append(prober)
        senders = {}
        for i, flow in enumerate(flows):
            time.sleep(max(0.0, mono0 + (args.offset if i else 0) - time.monotonic()))
            to, port = targets[flow]
            senders[flow] = subprocess.Popen(grid.netns(
                path.ns_a, sys.executable, BULK, "send", "--to", to, "--port", str(port),
                "--seconds", f"{mono0 + args.seconds - time.monotonic():.3f}",
                "--max-drain", "45", "--cc", "cubic" if flow == "cubic" else "",
                "--out", os.path.join(tmp, f"tx-{flow}.json")))
            procs.append(senders[flow])
        for flow in flows:
            senders[flow].wait(timeout=args.seconds + 70)
            receivers[flow].wait(timeout=30)
        probes = probe_results(prober, probe_json)
        counters = path.snapshot()
        gw_cpu = {}
        if "zelt" in flows:
            gw_cpu = {"a": grid.proc_cpu(gw_a.pid), "b": grid.proc_cpu(gw_b.pid)}
    finally:
        grid.stop(procs)

    out["probes_sent"] = probes["sent"]
    out["rtt"] = [(t - mono0, r) for t, r in probes["answers"]]
    out["pathemu"] = {d: {k: counters[d][k] for k in ("rx_pkts", "rx_bytes", "tx_bytes",
                                                     "drop_queue", "queue_max_bytes")}
                      for d in ("a>b", "b>a")}
    out["tun_drops"] = path.tun_drops()
    out["gateway_cpu_s"] = gw_cpu
    out["results"] = {}
    for flow in flows:
        if senders[flow].returncode != 0 or receivers[flow].returncode != 0:
            raise RuntimeError(f"{flow}: sender {senders[flow].returncode}, "
                               f"receiver {receivers[flow].returncode}")
        with open(os.path.join(tmp, f"rx-{flow}.json")) as f:
            rx = json.load(f)
        with open(os.path.join(tmp, f"tx-{flow}.json")) as f:
            tx = json.load(f)
        out["results"][flow] = {
            "ok": rx["eof"] and tx["closed"] and rx["bytes"] == tx["bytes"]
                  and rx["sha256"] == tx["sha256"],
            "bytes": rx["bytes"], "cc": tx["cc"],
            "t_connect": tx["t_connect"] - mono0, "t_stop": tx["t_stop"] - mono0,
            "t_eof": rx["t_eof"] - mono0,
            "samples": [(t - mono0, b) for t, b in rx["samples"]],
        }
    if "zelt" in flows:
        for side in ("a", "b"):
            try:
                with open(os.path.join(tmp, f"gw-{side}.log"), errors="replace") as f:
                    out[f"gw_{side}_log"] = f.read()[-400_000:]
            except OSError:
                pass
        out["zelt_sender"] = sender_stats(out.get("gw_a_log", ""))
    with open(args.out, "w") as f:
        json.dump(out, f)


SENDER_STATS = re.compile(
    r"Session Statistics \[Sender\].* solicited_rex=([\d.]+)% .*ave_xmit_rate ([\d.]+)(\w)bps "
    r".*\(detail: bl_total (\d+) bl_orig (\d+) bl_rex (\d+)")
UNITS = {"K": 1e3, "M": 1e6, "G": 1e9}


def sender_stats(text):
    """The transport sender's own summary from gateway A's log: the share of
    blocks sent again on request and the average rate it sent at."""
    m = SENDER_STATS.findall(text)
    if not m:
        return {}
    rex_pct, rate, unit, total, orig, rex = m[-1]
    return {"rex_pct": float(rex_pct), "xmit_mbps": float(rate) * UNITS.get(unit, 1) / 1e6,
            "blocks": int(total), "orig": int(orig), "rex": int(rex)}


def path_gateway():
    return os.environ["ZELT_GATEWAY"]


# ---------------------------------------------------------------------------
# Figures from a run.


def per_second(samples, end):
    """Mbit/s in each whole second from 0 to end, from (t, bytes) samples."""
    def at(t):
        # Bytes received by time t, interpolated between samples.
        prev = (0.0, 0)
        for s in samples:
            if s[0] >= t:
                if s[0] == prev[0]:
                    return s[1]
                return prev[1] + (s[1] - prev[1]) * (t - prev[0]) / (s[0] - prev[0])
            prev = s
        return prev[1]
    return [(at(i + 1) - at(i)) * 8 / 1e6 for i in range(int(end))]


def steady_window(run):
    """The steady part: from 15 s after the last flow joins (10 s when alone)
    to 2 s before the senders stop."""
    settle = 15 if len(run["flows"]) > 1 else 10
    return (int((run["offset_s"] if len(run["flows"]) > 1 else 0) + settle),
            int(run["seconds"] - 2))


def summarise(run):
    lo, hi = steady_window(run)
    s = {"window": (lo, hi), "flows": {}}
    for flow in run["flows"]:
        r = run["results"][flow]
        ps = per_second(r["samples"], run["seconds"])
        r["per_second_mbps"] = ps
        s["flows"][flow] = {"mbps": statistics.mean(ps[lo:hi]), "ok": r["ok"],
                            "min_mbps": min(ps[lo:hi]), "max_mbps": max(ps[lo:hi])}
    total = sum(f["mbps"] for f in s["flows"].values())
    for f in s["flows"].values():
        f["share"] = f["mbps"] / total if total else None
    xs = [f["mbps"] for f in s["flows"].values()]
    s["total_mbps"] = total
    s["jain"] = sum(xs) ** 2 / (len(xs) * sum(x * x for x in xs)) if any(xs) else None
    base = statistics.median(run["base_rtt_ms"]) if run["base_rtt_ms"] else None
    steady = sorted(r for t, r in run["rtt"] if lo <= t < hi)
    s["base_rtt_ms"] = base
    s["probes_sent"], s["probes_answered"] = run["probes_sent"], len(run["rtt"])
    if steady:
        s["rtt_ms"] = {"median": statistics.median(steady),
                       "p95": steady[min(len(steady) - 1, int(0.95 * len(steady)))],
                       "min": steady[0], "max": steady[-1]}
        s["queue_delay_ms"] = s["rtt_ms"]["median"] - base if base else None
    ab = run["pathemu"]["a>b"]
    s["queue_max_bytes"] = ab["queue_max_bytes"]
    s["queue_max_ms"] = ab["queue_max_bytes"] * 8 / RATE * 1000
    s["drop_queue"] = ab["drop_queue"]
    return s


# ---------------------------------------------------------------------------
# The report.


def write_md(data, path_md, png_name):
    m = data["meta"]
    load = lambda k: ", ".join(f"{x:.1f}" for x in m[k])
    alone = [r for r in data["runs"] if len(r["flows"]) == 1]
    shared = [r for r in data["runs"] if len(r["flows"]) > 1]
    lines = [
        "# Fairness: the gateway pair and TCP CUBIC sharing one bottleneck",
        "",
        f"Measured {m['date_utc']} by `make bench-fair` (commit {m['commit']}), "
        f"{data['wall_seconds'] / 60:.1f} minutes.",
        "",
        f"- Machine: {m['cpu']}, {m['cores']} cores; {m['os']}; kernel {m['kernel']}.",
        f"- Machine load (1, 5, 15 min averages): {load('loadavg_start')} at the start, "
        f"{load('loadavg_end')} at the end, on {m['cores']} cores."
        + (" Other work was running during the measurement."
           if max(*m["loadavg_start"], *m["loadavg_end"]) > m["cores"] / 2 else ""),
        f"- Path: pathemu between two network namespaces, {RATE / 1e6:g} Mbit/s each way, "
        f"{RTT_MS / 2:g} ms one-way delay each way ({RTT_MS} ms RTT), no random loss, "
        f"drop-tail queue of one bandwidth-delay product ({BDP:,} bytes, {RTT_MS} ms at the "
        "link rate), MTU 1500. A fresh path for every run.",
        "- zelt gateway pair: TCP sender in A -> gateway A (loopback) -> one transport "
        "connection over the path -> gateway B -> TCP receiver (loopback) in B; both "
        "gateways with the default settings (the fair policy, target 5 Gbit/s).",
        "- TCP CUBIC: a TCP sender in A (`TCP_CONGESTION` cubic) straight to a receiver in "
        "B; TCP buffers up to 32 MB, `tcp_no_metrics_save=1`.",
        f"- Runs with both flows: the first starts at 0 s, the second at "
        f"{shared[0]['offset_s']:g} s, both write until {shared[0]['seconds']:g} s; which flow "
        "starts first "
        "alternates between repetitions. Alone runs: one flow for "
        f"{alone[0]['seconds']:g} s.",
        "- Throughput: bytes the receiver read per second. Averages over the steady part: "
        "from 15 s after the second flow joins (10 s after the start when alone) to 2 s "
        "before the senders stop. Every stream checked byte for byte (count and SHA-256).",
        f"- Queueing delay: a 12-byte UDP probe from A, echoed by B, every "
        f"{PROBE_INTERVAL_S * 1000:g} ms while the flows run; its RTT over the steady part "
        "against the base RTT (median of 40 probes on the idle path before the run). The "
        "probes wait in the loaded A>B queue; the echoes travel the lightly loaded B>A "
        "direction. Probes the queue dropped have no RTT. pathemu's deepest "
        "A>B queue and its queue drops over the whole run are given too.",
        "- Transport sent / sent again: the transport sender's own summary (gateway A's "
        "session statistics): the average rate it sent at over the whole session, and the "
        "share of blocks it sent again because the receiver asked for them (lost on the path).",
        "",
        "## Each flow alone",
        "",
        "| flow | rep | Mbit/s (steady) [min-max per s] | base RTT | RTT median / p95 | "
        "queueing delay | deepest queue | queue drops | transport sent / sent again | checked |",
        "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |",
    ]
    for r in alone:
        s = r["summary"]
        flow = r["flows"][0]
        f = s["flows"][flow]
        lines.append(
            f"| {LABELS[flow]} | {r['rep'] + 1} | {f['mbps']:.1f} [{f['min_mbps']:.0f}-"
            f"{f['max_mbps']:.0f}] | {s['base_rtt_ms']:.1f} ms | {rtt_cell(s)} | "
            f"{qd_cell(s)} | {s['queue_max_ms']:.0f} ms | {s['drop_queue']:,.0f} | "
            f"{sender_cell(r)} | {'all bytes' if f['ok'] else 'FAILED'} |")
    lines += [
        "",
        "## Both flows together",
        "",
        "| rep | first | zelt Mbit/s [min-max per s] | CUBIC Mbit/s [min-max per s] | "
        "zelt share | Jain index | sum | RTT median / p95 | queueing delay | deepest queue | "
        "queue drops | transport sent / sent again | checked |",
        "| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |",
    ]
    for r in shared:
        s = r["summary"]
        z, c = s["flows"]["zelt"], s["flows"]["cubic"]
        lines.append(
            f"| {r['rep'] + 1} | {LABELS[r['flows'][0]]} | {z['mbps']:.1f} [{z['min_mbps']:.0f}-"
            f"{z['max_mbps']:.0f}] | {c['mbps']:.1f} [{c['min_mbps']:.0f}-{c['max_mbps']:.0f}] | "
            f"{z['share']:.0%} | {s['jain']:.2f} | {s['total_mbps']:.1f} | {rtt_cell(s)} | "
            f"{qd_cell(s)} | {s['queue_max_ms']:.0f} ms | {s['drop_queue']:,.0f} | "
            f"{sender_cell(r)} | {'all bytes' if z['ok'] and c['ok'] else 'FAILED'} |")
    if shared:
        zs = [r["summary"]["flows"]["zelt"]["share"] for r in shared]
        lines += ["", f"zelt's share of the sum over the steady part: mean {statistics.mean(zs):.0%} "
                  f"(range {min(zs):.0%}-{max(zs):.0%}) over {len(zs)} runs; an even split is 50 %, "
                  "a Jain index of 1.00 is a perfectly fair split, 0.50 one flow taking all."]
    lines += ["", "## Throughput per 5 seconds (Mbit/s, both flows together)", ""]
    head = "| s |" + "".join(f" rep {r['rep'] + 1} zelt | rep {r['rep'] + 1} CUBIC |" for r in shared)
    lines += [head, "| ---: |" + " ---: | ---: |" * len(shared)]
    for i in range(0, int(shared[0]["seconds"]), 5):
        row = f"| {i}-{i + 5} |"
        for r in shared:
            for flow in ("zelt", "cubic"):
                ps = r["results"][flow]["per_second_mbps"][i:i + 5]
                row += f" {statistics.mean(ps):.1f} |" if ps else " |"
        lines.append(row)
    lines += ["", f"![throughput and RTT over time]({png_name})", ""]
    # The analysis of the split, written by hand beside the generated report.
    if os.path.exists(os.path.join(os.path.dirname(os.path.abspath(path_md)), CAUSE_MD)):
        lines += [f"Why the split is what it is: [{CAUSE_MD}]({CAUSE_MD}).", ""]
    with open(path_md, "w") as f:
        f.write("\n".join(lines) + "\n")


def rtt_cell(s):
    r = s.get("rtt_ms")
    return f"{r['median']:.1f} / {r['p95']:.1f} ms" if r else "no replies"


def sender_cell(run):
    z = run.get("zelt_sender")
    return f"{z['xmit_mbps']:.1f} Mbit/s / {z['rex_pct']:.1f} %" if z else "–"


def qd_cell(s):
    q = s.get("queue_delay_ms")
    return f"{q:.1f} ms" if q is not None else "–"


def write_png(data, path_png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    alone = {}
    for r in data["runs"]:
        if len(r["flows"]) == 1:
            alone.setdefault(r["flows"][0], r)
    shared = [r for r in data["runs"] if len(r["flows"]) > 1]
    rows = [("alone (rep 1 of each)", list(alone.values()))] + [
        (f"together, rep {r['rep'] + 1} ({LABELS[r['flows'][0]]} first)", [r]) for r in shared]
    fig, axes = plt.subplots(len(rows), 2, figsize=(12, 2.8 * len(rows)), squeeze=False)
    for (title, runs), (ax_t, ax_r) in zip(rows, axes):
        for r in runs:
            for flow in r["flows"]:
                ps = r["results"][flow]["per_second_mbps"]
                ax_t.plot([i + 0.5 for i in range(len(ps))], ps, color=COLORS[flow],
                          label=LABELS[flow] + (" alone" if len(r["flows"]) == 1 else ""),
                          linestyle="--" if len(r["flows"]) == 1 else "-")
            if len(r["flows"]) > 1:
                total = [a + b for a, b in zip(*(r["results"][f]["per_second_mbps"]
                                                 for f in r["flows"]))]
                ax_t.plot([i + 0.5 for i in range(len(total))], total, color="grey",
                          linewidth=0.8, label="sum")
                lo, hi = r["summary"]["window"]
                ax_t.axvspan(lo, hi, color="green", alpha=0.06)
            t = [x for x, _ in r["rtt"]]
            ax_r.plot(t, [y for _, y in r["rtt"]], ".", markersize=2,
                      color=COLORS[r["flows"][0]] if len(r["flows"]) == 1 else "black",
                      label=("probe RTT, " + LABELS[r["flows"][0]] + " alone")
                      if len(r["flows"]) == 1 else "probe RTT")
        ax_t.axhline(RATE / 1e6, color="grey", linestyle=":", linewidth=1)
        ax_t.set_ylim(0, RATE / 1e6 * 1.3)
        ax_t.set_ylabel("Mbit/s")
        ax_t.set_title(title, fontsize=9)
        ax_t.legend(loc="lower right", fontsize=7)
        ax_t.grid(True, alpha=0.3)
        ax_r.axhline(RTT_MS, color="grey", linestyle=":", linewidth=1)
        ax_r.axhline(2 * RTT_MS, color="red", linestyle=":", linewidth=1)
        ax_r.set_ylim(0, 2 * RTT_MS * 1.2)
        ax_r.set_ylabel("probe RTT (ms)")
        ax_r.set_title("RTT through the bottleneck (dotted: base 50 ms, full queue 100 ms)",
                       fontsize=9)
        ax_r.legend(loc="lower right", fontsize=7)
        ax_r.grid(True, alpha=0.3)
    for ax in axes[-1]:
        ax.set_xlabel("seconds")
    fig.suptitle(f"Fairness at {RATE / 1e6:g} Mbit/s, {RTT_MS} ms RTT, queue = 1 BDP "
                 f"({data['meta']['date_utc']})", fontsize=10)
    fig.tight_layout()
    fig.savefig(path_png, dpi=100)


def report(raw, path_md, path_png):
    with open(raw) as f:
        data = json.load(f)
    for r in data["runs"]:
        r["summary"] = summarise(r)
    write_md(data, path_md, os.path.basename(path_png))
    write_png(data, path_png)
    grid.log(f"bench-fair: wrote {path_md} and {path_png}")


# ---------------------------------------------------------------------------
# The driver.


def outer(args):
    if os.geteuid() != 0:
        sys.exit("bench-fair: needs root (network namespaces and TUN devices)")
    build = os.path.abspath(args.build)
    pathemu = os.path.join(build, "bench", "pathemu", "pathemu")
    gateway = os.path.abspath(args.gateway or os.path.join(build, "zelt-gateway"))
    for binary in (pathemu, gateway):
        if not os.access(binary, os.X_OK):
            sys.exit(f"bench-fair: {binary} is missing; build first")
    os.environ["PATHEMU"], os.environ["ZELT_GATEWAY"] = pathemu, gateway
    os.makedirs(args.results, exist_ok=True)
    started = time.monotonic()
    data = {"meta": grid.versions(), "rate_bps": RATE, "rtt_ms": RTT_MS, "queue_bytes": BDP,
            "runs": []}
    data["meta"]["loadavg_start"] = os.getloadavg()
    plan = []
    for rep in range(args.reps):
        alone = [["cubic"], ["zelt"]] if rep % 2 == 0 else [["zelt"], ["cubic"]]
        together = ["cubic", "zelt"] if rep % 2 == 0 else ["zelt", "cubic"]
        plan += [(rep, f, args.alone_seconds, 0) for f in alone]
        plan.append((rep, together, args.seconds, args.offset))
    pair = ["--rate", str(RATE), "--delay", f"{RTT_MS / 2:g}ms", "--queue", str(BDP)]
    grid.log(f"bench-fair: {len(plan)} runs, about "
             f"{sum(s + 10 for _, _, s, _ in plan) / 60:.0f} minutes")
    with tempfile.TemporaryDirectory() as tmp:
        for i, (rep, flows, seconds, offset) in enumerate(plan):
            out = os.path.join(tmp, f"run{i}.json")
            run_tmp = os.path.join(tmp, f"run{i}")
            os.makedirs(run_tmp)
            load = os.getloadavg()
            cmd = [grid.NETNS_PAIR, "--name", f"zf{os.getpid()}r{i}", *pair, "--",
                   sys.executable, os.path.abspath(__file__), "--run", "--flows", ",".join(flows),
                   "--seconds", str(seconds), "--offset", str(offset), "--tmp", run_tmp,
                   "--out", out]
            r = subprocess.run(cmd, timeout=seconds + 200, stderr=subprocess.PIPE, text=True)
            if r.returncode != 0:
                sys.exit(f"bench-fair: run {i} ({'+'.join(flows)}) failed: {r.stderr[-3000:]}")
            with open(out) as f:
                run_data = json.load(f)
            run_data.update({"rep": rep, "loadavg_before": load})
            s = summarise(run_data)
            grid.log(f"  rep {rep + 1} {'+'.join(flows)}: " + ", ".join(
                f"{fl} {v['mbps']:.1f} Mbit/s" for fl, v in s["flows"].items())
                + f"; probe RTT {rtt_cell(s)} (base {s['base_rtt_ms']:.1f} ms); deepest queue "
                f"{s['queue_max_ms']:.0f} ms; load {load[0]:.1f}")
            if args.keep_logs:
                for side in ("a", "b"):
                    text = run_data.get(f"gw_{side}_log")
                    if text:
                        with open(os.path.join(args.keep_logs, f"run{i}-gw-{side}.log"), "w") as f:
                            f.write(text)
            for side in ("a", "b"):
                run_data.pop(f"gw_{side}_log", None)
            data["runs"].append(run_data)
    data["wall_seconds"] = time.monotonic() - started
    data["meta"]["loadavg_end"] = os.getloadavg()
    raw = os.path.join(args.results, "bench-fairness.json")
    with open(raw, "w") as f:
        json.dump(data, f, indent=1)
    report(raw, os.path.join(args.results, "bench-fairness.md"),
           os.path.join(args.results, "bench-fairness.png"))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="build directory holding the gateway "
                    "and pathemu")
    ap.add_argument("--results", default=os.path.join(ROOT, "results"))
    ap.add_argument("--reps", type=int, default=3, help="repetitions of each run")
    ap.add_argument("--seconds", type=float, default=60,
                    help="length of the runs with both flows")
    ap.add_argument("--offset", type=float, default=10,
                    help="seconds between the start of the first flow and the second")
    ap.add_argument("--alone-seconds", type=float, default=30,
                    help="length of the runs with one flow")
    ap.add_argument("--gateway", help="the gateway binary (default: BUILD/zelt-gateway)")
    ap.add_argument("--keep-logs", help="directory to keep the gateways' logs in")
    ap.add_argument("--report", nargs=3, metavar=("RAW", "MD", "PNG"),
                    help="only turn a raw JSON file into the table and the chart")
    for hidden in ("--run", "--recv", "--echo", "--probe"):
        ap.add_argument(hidden, action="store_true", help=argparse.SUPPRESS)
    for hidden in ("--flows", "--tmp", "--out", "--bind", "--to"):
        ap.add_argument(hidden, help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--max-seconds", type=float, help=argparse.SUPPRESS)
    ap.add_argument("--interval", type=float, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.recv:
        recv(args)
    elif args.echo:
        echo(args)
    elif args.probe:
        probe(args)
    elif args.run:
        run(args)
    elif args.report:
        report(*args.report)
    else:
        outer(args)


if __name__ == "__main__":
    main()
