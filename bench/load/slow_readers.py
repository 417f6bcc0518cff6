#!/usr/bin/env python3
"""Slow readers, and a fast session beside them, compared across builds of
the gateway; run by hand.

    bench/load/slow_readers.py [--gateways main=/tmp/gw/main,win=/tmp/gw/win] [--rounds 2]
        [--readers 1,10,20,200] [--each-mib 64,64,64,8] [--rate 8e6] [--slow-seconds 25]
        [--beside 200] [--beside-rate 1e6] [--fill 15] [--fast-mib 200] [--fast-limit 180]
        [--keep-logs DIR] [--out results/bench-slow-readers.md] [--netns]

Each round runs every build in turn (main, win, main, win, ... with two
builds), each build on fresh gateway pairs on loopback:

1. Slow readers (bench/load/load.py's slow consumers): for each count N of
   --readers, N sessions at once carry --each-mib MiB each from clients at
   full speed toward a server that reads each at --rate bit/s for
   --slow-seconds from its first byte, then at full speed to the end, every
   byte checked. Each gateway's peak Rss and its growth above the idle pair,
   and from the debug "Buffers" lines the largest "process held" and the
   receive windows.
2. A fast session (bench/load/beside.py) alone on a fresh pair, then beside
   --beside slow sessions (half reading --beside-rate bit/s, half nothing)
   that push without end through bridges with 5MB session buffers: --fast-mib
   MiB each way at once, byte-checked, timed; a fast session that has not
   ended within --fast-limit seconds is hung, and the report gives what each
   end moved and the last lines both gateways logged of its connection.

Writes the report to --out and everything measured to the same name with
.json; every figure comes with the load average at the time it was taken.

--netns runs the whole bench in a network namespace of its own (as root),
with only its loopback, as the path benches run in theirs: other programs'
traffic on the host's loopback stays out, and the kernel's TCP and UDP
counters are the run's own. It also runs in a namespace entered by hand; the
host's net.ipv4.tcp_mem, which only the host's first namespace shows, is
then reported as unknown unless given in ZELT_BENCH_TCP_MEM ("min pressure
max" pages).
"""
import argparse
import json
import os
import platform
import resource
import sys
import time
import traceback

import beside
import load

MIB = load.MIB


def parse_gateways(text, build):
    """{name: binary} from "name=path,..." (a bare path is named by its
    file), or the gateway in build."""
    gateways = {}
    for item in filter(None, text.split(",")):
        name, _, path = item.rpartition("=")
        gateways[name or os.path.basename(path)] = path
    return gateways or {"build": load.gateway_in(build)}


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        total = int(f.readline().split()[1]) // 1024
    cores = sorted(os.sched_getaffinity(0))
    return (f"{model}, {os.cpu_count()} cores of which this run may use {len(cores)} "
            f"({','.join(map(str, cores))}), {total} MiB of memory, Linux {platform.release()}")


def network():
    """Where the run's sockets live, and the host's net.ipv4.tcp_mem."""
    limits = load.tcp_mem()
    where = ("the host's network namespace" if os.path.exists("/proc/sys/net/ipv4/tcp_mem")
             else "a network namespace of its own")
    return f"run in {where}, net.ipv4.tcp_mem " + (
        f"{' '.join(map(str, limits))} pages" if limits else "unknown")


def run(kind, name, round_, what, *args, **kwargs):
    """One measurement; an exception is kept as the run's failure."""
    try:
        res = what(*args, **kwargs)
    except Exception as e:  # noqa: BLE001  (a failed run is a figure too)
        traceback.print_exc()
        res = {"failed": f"{type(e).__name__}: {e}", "n": args[1], "load": load.load_average()}
    res.update(kind=kind, build=name, round=round_)
    return res


def mib(kib):
    return f"{kib / 1024:.0f}"


