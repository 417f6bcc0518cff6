#!/usr/bin/env python3
"""Sessions whose readers pause while both gateways are stopped for a while,
through a lossy relay; run by hand.

    bench/load/paused_stop.py [--gateways before=/tmp/gw/before,after=build/zelt-gateway]
        [--runs 10] [--sessions 40] [--each-mib 30] [--loss 0.01] [--pause 3,123]
        [--stop 5,15] [--start 0] [--limit 180] [--keep-logs DIR]
        [--out results/bench-paused-stop.md]

Each run starts a fresh pair on loopback with the example pair's settings
(1 MB session buffers, 256 KB transfers, 4 and 2 event-loop threads) and the
relay of bench/relay between them (udp_relay, which drops each datagram
with the chance --loss in each direction). --sessions sessions at once
carry --each-mib MiB each way: clients and the server send at full speed
and check every byte they read, but none of them reads anything from the
first to the second second of --pause (counted from the start of the run).
From the first second of --stop both gateways are stopped (SIGSTOP) for the
second figure's seconds, then continued; --start delays the clients, so
that the sessions are younger at the stop. Every session must end whole:
both directions byte-exact and ended, no reset at either end. A session not
ended --limit seconds after the pause is hung. With several builds the runs
alternate between them.

Writes the report to --out and everything measured to the same name with
.json; every run comes with the load average at its end.
"""
import argparse
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import time

import load
import peers

MIB = load.MIB
# The line the receiver's watchdog ends a connection with.
WATCHDOG = "missing for"


def parse_gateways(text, build):
    gateways = {}
    for item in filter(None, text.split(",")):
        name, _, path = item.rpartition("=")
        gateways[name or os.path.basename(path)] = path
    return gateways or {"build": load.gateway_in(build)}


