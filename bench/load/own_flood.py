#!/usr/bin/env python3
"""A peer gateway behind a flood from its own address, run by hand as root.

    bench/load/own_flood.py --cell NAME=BUILD@CPUS [--cell ...] [--runs 4]
                            [--sessions 28] [--pace 0.25] [--each 16384]
                            [--flood-rate 1900] [--warm 3] [--near-cpus 0-1]
                            [--debug zelt.io-c] [--keep-logs DIR] [--out FILE]

Every transport connection of a peer gateway comes from one address, and a
flood of cookie echoes from that same address (hosts that complete the
cookie exchange, each from a port of its own, and go no further) competes
with it for the far listener's half-open places for that address. A cell is
a build and the processors its far gateway runs on (one processor: one
manager and one listener; n: a port group of n listeners); the runs take the
cells in turn, --runs rounds.

Each run: a fresh pair of the cell's zelt-gateway (the near one on
--near-cpus, two event-loop threads each), the flood from 127.0.0.1 (the near
gateway's transport address) toward the far gateway's transport port,
--flood-rate echoes a second from two processes, for --warm seconds before
the first session and until the last has ended; then --sessions clients
connect through the pair, one every --pace seconds, each sends --each bytes,
shuts its sending side and reads the server's --each bytes to the end
(burst.py's clients and server: every byte checked). A session's time runs
from its TCP connect to the end of its download; failed: not whole (a
transport connect that meets its 30 s deadline ends the session with a
reset). The flood and the clients run where this script runs (pin it with
taskset, apart from both gateways).

Each run's row also gives the echoes the flood sent a second, and from the
far gateway's last counts the idle half-open connections it ended for newer
ones, the echoes it dropped at its half-open bound and the inits its
init-ack rate limit left unanswered. Writes the tables to --out and prints
them.
"""
import argparse
import multiprocessing
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import burst  # noqa: E402  (the clients, the server and the flood)
import load  # noqa: E402  (the pair and the machine's figures)

SLOW = 2.0
FLOOD_PROCESSES = 2
FLOOD_ADDRESS = "127.0.0.1"
# The ports each flooding process sends from, in turn, below the system's
# own range for ports it picks: some ten seconds of the flood before one
# comes again, when the far gateway has long let its half-open connection go.
FLOOD_PORTS = 11000
FLOOD_FIRST_PORT = 10000


def cell(text):
    """NAME=BUILD@CPUS as (name, build, processors text)."""
    name, _, rest = text.partition("=")
    build, _, cpus = rest.partition("@")
    if not (name and build and cpus):
        raise argparse.ArgumentTypeError(f"{text}: NAME=BUILD@CPUS")
    return name, build, cpus


def start_pair(build, server_port, near_cpus, far_cpus, debug=()):
    """A pair whose far gateway listens: a pair on other ports again when
    another process held the far gateway's port (ten tries)."""
    for _ in range(10):
        pair = load.Pair(load.gateway_in(build), server_port, threads=2, far_threads=2,
                         bridge=burst.BRIDGE, debug=debug, near_cpus=burst.cpu_list(near_cpus),
                         far_cpus=burst.cpu_list(far_cpus))
        deadline = time.monotonic() + 5
        while "ZELT Listening" not in pair.far.text() and time.monotonic() < deadline:
            time.sleep(0.05)
        if "ZELT Listening" in pair.far.text():
            return pair
        print("far gateway not listening:", pair.far.text().splitlines()[-1:], flush=True)
        pair.stop()
    raise RuntimeError("the far gateway did not listen in ten tries")