def slow_rows(runs, builds):
    """Side by side: one row per count of readers and round, for each build
    near/far peak Rss (growth), far process held and receive window."""
    head = "| readers | round | " + " | ".join(
        f"{b}: near / far peak Rss MiB (growth) | {b}: far process held / largest rx window MiB "
        f"| {b}: load" for b in builds) + " |"
    lines = [head, "|---:|---:|" + "---:|---:|---|" * len(builds)]
    keys = sorted({(r["n"], r["round"]) for r in runs if "n" in r})
    for n, round_ in keys:
        cells = [str(n), str(round_)]
        for b in builds:
            r = next((r for r in runs if r.get("n") == n and r["round"] == round_
                      and r["build"] == b), None)
            if r is None or "failed" in r:
                cells += ["failed" if r else "-", "", r["load"] if r else ""]
                continue
            g = load.peak_growth(r)
            peak = {k: max(s[i] for s in r["samples"]) for k, i in (("near", 1), ("far", 2))}
            buf = r["buffers"]["far"]
            cells += [f"{mib(peak['near'])} / {mib(peak['far'])} ({mib(g['near'])} / "
                      f"{mib(g['far'])})" + ("" if r["whole"] else " **not whole**"),
                      f"{buf['process_held'] / MIB:.1f} / {buf['rx_win'] / MIB:.1f}", r["load"]]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def slow_details(runs, rate, seconds):
    lines = ["| readers | MiB each | build | round | whole | s | near Rss idle / peak MiB | "
             "far Rss idle / peak MiB | far process held MiB (of budget) | far rx window largest "
             "/ median MiB | near process held MiB | readers took, % of the rate (mean / least) "
             "| blocks resent % | load |", "|---:|---:|---|---:|---|---:|---:|---:|---:|---:|---:|"
             "---:|---:|---|"]
    for r in runs:
        if "failed" in r:
            lines.append(f"| {r.get('n', '')} | | {r['build']} | {r['round']} | failed: "
                         f"{r['failed']} | | | | | | | | | {r['load']} |")
            continue
        far, near = r["buffers"]["far"], r["buffers"]["near"]
        share = r["reader_share"]
        blocks = r["blocks"]
        again = (f"{100 * sum(x for _, x in blocks) / max(1, sum(t for t, _ in blocks)):.1f}"
                 if blocks else "-")
        lines.append(
            f"| {r['n']} | {r['each'] // MIB} | {r['build']} | {r['round']} | "
            f"{'yes' if r['whole'] else '**no**'} | {r['seconds']:.0f} | "
            f"{mib(r['base']['near'])} / {mib(max(s[1] for s in r['samples']))} | "
            f"{mib(r['base']['far'])} / {mib(max(s[2] for s in r['samples']))} | "
            f"{far['process_held'] / MIB:.1f} ({far['budget'] / MIB:.0f}) | "
            f"{far['rx_win'] / MIB:.1f} / {far['rx_win_median'] / MIB:.1f} | "
            f"{near['process_held'] / MIB:.1f} | "
            + (f"{100 * share[0]:.0f} / {100 * share[1]:.0f}" if share else "-")
            + f" | {again} | {r['load']} |")
    return lines


