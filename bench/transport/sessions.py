#!/usr/bin/env python3
"""Many TCP sessions at once through two gateways on loopback, for several builds.

iperf3 client (-P N streams, TCP, -t seconds) -> gateway A (TCP in, transport out) ->
transport over loopback UDP -> gateway B (transport in, TCP out) -> iperf3 server. Every
packet of every session of a gateway passes its transport's one send thread (zsk-send) and one
receive thread (zsk-recv), which protection loads with sealing and opening; this bench shows how
the pair's rate and each thread's load behave with many sessions and more processors.

Each gateway runs on a processor set of its own (--gw-cpus A B, taskset lists such as 2,3 or
0-3) with --threads event-loop threads, and iperf3 on --iperf-cpus. The runs of the builds
alternate: every build once a repetition, the order turning by one each repetition, so that
the machine's load falls on each alike. Per run:
- Gbit/s, iperf3's receiver figure;
- every gateway thread's processors while iperf3 ran (processor seconds over wall seconds, by
  thread name: zsk-send, zsk-recv, the event-loop threads, which carry the binary's name, any
  others), and the share of that time it waited to run, runnable while other work held its
  processors (both from /proc/<pid>/task/*/schedstat; on a shared machine the waiting tells
  how much of a figure is the others');
- the share of blocks resent: the transport's session statistics lines at info, [Sender]
  bl_rex over bl_total, summed over the sessions of both gateways;
- the machine's UDP receive-buffer drops over the run (the machine's counter: the run's own
  only when nothing else uses UDP);
- iperf3's client and server processors while it sent;
- the session errors each gateway logged (iperf3's server ends its streams with bytes unread,
  so a reset or broken pipe per stream at the end is iperf3's own);
- the load average at the start.
Printed: one JSON object per run, then the medians per build; --out writes them as a Markdown
table, --json writes every run and the medians.

--perf-dir DIR records each gateway with perf record --call-graph for --perf-seconds, from
--perf-delay seconds into each run, to DIR/<build>-<rep>-<a|b>.data; perf_shares.py beside
this script sorts such a recording into shares per thread.

  bench/transport/sessions.py --build protected=build --build plain=/work/bench-builds/plain
      [--sessions 8] [--seconds 20] [--reps 3] [--gw-cpus 2,3 4,5] [--iperf-cpus 6,7]
      [--threads 2] [--out table.md] [--json runs.json] [--perf-dir DIR]

Run by hand; it is no test.
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the import below leaves no cache in the tree
from gateway_loopback import free_port, stop_gateways, wait_port, write_logging, write_pair

HERE = os.path.dirname(os.path.abspath(__file__))
# The transport's summary of a session's sending side, logged once at its end.
SENDER = re.compile(r"ZELT Session Statistics \[Sender\].*?\(detail: bl_total (\d+) bl_orig \d+ "
                    r"bl_rex (\d+)")
# The thread names with a column of their own in the table; others count in "cores" only.
LOOP = "zelt-gateway"


def thread_secs(pid):
    """Seconds each thread of process pid ran and waited to run (runnable, but its processors
    busy with others): {tid: (name, ran, waited)}, from the scheduler's own counts."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ran, waited = (int(v) / 1e9 for v in f.read().split()[:2])
        except OSError:
            continue
        out[tid] = (name, ran, waited)
    return out


def thread_shares(before, after, secs):
    """The processors each thread used between the samples before and after, secs apart, and the
    share of that time it waited to run: ({name: [cores of each thread of that name, most
    first]}, {name: [waiting share of each, likewise]}). A thread that ended between them is
    missing; one that began counts from zero."""
    cores, waits = {}, {}
    for tid, (name, ran, waited) in after.items():
        _, ran0, waited0 = before.get(tid, (name, 0.0, 0.0))
        cores.setdefault(name, []).append(round((ran - ran0) / secs, 3))
        waits.setdefault(name, []).append(round((waited - waited0) / secs, 3))
    for v in list(cores.values()) + list(waits.values()):
        v.sort(reverse=True)
    return cores, waits