def run(args, name, build, cpus):
    port = load.free_port(socket.SOCK_STREAM)
    listener = socket.create_server(("127.0.0.1", port), backlog=4096)
    to_server, server_end = multiprocessing.Pipe()
    server = multiprocessing.Process(target=burst.serve,
                                     args=(listener, args.each, "answer", server_end), daemon=True)
    server.start()
    listener.close()
    pair = start_pair(build, port, args.near_cpus, cpus,
                      tuple(d for d in args.debug.split(",") if d))
    echoes, stop = multiprocessing.Value("Q", 0), multiprocessing.Event()
    most = args.warm + args.sessions * args.pace + args.limit + 30
    flooding = [multiprocessing.Process(
        target=burst.flood, args=(pair.udp, 1, 0, args.flood_rate / FLOOD_PROCESSES, echoes, stop,
                                  most, (FLOOD_ADDRESS, range(FLOOD_FIRST_PORT + k * FLOOD_PORTS,
                                                              FLOOD_FIRST_PORT + (k + 1) * FLOOD_PORTS))),
        daemon=True) for k in range(FLOOD_PROCESSES)]
    t0 = time.monotonic()
    for f in flooding:
        f.start()
    time.sleep(args.warm)
    from_clients, clients_end = multiprocessing.Pipe()
    clients = multiprocessing.Process(
        target=burst.drive, args=(pair.near_port, args.sessions, args.each, args.each, args.limit,
                                  0, "answer", clients_end, args.pace), daemon=True)
    clients.start()
    results = from_clients.recv()
    clients.join()
    stop.set()
    for f in flooding:
        f.join()
    flood_rate = echoes.value / (time.monotonic() - t0)
    load_avg = load.load_average()
    time.sleep(1)
    to_server.send("stop")
    to_server.recv()
    server.join()
    far_text = pair.far.text()
    pair.stop()
    times = sorted(t for _, outcome, _, t, _, _, _ in results if outcome == "whole")
    row = {
        "cell": name, "cpus": cpus, "sessions": len(results), "whole": len(times),
        "slow": sum(1 for t in times if t > SLOW), "failed": len(results) - len(times),
        "median": load.median(times) if times else None,
        "p90": times[int(0.9 * (len(times) - 1))] if times else None,
        "max": times[-1] if times else None, "flood": flood_rate,
        "ended": burst.last_count(far_text, "idle connections ended"),
        "dropped": burst.last_count(far_text, "cookie echoes dropped"),
        "unanswered": burst.last_count(far_text, "inits left unanswered"),
        "load": load_avg,
    }
    print(f"{name} (far on {cpus}): {row['whole']} of {row['sessions']} whole, {row['slow']} "
          f"over {SLOW:g} s, {row['failed']} failed; flood {flood_rate:.0f}/s; far ended "
          f"{row['ended']}, dropped {row['dropped']}, left {row['unanswered']} inits "
          f"unanswered ({load_avg})", flush=True)
    return row


def seconds(v):
    return "-" if v is None else f"{v:.2f}"


def report(rows, args):
    head = ("| build | far processors | sessions | over 2 s | failed | median s | 90th s | "
            "most s | flood echoes/s | far ended/dropped/unanswered | load |")
    lines = [f"`bench/load/own_flood.py {' '.join(sys.argv[1:])}`, "
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} "
             "processors shared with other work.", "", head, "|---|---|" + "---:|" * 8 + "---|"]
    for r in rows:
        lines.append(
            f"| {r['cell']} | {r['cpus']} | {r['sessions']} | {r['slow']} | {r['failed']} | "
            f"{seconds(r['median'])} | {seconds(r['p90'])} | {seconds(r['max'])} | "
            f"{r['flood']:.0f} | {r['ended']}/{r['dropped']}/{r['unanswered']} | {r['load']} |")
    lines += ["", "| build | far processors | runs | sessions | over 2 s | failed | over 2 s a run | "
              "failed a run |", "|---|---|" + "---:|" * 6]
    for name, _, cpus in args.cell:
        mine = [r for r in rows if r["cell"] == name and r["cpus"] == cpus]
        lines.append(
            f"| {name} | {cpus} | {len(mine)} | {sum(r['sessions'] for r in mine)} | "
            f"{sum(r['slow'] for r in mine)} | {sum(r['failed'] for r in mine)} | "
            f"{', '.join(str(r['slow']) for r in mine)} | "
            f"{', '.join(str(r['failed']) for r in mine)} |")
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cell", type=cell, action="append", required=True,
                   help="NAME=BUILD@CPUS: a build and its far gateway's processors, e.g. 4-5")
    p.add_argument("--runs", type=int, default=4, help="rounds over the cells")
    p.add_argument("--sessions", type=int, default=28)
    p.add_argument("--pace", type=float, default=0.25, help="seconds between two sessions")
    p.add_argument("--each", type=int, default=16 << 10, help="bytes each way per session")
    p.add_argument("--limit", type=float, default=60, help="seconds a session may take")
    p.add_argument("--flood-rate", type=float, default=1900, help="cookie echoes a second")
    p.add_argument("--warm", type=float, default=3, help="seconds of flood before the first")
    p.add_argument("--near-cpus", default="0-1", help="processors of the near gateway")
    p.add_argument("--debug", default="", help="loggers at debug in both gateways, e.g. zelt.io-c")
    p.add_argument("--keep-logs", default="", help="directory to copy the gateways' output into")
    p.add_argument("--out", default="own-flood.md")
    args = p.parse_args()
    load.keep_logs_in(args.keep_logs)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rows = []
    for _ in range(args.runs):
        for name, build, cpus in args.cell:
            rows.append(run(args, name, build, cpus))
    text = report(rows, args)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
