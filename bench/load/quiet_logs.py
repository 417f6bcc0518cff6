#!/usr/bin/env python3
"""Live sessions through a gateway pair, directly and through a lossy relay,
and the transport's lines at warning or above that they draw; run by hand.

    bench/load/quiet_logs.py [--gateways main=build/zelt-gateway,...] [--sessions 20]
        [--rate 16e6] [--seconds 30] [--loss 0.01] [--rounds 1] [--out FILE]

For each build and each path (the pair on loopback, then the pair with
bench/relay's udp_relay between them dropping --loss of the datagrams each
way), --sessions sessions at once each push --rate/8 * --seconds bytes from a
client at full speed toward a server that reads each at --rate bit/s: every
session stays live, its reader the slower end, for the whole time. Every byte
is checked at the server. A true peer on such paths gives the transport
nothing to warn of: the report lists every transport line at warning or above
(`zelt.io-c` at warn, error or critical) of either gateway until the teardown,
which should be none.
"""
import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load  # noqa: E402
import paused_stop  # noqa: E402
import peers  # noqa: E402

LOUD = ("warning", "warn", "error", "critical")


def loud_lines(text, before):
    """The transport lines at warning or above logged before the time of day
    `before` (the teardown)."""
    out = []
    for line in text.splitlines():
        parts = line.split("|", 3)
        if len(parts) == 4 and parts[1] == "zelt.io-c" and parts[2] in LOUD and \
                load.clock_seconds(line) < before:
            out.append(line)
    return out


def one_run(binary, relay_bin, args, loss, seed):
    port = load.free_port(socket.SOCK_STREAM)
    udp = load.free_port(socket.SOCK_DGRAM)
    n = args.sessions
    listener = socket.create_server(("127.0.0.1", port), backlog=max(128, n))
    far = load.Gateway(binary, load.side("zelt", udp), load.side("tcp", port),
                       general="[general]\nthread_count = 2\n", transport_level="info")
    relay = paused_stop.Relay(relay_bin, udp, loss, seed) if loss else None
    near_port = load.free_port(socket.SOCK_STREAM)
    near = load.Gateway(binary, load.side("tcp", near_port),
                        load.side("zelt", relay.port if relay else udp),
                        general="[general]\nthread_count = 4\n", transport_level="info")
    each = int(args.rate / 8 * args.seconds)
    res = {"gateway": binary, "loss": loss, "seed": seed}
    parties = {}
    t0 = time.monotonic()
    try:
        parties["servers"] = peers.Party(peers.serve, listener, n,
                                         {"up": each, "down": 0, "rate": args.rate,
                                          "rcvbuf": 64 << 10})
        parties["clients"] = peers.Party(peers.drive, near_port, list(range(n)), each, 0)
        limit = args.seconds * 3 + 60
        while time.monotonic() - t0 < limit:
            ends = [st for party in parties.values()
                    for st in party.ask("status")["sessions"].values()]
            if len(ends) == 2 * n and all(st["closed"] for st in ends):
                break
            time.sleep(0.5)
        res["seconds"] = time.monotonic() - t0
        res["load"] = load.load_average()
    finally:
        torn = load.clock_of_day(time.time())
        finals = peers.stop_all(parties)
        load.wait_for_summaries(near, n)
        near_out, far_out = near.text(), far.text()
        near.stop()
        far.stop()
        res["relay"] = relay.stop() if relay else ""
        listener.close()
    served = finals["servers"]["sessions"]
    res["whole"] = sum(1 for st in served.values()
                       if st["got"] == each and st["exact"] and st["end"] is not None
                       and not st["error"])
    res["loud"] = {"near": loud_lines(near_out, torn), "far": loud_lines(far_out, torn)}
    print(f"{binary} loss {loss:g}: {res['whole']}/{n} whole in {res['seconds']:.0f} s, "
          f"loud lines near {len(res['loud']['near'])}, far {len(res['loud']['far'])}",
          flush=True)
    return res


def report(runs, args):
    mb = args.rate / 8 / 1e6
    lines = ["# Transport lines at warning or above under live sessions (loopback)", "",
             f"`bench/load/quiet_logs.py --sessions {args.sessions} --rate {args.rate:g} "
             f"--seconds {args.seconds:g} --loss {args.loss:g} --rounds {args.rounds}`, "
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.", "",
             f"{args.sessions} sessions at once, each {mb:g} MB/s read by its server for "
             f"{args.seconds:g} s (clients at full speed), through a pair on loopback and through "
             f"udp_relay dropping {100 * args.loss:g} % each way. Lines: the transport's "
             "(`zelt.io-c`) at warning, error or critical in either gateway before the teardown.",
             "", "| build | path | whole | s | lines near | lines far | load |",
             "|---|---|---:|---:|---:|---:|---|"]
    for name, r in runs:
        path = f"relay, {100 * r['loss']:g} % lost" if r["loss"] else "direct"
        lines.append(f"| {name} | {path} | {r['whole']}/{args.sessions} | {r['seconds']:.0f} | "
                     f"{len(r['loud']['near'])} | {len(r['loud']['far'])} | "
                     f"{r['load']} |")
    shown = [(name, side, line) for name, r in runs for side in ("near", "far")
             for line in r["loud"][side][:5]]
    if shown:
        lines += ["", "The first lines of each:", "", "```"]
        lines += [f"{name} {side}: {line}" for name, side, line in shown]
        lines.append("```")
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(load.ROOT, "build"))
    p.add_argument("--gateways", default="", help="NAME=zelt-gateway,... (default: the build's)")
    p.add_argument("--relay", default="", help="udp_relay (default: the build's)")
    p.add_argument("--sessions", type=int, default=20)
    p.add_argument("--rate", type=float, default=16e6, help="bit/s each server reads")
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--loss", type=float, default=0.01)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--out", default="")
    p.add_argument("--keep-logs", default="", help="a folder to copy the gateways' output into")
    args = p.parse_args()
    load.keep_logs_in(args.keep_logs)
    gateways = paused_stop.parse_gateways(args.gateways, args.build)
    relay_bin = args.relay or os.path.join(args.build, "bench", "relay", "udp_relay")
    runs = []
    for i in range(args.rounds):
        for name, binary in gateways.items():
            for loss in (0.0, args.loss):
                runs.append((name, one_run(binary, relay_bin, args, loss, seed=i + 1)))
    text = report(runs, args)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    print(text)
    bad = any(r["whole"] != args.sessions or r["loud"]["near"] or r["loud"]["far"]
              for _, r in runs)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