def fast_rows(runs, builds):
    """Side by side: for each round, each build's time alone, beside the
    slow sessions of each mode, and their ratio."""
    modes = sorted({r["kind"] for r in runs if r["kind"] != "alone"}, key=MODES_ORDER.index)
    head = []
    for b in builds:
        head.append(f"{b}: alone s")
        head += [f"{b}: {m} s | {b}: {m} ratio" for m in modes]
    lines = ["| round | " + " | ".join(head) + " |",
             "|---:|" + ("---:|" * (1 + 2 * len(modes))) * len(builds)]
    for round_ in sorted({r["round"] for r in runs}):
        cells = [str(round_)]
        for b in builds:
            times = {}
            for r in runs:
                if r["build"] == b and r["round"] == round_:
                    times[r["kind"]] = r.get("seconds") if r.get("whole") else None
            alone = times.get("alone")
            cells.append("-" if alone is None else f"{alone:.2f}")
            for m in modes:
                near = times.get(m)
                cells += ["-" if near is None else f"{near:.2f}",
                          f"**{near / alone:.2f}**" if alone and near else "-"]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def fast_details(runs):
    lines = ["| build | round | slow sessions | fast whole | s (up / down) | near Rss idle / peak "
             "/ peak in the fast transfer MiB | far Rss idle / peak / peak in the fast transfer "
             "MiB | process held near / far, largest MiB (in the fast transfer) | budget MiB | "
             "fast rx window at its close near / far MiB | CPU before / in the fast transfer "
             "near, far, cores (busiest thread: share of a core) | slow readers took, % of their "
             "rate in the fast transfer | bytes each idle session pushed MiB | fast blocks "
             "refused near / far | kernel TCP in the fast transfer: segments dropped for want "
             "of memory, most pages held (pressure from) | fast session's TCP, client / server "
             "end: bytes it resent, packets it received out of order, ms its sending waited "
             "for its own buffer | load |",
             "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in runs:
        if "failed" in r:
            lines.append(f"| {r['build']} | {r['round']} | {r.get('n', '')} | failed: "
                         f"{r['failed']} | | | | | | | | | | | | | {r['load']} |")
            continue
        b = r["buffers"]

        def held(name):
            return (f"{b[name]['all']['process_held'] / MIB:.1f} "
                    f"({b[name]['fast_window']['process_held'] / MIB:.1f})")

        def win(name):
            return f"{b[name]['fast_conn'][-1]['rx_win'] / MIB:.1f}" if b[name]["fast_conn"] \
                else "-"

        def s(v):
            return "-" if v is None else f"{v:.2f}"

        def cpu(name):
            spans = [r["cpu_fill"][name]] if "cpu_fill" in r else []
            return " / ".join(f"{cores:.2f} ({thread}: {share:.2f})"
                              for cores, thread, share in spans + [r["cpu"][name]])

        def kernel():
            k = r.get("kernel_tcp")
            return "-" if k is None else (
                f"{k['TCPRcvQDrop']}, "
                f"{k['pages']} ({k['limits'][1] if k['limits'] else '?'})")

        def legs():
            ends = [(r.get(end) or {}).get("tcp") for end in ("client", "server")]
            return " / ".join("-" if f is None else
                              f"{f['bytes_retrans']:,}, {f['rcv_ooopack']:,}, "
                              f"{f['sndbuf_limited']}" for f in ends)

        p = r["peak"]
        whole = "yes" if r["whole"] else f"**no** ({r['note'] if r['ended'] else 'hung'})"
        lines.append(
            f"| {r['build']} | {r['round']} | {r['n']} | {whole}"
            f" | {s(r['seconds'])} ({s(r['up'])} / {s(r['down'])}) | "
            f"{mib(r['base']['near'])} / {mib(p['near'])} / {mib(p['near_fast'])} | "
            f"{mib(r['base']['far'])} / {mib(p['far'])} / {mib(p['far_fast'])} | "
            f"{held('near')} / {held('far')} | {b['far']['all']['budget'] / MIB:.0f} | "
            f"{win('near')} / {win('far')} | near {cpu('near')}; far {cpu('far')} | "
            + (f"{100 * r['readers_share']:.0f}" if "readers_share" in r else "-") + " | "
            + (f"{r['pushed'][0] / MIB:.1f} (last second {r['pushed'][1] / MIB:.2f})"
               if "pushed" in r else "-")
            + f" | {r.get('refused', {}).get('near')} / {r.get('refused', {}).get('far')}"
            + f" | {kernel()} | {legs()} | {r['load']} |")
    return lines


def fast_oddities(r):
    lines = []
    if "failed" in r:
        return lines
    if not r["ended"]:
        c, s = r["client"], r["server"] or {}
        lines.append(f"- the fast session hung: the client sent {c['sent']} and got {c['got']} "
                     f"bytes, the server got {s.get('got')} and sent {s.get('sent')}; the near "
                     f"gateway's side of the client's connection: "
                     f"{'; '.join(r.get('near_socket', [])) or 'none'}")
        for name in ("near", "far"):
            lines.append(f"  - last lines of its connection in the {name} gateway:")
            lines += [f"    - `{line[:300]}`" for line in r["fast_lines"][name]]
    elif not r["whole"]:
        lines.append(f"- the fast session ended, not whole: {r['note']}")
    if r.get("errors"):
        lines.append("- errors the slow sessions met before the teardown: "
                     + "; ".join(r["errors"][:10]))
    return lines + load.oddities(r)


def report(runs, builds, args, started):
    slow = [r for r in runs if r["kind"] == "slow"]
    fast = [r for r in runs if r["kind"] == "alone" or r["kind"] in MODES]
    lines = ["# Slow readers, and a fast session beside them (loopback)", "",
             f"`bench/load/slow_readers.py {' '.join(sys.argv[1:])}`, {started}; "
             f"{', '.join(f'{b}: `{p}`' for b, p in builds.items())}. {machine()}; "
             f"{network()}. "
             f"Rounds: {args.rounds}, each running every build in turn on fresh gateway pairs "
             f"(load average with each figure: 1, 5 and 15 minutes)."]
    if slow:
        lines += ["", "## Slow readers", "",
                  f"N sessions at once, each carrying the MiB given from a client at full speed "
                  f"toward a server that reads each at {args.rate / 1e6:g} Mbit/s for "
                  f"{args.slow_seconds} s from its first byte, then at full speed to the end, "
                  f"every byte checked (the server's sockets with a 64 KiB receive buffer). Rss of "
                  f"each gateway sampled every second (/proc/<pid>/smaps_rollup); growth above "
                  f"the idle pair. \"process held\" and the receive windows: the largest figures "
                  f"of the far (receiving) gateway's debug \"Buffers\" lines, one per connection "
                  f"every 20 s and one at its close. Readers took: what each reader read while "
                  f"slow against the rate it asked for.", ""]
        lines += slow_rows(slow, list(builds)) + [""] + slow_details(
            slow, args.rate, args.slow_seconds)
        for r in slow:
            odd = load.oddities(r) if "failed" not in r else []
            if odd:
                lines += ["", f"Odd in {r['n']} readers, {r['build']}, round {r['round']}:", ""]
                lines += odd
    if fast:
        lines += ["", "## A fast session beside slow readers", "",
                  f"A fresh pair, both bridges with `session_buffer_size = \"5MB\"`; "
                  f"{args.beside} sessions push without end, every other one toward a reader of "
                  f"{args.beside_rate / 1e6:g} Mbit/s, the rest toward one that reads nothing; "
                  f"once all have reached the server and {args.fill:g} s more have passed, one "
                  f"fast session moves {args.fast_mib} MiB each way at once, every byte checked: "
                  f"its time runs from the client's connect until both directions have ended "
                  f"whole. Alone: the same fast session on a fresh pair without the others. "
                  f"Goal: beside within 2x of alone. The load is kept {args.hold:g} s after "
                  f"the last slow session reached the server, so that every slow connection "
                  f"logged its periodic \"Buffers\" line under load; \"process held\": the "
                  f"largest figure of each gateway's lines over the run, and within the fast "
                  f"transfer where lines fell in it. The host's TCP sockets, the slow sessions' "
                  f"and the fast one's, share net.ipv4.tcp_mem: past its second figure the "
                  f"kernel holds every socket to a share and drops segments beyond it; the last "
                  f"columns give what it dropped during the fast transfer and the most pages TCP "
                  f"held; and what the fast session's own TCP ends counted (TCP_INFO at their "
                  f"close): the client's resent bytes are its upload's, the packets it received "
                  f"out of order (after one lost or dropped) its download's from the near "
                  f"gateway; the server's the other way round.", ""]
        lines += fast_rows(fast, list(builds)) + [""] + fast_details(fast)
        for r in fast:
            odd = fast_oddities(r)
            if odd:
                lines += ["", f"Odd in the fast session {r['kind']}, {r['build']}, round "
                          f"{r['round']}:", ""]
                lines += odd
    return "\n".join(lines) + "\n"


# The slow sessions beside the fast one: "beside", every other one toward a
# reader of --beside-rate and the rest toward one that reads nothing;
# "all-read", every one toward such a reader; "paced", every one from a
# client that sends no faster than its reader reads, so that the gateways
# hold next to nothing for them (the same sessions and rates, for what
# they cost in processor time alone).
MODES = {"beside": {}, "all-read": {"all_read": True},
         "paced": {"all_read": True, "paced": True}}
MODES_ORDER = list(MODES)


def numbers(text):
    return [float(x) for x in text.split(",") if x]


def main():
    # No abbreviations: the run in a namespace is this one without --netns.
    p = argparse.ArgumentParser(description=__doc__, allow_abbrev=False,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(load.ROOT, "build"))
    p.add_argument("--gateways", default="",
                   help="NAME=PATH,... of the zelt-gateway binaries to compare (default: the "
                   "one in --build)")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--readers", default="1,10,20,200", help="slow reader counts; empty: none")
    p.add_argument("--each-mib", default="64,64,64,8",
                   help="MiB each slow session carries, per count of --readers or one for all")
    p.add_argument("--rate", type=float, default=8e6, help="bit/s of each slow reader")
    p.add_argument("--slow-seconds", type=int, default=25)
    p.add_argument("--slow-limit", type=float, default=120,
                   help="seconds after the slow phase before a session is hung")
    p.add_argument("--beside", type=int, default=200,
                   help="slow sessions beside the fast one; 0: no fast session")
    p.add_argument("--beside-rate", type=float, default=1e6,
                   help="bit/s of the slow readers beside the fast session")
    p.add_argument("--beside-modes", default="beside",
                   help="the slow sessions beside the fast one, of " + ", ".join(MODES_ORDER))
    p.add_argument("--fill", type=float, default=15,
                   help="seconds between the last slow session's arrival and the fast session")
    p.add_argument("--fast-mib", type=int, default=200, help="MiB the fast session moves each way")
    p.add_argument("--fast-limit", type=float, default=180,
                   help="seconds before the fast session is hung")
    p.add_argument("--hold", type=float, default=22,
                   help="seconds the slow sessions are kept after the last one arrived")
    p.add_argument("--keep-logs", default="", help="directory to copy the gateways' output into")
    p.add_argument("--out", default=os.path.join(load.ROOT, "results", "bench-slow-readers.md"))
    p.add_argument("--netns", action="store_true",
                   help="run in a network namespace of its own, with only its loopback (as root)")
    args = p.parse_args()
    if args.netns:
        inner = [a for a in sys.argv[1:] if a != "--netns"]
        return load.in_own_netns(f"zsr{os.getpid()}",
                                 [sys.executable, os.path.abspath(__file__), *inner])
    load.keep_logs_in(args.keep_logs)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    builds = parse_gateways(args.gateways, args.build)
    readers = [int(n) for n in numbers(args.readers)]
    each = [int(m) for m in numbers(args.each_mib)]
    each = each * len(readers) if len(each) == 1 else each
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    runs = []
    for round_ in range(1, args.rounds + 1):
        for name, binary in builds.items():
            for n, m in zip(readers, each):
                runs.append(run("slow", name, round_, load.slow_consumer, binary, n, m * MIB,
                                args.slow_seconds, args.rate, args.slow_limit))
            if args.beside:
                kinds = [("alone", 0, {})] + [(m, args.beside, MODES[m])
                                              for m in args.beside_modes.split(",") if m]
                for kind, n, how in kinds:
                    runs.append(run(kind, name, round_, beside.fast_session, binary, n,
                                    args.fill, args.fast_mib * MIB, args.fast_limit,
                                    args.beside_rate, args.hold, **how))
    text = report(runs, builds, args, started)
    with open(args.out, "w") as f:
        f.write(text)
    with open(os.path.splitext(args.out)[0] + ".json", "w") as f:
        json.dump({"args": vars(args), "builds": builds, "runs": runs}, f, indent=1)
    print(text)
    return 0 if all(r.get("whole") for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
