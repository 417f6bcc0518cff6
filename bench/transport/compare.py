#!/usr/bin/env python3
"""The loopback table: two builds of the transport side by side, with iperf3 and kcptun for scale.

For each repetition, in turn: the raw library (zsk_loopback) at the default 5 Gbit/s target
and at 50 Gbit/s, and the gateway pair (gateway_loopback.py, SHA-256 checked), for every
build given; then, when installed, iperf3 UDP at an unlimited rate and iperf3 TCP through
kcptun (its fastest profile, no encryption, no compression). Runs of the builds alternate so
that the machine's load falls on each alike. Each side runs on one processor of its own
(--cpus). Printed: one JSON object per run (with the load average at its start) and, at the
end, the medians per case and build.

  bench/transport/compare.py --build before=../old/build --build after=build
      [--reps 3] [--megabytes 1024] [--pair-megabytes N] [--cpus 2,3] [--out results.json]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TICKS = os.sysconf("SC_CLK_TCK")


def raw(build, megabytes, target_mbit, cpus):
    out = subprocess.run([os.path.join(build, "bench", "transport", "zsk_loopback"),
                          str(megabytes), str(target_mbit), "--cpus", cpus, "--json"],
                         capture_output=True, text=True, timeout=600)
    d = json.loads(out.stdout)
    return {"gbit": d["goodput_mbit"] / 1000, "gbit_2nd_half": d["second_half"]["goodput_mbit"] / 1000,
            "s_per_gb": [d["sender_s_per_gb"], d["receiver_s_per_gb"]],
            "retransmitted_pct": d["retransmitted_pct"], "rcvbuf_errors": d["rcvbuf_errors"],
            "complete": d["complete"], "load": d["load"]}


def pair(build, megabytes, cpus):
    out = subprocess.run([sys.executable, os.path.join(HERE, "gateway_loopback.py"), "--gateway",
                          os.path.join(build, "zelt-gateway"), "--megabytes", str(megabytes),
                          "--cpus", cpus, "--json"], capture_output=True, text=True, timeout=600)
    d = json.loads(out.stdout)
    return {"gbit": d["goodput_mbit"] / 1000, "gbit_2nd_half": d["second_half_mbit"] / 1000,
            "s_per_gb": [d["gateway_a"]["s_per_gb"], d["gateway_b"]["s_per_gb"]],
            "cores": [d["gateway_a"]["cores"], d["gateway_b"]["cores"]], "complete": d["complete"],
            "load": d["load"]}


def proc_secs(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def iperf3(args, cpus, seconds=5):
    """iperf3 from a client on the first processor to a server on the second; args name the
    transfer. With kcptun, the client reaches the server through a kcptun pair pinned the
    same way and the CPU counted is the pair's; else iperf3's own."""
    c_cpu, s_cpu = cpus.split(",")
    port = free_port()
    load = os.getloadavg()[0]
    procs = [subprocess.Popen(["taskset", "-c", s_cpu, "iperf3", "-s", "-1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    to = port
    try:
        if "kcptun" in args:
            kcp, to = free_port(), free_port()
            common = ["--crypt", "none", "--nocomp", "--mode", "fast3", "--sndwnd", "4096",
                      "--rcvwnd", "4096", "--quiet"]
            procs.append(subprocess.Popen(
                ["taskset", "-c", s_cpu, "kcptun-server", "-l", f"127.0.0.1:{kcp}", "-t",
                 f"127.0.0.1:{port}", *common], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL))
            procs.append(subprocess.Popen(
                ["taskset", "-c", c_cpu, "kcptun-client", "-l", f"127.0.0.1:{to}", "-r",
                 f"127.0.0.1:{kcp}", *common], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        cpu0 = [proc_secs(p.pid) for p in procs[1:]]
        cmd = ["taskset", "-c", c_cpu, "iperf3", "-c", "127.0.0.1", "-p", str(to), "-t",
               str(seconds), "-J"] + [a for a in args if a != "kcptun"]
        d = json.loads(subprocess.run(cmd, capture_output=True, text=True,
                                      timeout=seconds + 60).stdout)
        cpu1 = [proc_secs(p.pid) for p in procs[1:]]
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
    end = d["end"]
    if "kcptun" in args:
        got = end["sum_received"]["bytes"]
        secs = [cpu1[1] - cpu0[1], cpu1[0] - cpu0[0]]  # client side, server side
        bps = end["sum_received"]["bits_per_second"]
    else:
        got = end["sum"]["bytes"] * (1 - end["sum"]["lost_percent"] / 100)
        wall = end["sum"]["seconds"]
        cpu = end["cpu_utilization_percent"]
        secs = [cpu["host_total"] / 100 * wall, cpu["remote_total"] / 100 * wall]
        bps = got * 8 / wall
    return {"gbit": bps / 1e9, "s_per_gb": [s * 1e9 / got for s in secs], "load": load}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", action="append", required=True, help="NAME=DIR")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--megabytes", type=int, default=1024)
    ap.add_argument("--pair-megabytes", type=int, default=0,
                    help="bytes through the gateway pair (default: --megabytes); the rate "
                         "control's start-up ramp takes about a second of it")
    ap.add_argument("--cpus", default="2,3")
    ap.add_argument("--out", default="")
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    cases = []
    for name, d in builds:
        cases += [(f"raw 5G {name}", lambda d=d: raw(d, args.megabytes, 5000, args.cpus)),
                  (f"raw 50G {name}", lambda d=d: raw(d, args.megabytes, 50000, args.cpus)),
                  (f"pair {name}",
                   lambda d=d: pair(d, args.pair_megabytes or args.megabytes, args.cpus))]
    # Interleaved: every case of every build once per repetition.
    cases.sort(key=lambda c: c[0].split(" ")[:-1])
    if shutil.which("iperf3"):
        cases.append(("iperf3 UDP", lambda: iperf3(["-u", "-b", "0", "-l", "1452"], args.cpus)))
        if shutil.which("kcptun-client"):
            cases.append(("kcptun", lambda: iperf3(["kcptun"], args.cpus)))
    runs = []
    for rep in range(args.reps):
        for label, fn in cases:
            r = {"case": label, "rep": rep, **fn()}
            runs.append(r)
            print(json.dumps(r), flush=True)
    if args.out:
        with open(args.out, "w") as f:
            json.dump(runs, f, indent=1)
    print("\n| case | Gbit/s | CPU s/GB, side 1 / side 2 | load |")
    print("|---|---:|---:|---:|")
    for label, _ in cases:
        rs = [r for r in runs if r["case"] == label]
        med = lambda k, i=None: statistics.median(r[k] if i is None else r[k][i] for r in rs)
        extra = ""
        if "rcvbuf_errors" in rs[0]:
            extra = (f" (2nd half {med('gbit_2nd_half'):.2f}; resent "
                     f"{min(r['retransmitted_pct'] for r in rs):.1f}-"
                     f"{max(r['retransmitted_pct'] for r in rs):.1f} %; receive-buffer drops "
                     f"{min(r['rcvbuf_errors'] for r in rs)}-{max(r['rcvbuf_errors'] for r in rs)})")
        elif "gbit_2nd_half" in rs[0]:
            extra = f" (2nd half {med('gbit_2nd_half'):.2f})"
        print(f"| {label} | {med('gbit'):.2f}{extra} | {med('s_per_gb', 0):.2f} / "
              f"{med('s_per_gb', 1):.2f} | {min(r['load'] for r in rs):.1f}-"
              f"{max(r['load'] for r in rs):.1f} |")


if __name__ == "__main__":
    sys.exit(main())