def udp_rcvbuf_errors():
    """The machine's count of UDP datagrams dropped for a full receive buffer."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def resent(text):
    """Blocks sent and resent by the sessions whose sender summaries are in log text."""
    total = rex = 0
    for m in SENDER.finditer(text):
        total += int(m.group(1))
        rex += int(m.group(2))
    return total, rex


def pinned(cpus, cmd):
    return (["taskset", "-c", cpus] if cpus else []) + cmd


def one_run(args, name, build, rep, tmp):
    pa = free_port(socket.SOCK_STREAM)
    pb = free_port(socket.SOCK_DGRAM)
    ps = free_port(socket.SOCK_STREAM)
    conf = write_pair(tmp, write_logging(tmp, "info"), "sessions", (pa, pb, pb, ps),
                      (args.threads, args.threads))
    logs = {side: os.path.join(tmp, f"{side}.log") for side in ("a", "b")}
    server = subprocess.Popen(pinned(args.iperf_cpus, ["iperf3", "-s", "-1", "-B", "127.0.0.1",
                                                       "-p", str(ps)]),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    gw, perf, client = {}, [], None
    binary = os.path.join(build, "zelt-gateway")
    for side, cpus in (("b", args.gw_cpus[1]), ("a", args.gw_cpus[0])):
        with open(logs[side], "w") as f:
            gw[side] = subprocess.Popen(pinned(cpus, [binary, "-c", conf[side]]), stdout=f,
                                        stderr=subprocess.STDOUT)
    row = {"build": name, "rep": rep, "sessions": args.sessions, "at": time.strftime("%H:%M:%S")}
    try:
        if not wait_port(pa, time.monotonic() + 10) or not wait_port(ps, time.monotonic() + 5):
            raise RuntimeError("gateway A or the iperf3 server does not listen")
        # Gateway B's transport listener comes up on its own time.
        time.sleep(0.5)
        row["load"] = os.getloadavg()[0]
        drops0 = udp_rcvbuf_errors()
        cpu0 = {s: thread_secs(p.pid) for s, p in gw.items()}
        cpu0["server"] = thread_secs(server.pid)
        t0 = time.monotonic()
        client = subprocess.Popen(
            pinned(args.iperf_cpus, ["iperf3", "-c", "127.0.0.1", "-p", str(pa), "-P",
                                     str(args.sessions), "-t", str(args.seconds), "-J"]),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        cpu0["client"] = thread_secs(client.pid)
        if args.perf_dir:
            time.sleep(args.perf_delay)
            for side, p in gw.items():
                data = os.path.join(args.perf_dir, f"{name}-{rep}-{side}.data")
                # perf itself runs beside iperf3, off the gateways' processors.
                perf.append(subprocess.Popen(
                    pinned(args.iperf_cpus, [
                        "perf", "record", "--call-graph", args.perf_call_graph, "-F",
                        str(args.perf_freq), "-o", data, "-p", str(p.pid), "--", "sleep",
                        str(args.perf_seconds)]),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # The client's counts are taken just before it ends: it sends for its time, then waits
        # for the server's figures.
        time.sleep(max(0.0, t0 + args.seconds - 0.5 - time.monotonic()))
        cpu1 = {"client": thread_secs(client.pid), "server": thread_secs(server.pid)}
        t1 = time.monotonic()
        out, _ = client.communicate(timeout=args.seconds + 120)
        secs = time.monotonic() - t0
        cpu1.update({s: thread_secs(p.pid) for s, p in gw.items()})
        row["udp_rcvbuf_errors"] = udp_rcvbuf_errors() - drops0
        for p in perf:
            p.wait(args.perf_seconds + 60)
        try:
            report = json.loads(out)
        except json.JSONDecodeError:
            raise RuntimeError(f"iperf3: {out[-2000:]}") from None
        if "error" in report:
            raise RuntimeError(f"iperf3: {report['error']}")
        row["gbit"] = round(report["end"]["sum_received"]["bits_per_second"] / 1e9, 3)
        row["seconds"] = round(secs, 2)
        row["iperf3_cores"] = {
            s: round(sum(sum(v) for v in thread_shares(cpu0[s], cpu1[s], t1 - t0)[0].values()), 3)
            for s in ("client", "server")}
        for side in ("a", "b"):
            threads, waits = thread_shares(cpu0[side], cpu1[side], secs)
            row[f"gateway_{side}"] = {
                "cores": round(sum(sum(v) for v in threads.values()), 3), "threads": threads,
                "waiting": waits}
        # The sessions log their summaries as they close, just after iperf3's end.
        time.sleep(1.0)
    finally:
        stop_gateways(gw.values())
        for p in perf + [client, server]:
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
    blocks = rex = 0
    row["final_dropped"] = 0
    for side in ("a", "b"):
        with open(logs[side]) as f:
            text = f.read()
        t, r = resent(text)
        blocks, rex = blocks + t, rex + r
        # True final blocks the receiver's reach rule dropped (a warning each).
        row["final_dropped"] += text.count("than the peer can have sent")
        # The count shows whether a build adds to the resets and broken pipes of iperf3's end.
        row[f"gateway_{side}"]["session_errors"] = text.count("Session error")
    row["blocks"] = blocks
    row["resent_pct"] = round(100.0 * rex / blocks, 3) if blocks else None
    return row


def run_logged(args, name, build, rep):
    """One run of build (named name) in repetition rep, in a folder of its own: its row, or on
    a failure a row with the error and the end of both gateways' logs on standard error. Copies
    the logs to --keep-logs when given."""
    with tempfile.TemporaryDirectory(prefix="sessions-") as tmp:
        logs = {side: os.path.join(tmp, f"{side}.log") for side in ("a", "b")}
        try:
            row = one_run(args, name, build, rep, tmp)
        except Exception as e:
            row = {"build": name, "rep": rep, "error": str(e)}
            for side, log in logs.items():
                if os.path.exists(log):
                    with open(log) as f:
                        sys.stderr.write(f"--- gateway {side.upper()}:\n" + f.read()[-4000:])
        if args.keep_logs:
            os.makedirs(args.keep_logs, exist_ok=True)
            for side, log in logs.items():
                if os.path.exists(log):
                    shutil.copy(log, os.path.join(args.keep_logs, f"{name}-{rep}-{side}.log"))
    return row


def by_name(row, side, name, key="threads"):
    return sum(row[f"gateway_{side}"][key].get(name, []))


def table(builds, runs):
    """The medians per build as a Markdown table."""
    lines = ["| build | runs | Gbit/s (median) | range | A zsk-send | A zsk-recv | "
             "A loop | A cores | B zsk-send | B zsk-recv | B loop | B cores | "
             "waiting: A send, B recv | resent % | final blocks dropped | UDP drops | "
             "iperf3 client, server | load |",
             "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|"
             "---|---|"]
    medians = {}
    for name in builds:
        rs = [r for r in runs if r["build"] == name and "gbit" in r]
        if not rs:
            lines.append(f"| {name} | 0 |" + " |" * 16)
            continue

        def med(f):
            vals = [v for v in (f(r) for r in rs) if v is not None]
            return statistics.median(vals) if vals else float("nan")

        m = {"gbit": med(lambda r: r["gbit"]), "resent_pct": med(lambda r: r["resent_pct"]),
             "udp_rcvbuf_errors": med(lambda r: r["udp_rcvbuf_errors"])}
        for side in ("a", "b"):
            for key, thread in (("zsk_send", "zsk-send"), ("zsk_recv", "zsk-recv"),
                                ("loop", LOOP)):
                m[f"{side}_{key}"] = med(lambda r, s=side, t=thread: by_name(r, s, t))
            m[f"{side}_cores"] = med(lambda r, s=side: r[f"gateway_{s}"]["cores"])
        for s in ("client", "server"):
            m[f"iperf3_{s}"] = med(lambda r, s=s: r["iperf3_cores"][s])
        m["a_send_waiting"] = med(lambda r: by_name(r, "a", "zsk-send", "waiting"))
        m["b_recv_waiting"] = med(lambda r: by_name(r, "b", "zsk-recv", "waiting"))
        medians[name] = m
        gbits = [r["gbit"] for r in rs]
        loads = [r["load"] for r in rs]
        cells = [f"{m[k]:.2f}" for s in ("a", "b")
                 for k in (f"{s}_zsk_send", f"{s}_zsk_recv", f"{s}_loop", f"{s}_cores")]
        dropped = sum(r.get("final_dropped", 0) for r in rs)
        lines.append(f"| {name} | {len(rs)} | {m['gbit']:.2f} | {min(gbits):.2f}-{max(gbits):.2f} "
                     f"| {' | '.join(cells)} | {m['a_send_waiting']:.2f}, "
                     f"{m['b_recv_waiting']:.2f} | {m['resent_pct']:.2f} | {dropped} | "
                     f"{m['udp_rcvbuf_errors']:.0f} | {m['iperf3_client']:.2f}, "
                     f"{m['iperf3_server']:.2f} | {min(loads):.1f}-{max(loads):.1f} |")
    return lines, medians


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                    help="a build directory holding zelt-gateway (several)")
    ap.add_argument("--sessions", type=int, default=8, help="iperf3 -P")
    ap.add_argument("--seconds", type=int, default=20, help="iperf3 -t")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--gw-cpus", nargs=2, default=["2,3", "4,5"], metavar=("A", "B"),
                    help="the processor sets of gateway A and B (taskset lists)")
    ap.add_argument("--iperf-cpus", default="6,7", help="the processor set of iperf3")
    ap.add_argument("--threads", type=int, default=2, help="each gateway's thread_count")
    ap.add_argument("--out", default="", help="the medians as a Markdown table")
    ap.add_argument("--json", default="", help="every run and the medians as JSON")
    ap.add_argument("--perf-dir", default="")
    ap.add_argument("--perf-seconds", type=float, default=10.0)
    ap.add_argument("--perf-delay", type=float, default=5.0)
    ap.add_argument("--perf-freq", type=int, default=999)
    ap.add_argument("--perf-call-graph", default="dwarf,8192",
                    help="perf record --call-graph: dwarf unwinds the cipher library's code, "
                         "which keeps no frame pointers")
    ap.add_argument("--keep-logs", default="", help="a folder to copy the gateways' logs to")
    args = ap.parse_args()
    builds = {}
    for b in args.build or ["protected=" + os.path.join(HERE, "..", "..", "build")]:
        name, _, path = b.partition("=")
        if not os.access(os.path.join(path, "zelt-gateway"), os.X_OK):
            ap.error(f"no zelt-gateway in {path}")
        builds[name] = path
    if not shutil.which("iperf3"):
        ap.error("iperf3 is not installed")
    if args.perf_dir:
        os.makedirs(args.perf_dir, exist_ok=True)
    names = list(builds)
    runs = []
    for rep in range(args.reps):
        # Each repetition starts one build later, so that no build always runs first.
        for i in range(len(names)):
            name = names[(i + rep) % len(names)]
            r = run_logged(args, name, builds[name], rep)
            print(json.dumps(r), flush=True)
            runs.append(r)
    lines, medians = table(names, runs)
    print("\n".join(lines))
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": runs, "medians": medians}, f, indent=1)
    return 0 if all("gbit" in r for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