class Relay:
    """udp_relay toward the far gateway's port; port: where the near gateway
    sends."""

    def __init__(self, binary, far_port, loss, seed):
        self.proc = subprocess.Popen([binary, "--far", str(far_port), "--loss", str(loss),
                                      "--seed", str(seed)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise RuntimeError(f"udp_relay did not start: {line}")
        self.port = int(line[1])

    def stop(self):
        self.proc.terminate()
        out, _ = self.proc.communicate(timeout=10)
        return out.strip()


def one_run(binary, relay_bin, args, seed):
    port = load.free_port(socket.SOCK_STREAM)
    udp = load.free_port(socket.SOCK_DGRAM)
    listener = socket.create_server(("127.0.0.1", port), backlog=max(128, args.sessions))
    # The settings of the example pair (examples/gateway-pair-*.toml).
    bridge = 'session_buffer_size = "1MB"\nmax_transfer_size = "256KB"'
    far = load.Gateway(binary, load.side("zelt", udp), load.side("tcp", port),
                       general="[general]\nthread_count = 2\n", bridge=bridge)
    relay = Relay(relay_bin, udp, args.loss, seed)
    near_port = load.free_port(socket.SOCK_STREAM)
    near = load.Gateway(binary, load.side("tcp", near_port), load.side("zelt", relay.port),
                        general="[general]\nthread_count = 4\n", bridge=bridge)
    each = args.each_mib * MIB
    t0 = time.monotonic()
    pause = (t0 + args.pause[0], t0 + args.pause[1])
    servers = peers.Party(peers.serve, listener, args.sessions,
                          {"up": each, "down": each, "pause": pause})
    time.sleep(max(0.0, t0 + args.start - time.monotonic()))
    parties = {
        "servers": servers,
        "clients": peers.Party(peers.drive, near_port, list(range(args.sessions)), each, each,
                               pause=pause),
    }
    res = {"seed": seed, "gateway": binary}
    stopped = False
    try:
        while True:
            now = time.monotonic() - t0
            if not stopped and now >= args.stop[0]:
                for gw in (near, far):
                    gw.proc.send_signal(signal.SIGSTOP)
                time.sleep(args.stop[1])
                for gw in (near, far):
                    gw.proc.send_signal(signal.SIGCONT)
                stopped = True
                continue
            if now > args.pause[1]:
                # A session is over once both of its ends have closed.
                ends = [st for party in parties.values()
                        for st in party.ask("status")["sessions"].values()]
                over = len(ends) == 2 * args.sessions and all(st["closed"] for st in ends)
                if over or now > args.pause[1] + args.limit:
                    break
            time.sleep(0.5)
        res["seconds"] = time.monotonic() - t0
        res["load"] = load.load_average()
    finally:
        finals = peers.stop_all(parties)
        near_out, far_out = near.text(), far.text()
        near.stop()
        far.stop()
        res["relay"] = relay.stop()
        listener.close()
    served, driven = finals["servers"]["sessions"], finals["clients"]["sessions"]
    broken = set()
    for sid in range(args.sessions):
        s, c = served.get(sid), driven.get(sid)
        if (s is None or c is None or s["got"] != each or not s["exact"] or s["end"] is None
                or s["error"] or c["got"] != each or not c["exact"] or c["end"] is None
                or c["error"]):
            broken.add(sid)
    res["broken"] = sorted(broken)
    res["broken_detail"] = {
        sid: {"server": {k: served.get(sid, {}).get(k) for k in ("got", "exact", "end", "error")},
              "client": {k: driven.get(sid, {}).get(k) for k in ("got", "exact", "end", "error")}}
        for sid in sorted(broken)[:10]}
    res["hung"] = sorted(sid for sid, c in driven.items() if c["end"] is None and not c["error"])
    res["errors"] = sorted({st["error"] for st in list(served.values()) + list(driven.values())
                            if st["error"]})
    res["watchdog"] = {name: [l for l in text.splitlines() if WATCHDOG in l][:5] +
                       [sum(WATCHDOG in l for l in text.splitlines())]
                       for name, text in (("near", near_out), ("far", far_out))}
    res["odd"] = {"near": load.odd_lines(near_out, load.clock_of_day(time.time())),
                  "far": load.odd_lines(far_out, load.clock_of_day(time.time()))}
    res["stopped"] = {"near": near.stopped, "far": far.stopped}
    print(f"run seed {seed} ({binary}): {args.sessions - len(broken)} of {args.sessions} whole, "
          f"{len(res['hung'])} hung, watchdog near {res['watchdog']['near'][-1]} far "
          f"{res['watchdog']['far'][-1]}, {res['seconds']:.0f} s (load {res['load']})",
          flush=True)
    return res


def report(runs, args):
    lines = ["# Paused readers while both gateways stop (loopback, lossy relay)", "",
             f"`bench/load/paused_stop.py {' '.join(sys.argv[1:])}`, "
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores "
             "shared with other work (load average at the end of each run).", "",
             f"{args.sessions} sessions at once through a relay that drops {100 * args.loss:g} % "
             f"of the datagrams each way, {args.each_mib} MiB each way, the example pair's "
             "settings (1 MB session buffers, 256 KB transfers, 4 and 2 threads); "
             f"no client or server reads from {args.pause[0]:g} s to {args.pause[1]:g} s; both "
             f"gateways stopped (SIGSTOP) at {args.stop[0]:g} s for {args.stop[1]:g} s"
             + (f"; the clients connect at {args.start:g} s" if args.start else "") +
             ". A session is whole when both directions arrived byte-exact and ended with no "
             "reset.", "",
             "| run | build | whole | hung | watchdog lines near/far | seconds | load |",
             "|---:|---|---:|---:|---|---:|---|"]
    for i, r in enumerate(runs, 1):
        if "failed" in r:
            lines.append(f"| {i} | {r['build']} | failed: {r['failed']} | | | | |")
            continue
        lines.append(f"| {i} | {r['build']} | {args.sessions - len(r['broken'])} of "
                     f"{args.sessions} | {len(r['hung'])} | {r['watchdog']['near'][-1]}/"
                     f"{r['watchdog']['far'][-1]} | {r['seconds']:.0f} | {r['load']} |")
    for name in dict.fromkeys(r["build"] for r in runs):
        mine = [r for r in runs if r["build"] == name and "failed" not in r]
        lines += ["", f"{name}: {sum(not r['broken'] for r in mine)} of {len(mine)} runs whole, "
                  f"{sum(len(r['broken']) for r in mine)} sessions broken in all."]
        for r in mine:
            if r["broken"]:
                lines.append(f"- seed {r['seed']}: sessions {r['broken'][:20]}; errors "
                             f"{r['errors'][:5]}")
                for side in ("near", "far"):
                    lines += [f"  - {side}: `{l[:250]}`" for l in r["watchdog"][side][:-1][:3]]
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(load.ROOT, "build"))
    p.add_argument("--gateways", default="", help="name=path,... (default: the build's)")
    p.add_argument("--relay", default="", help="udp_relay (default: the build's)")
    p.add_argument("--runs", type=int, default=10, help="runs of each build")
    p.add_argument("--sessions", type=int, default=40)
    p.add_argument("--each-mib", type=int, default=30)
    p.add_argument("--loss", type=float, default=0.01)
    p.add_argument("--pause", default="3,123", help="from,until: seconds nothing is read")
    p.add_argument("--stop", default="5,15", help="at,for: seconds both gateways are stopped")
    p.add_argument("--start", type=float, default=0,
                   help="second at which the clients connect (the sessions are young at the stop)")
    p.add_argument("--limit", type=float, default=180,
                   help="seconds after the pause before the sessions still open are hung")
    p.add_argument("--keep-logs", default="")
    p.add_argument("--out", default=os.path.join(load.ROOT, "results", "bench-paused-stop.md"))
    args = p.parse_args()
    args.pause = [float(x) for x in args.pause.split(",")]
    args.stop = [float(x) for x in args.stop.split(",")]
    load.keep_logs_in(args.keep_logs)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    gateways = parse_gateways(args.gateways, args.build)
    relay_bin = args.relay or os.path.join(args.build, "bench", "relay", "udp_relay")
    runs = []
    for i in range(args.runs):
        for name, binary in gateways.items():
            try:
                res = one_run(binary, relay_bin, args, seed=i + 1)
            except Exception as e:  # noqa: BLE001  (a failed run is a figure too)
                res = {"failed": f"{type(e).__name__}: {e}", "load": load.load_average()}
            res["build"] = name
            runs.append(res)
            with open(os.path.splitext(args.out)[0] + ".json", "w") as f:
                json.dump(runs, f, indent=1)
    text = report(runs, args)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    return 0 if all("failed" not in r and not r["broken"] for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
