#!/usr/bin/env python3
"""What packet protection costs: the transport protected against unprotected, with the kernel's
bare UDP path for scale, on loopback, one processor a side.

For each repetition, in turn: the raw library (zsk_loopback, two transport sockets in one process)
without a cipher and with AES-128-GCM, at the library's default target of 5 Gbit/s and at 50
Gbit/s; the gateway pair (gateway_loopback.py, SHA-256 checked), protected (this build) and
unprotected (a build from bench/transport/build-plain-connect, whose connect proposes no cipher);
and the kernel's bare UDP path (udp_bare: one send and one receive call a datagram of a block's
size). The order of the cases turns each repetition, so that the machine's load falls on each
alike. Each side runs on one processor of its own (--cpus). Printed: one JSON object per run,
and, at the end, the medians per case with the protected-to-unprotected ratios and the ratio of
each to the bare UDP path; --out writes them as a Markdown table too.

  bench/transport/protection.py [--build build] [--plain build-plain] [--reps 5]
      [--megabytes 1024] [--pair-megabytes 1024] [--cpus 2,3] [--out results/bench-protection.md]

Run by hand, as root inside a network namespace of its own when the receive-buffer drops are to
be the run's own; it is no test.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run_json(cmd, timeout=900):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    line = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else "{}"
    return json.loads(line)


def raw(build, megabytes, target, cipher, cpus):
    d = run_json([os.path.join(build, "bench", "transport", "zsk_loopback"), str(megabytes),
                  str(target), "--cpus", cpus, "--json", "--cipher", cipher])
    return {"gbit": d["goodput_mbit"] / 1000, "gbit_2nd_half": d["second_half"]["goodput_mbit"] / 1000,
            "s_per_gb": [d["sender_s_per_gb"], d["receiver_s_per_gb"]],
            "complete": d["complete"], "rcvbuf_errors": d["rcvbuf_errors"], "load": d["load"]}


def pair(build, megabytes, cpus):
    d = run_json([sys.executable, os.path.join(HERE, "gateway_loopback.py"), "--gateway",
                  os.path.join(build, "zelt-gateway"), "--megabytes", str(megabytes), "--cpus", cpus,
                  "--json"])
    return {"gbit": d["goodput_mbit"] / 1000, "gbit_2nd_half": d["second_half_mbit"] / 1000,
            "s_per_gb": [d["gateway_a"]["s_per_gb"], d["gateway_b"]["s_per_gb"]],
            "resent_pct": d.get("resent_pct") or 0.0, "final_dropped": d.get("final_dropped", 0),
            "complete": d["complete"], "load": d["load"]}


def bare(build, megabytes, cpus):
    d = run_json([os.path.join(build, "bench", "transport", "udp_bare"), str(megabytes), "--cpus",
                  cpus, "--json"])
    return {"gbit": d["goodput_mbit"] / 1000, "lost_pct": d["lost_pct"],
            "cores": [d["sender_cores"], d["receiver_cores"]], "complete": True, "load": d["load"]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--plain", default=os.path.join(HERE, "..", "..", "build-plain"))
    ap.add_argument("--base", default="",
                    help="a build to set beside the pair's for its resent share (e.g. an older one)")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--megabytes", type=int, default=1024)
    ap.add_argument("--pair-megabytes", type=int, default=1024)
    ap.add_argument("--cpus", default="2,3")
    ap.add_argument("--out", default="")
    args = ap.parse_args()
    cases = {
        "raw library, 5 Gbit/s target, unprotected":
            lambda: raw(args.build, args.megabytes, 5000, "none", args.cpus),
        "raw library, 5 Gbit/s target, protected":
            lambda: raw(args.build, args.megabytes, 5000, "aes128", args.cpus),
        "raw library, 50 Gbit/s target, unprotected":
            lambda: raw(args.build, args.megabytes, 50000, "none", args.cpus),
        "raw library, 50 Gbit/s target, protected":
            lambda: raw(args.build, args.megabytes, 50000, "aes128", args.cpus),
        "gateway pair, unprotected": lambda: pair(args.plain, args.pair_megabytes, args.cpus),
        "gateway pair, protected": lambda: pair(args.build, args.pair_megabytes, args.cpus),
        "kernel's bare UDP path": lambda: bare(args.build, args.megabytes, args.cpus),
    }
    if args.base:
        cases["gateway pair, base build"] = lambda: pair(args.base, args.pair_megabytes, args.cpus)
    names = list(cases)
    runs = {n: [] for n in names}
    for rep in range(args.reps):
        # Each repetition starts one case later, so that no case always runs
        # first or last.
        for i in range(len(names)):
            name = names[(i + rep) % len(names)]
            r = cases[name]()
            r.update({"case": name, "rep": rep, "at": time.strftime("%H:%M:%S")})
            print(json.dumps(r), flush=True)
            runs[name].append(r)

    def med(name, key):
        vals = [r[key] for r in runs[name] if r.get("complete")]
        return statistics.median(vals) if vals else float("nan")

    bare_gbit = med("kernel's bare UDP path", "gbit")
    lines = ["| case | Gbit/s (median) | range | 2nd half | protected / unprotected | "
             "against bare UDP | CPU s/GB, side 1 / side 2 | resent % (median, range) | "
             "final blocks dropped | load |",
             "|---|---:|---|---:|---:|---:|---|---|---:|---|"]
    for name in names:
        rs = runs[name]
        g = med(name, "gbit")
        ratio = ""
        if name.endswith(", protected"):
            ratio = f"{g / med(name.replace(', protected', ', unprotected'), 'gbit'):.3f}"
        half = f"{med(name, 'gbit_2nd_half'):.2f}" if "gbit_2nd_half" in rs[0] else ""
        cpu = ""
        if "s_per_gb" in rs[0]:
            cpu = " / ".join(f"{statistics.median(r['s_per_gb'][i] for r in rs):.2f}"
                             for i in range(2))
        elif "cores" in rs[0]:
            cpu = "cores " + " / ".join(
                f"{statistics.median(r['cores'][i] for r in rs):.2f}" for i in range(2))
            cpu += f", {statistics.median(r['lost_pct'] for r in rs):.1f} % lost"
        gbits = [r["gbit"] for r in rs]
        loads = [r["load"] for r in rs]
        resent = dropped = ""
        if "resent_pct" in rs[0]:
            rp = [r["resent_pct"] for r in rs]
            resent = f"{statistics.median(rp):.1f} ({min(rp):.1f}-{max(rp):.1f})"
            dropped = str(sum(r["final_dropped"] for r in rs))
        lines.append(f"| {name} | {g:.2f} | {min(gbits):.2f}-{max(gbits):.2f} | {half} | {ratio} | "
                     f"{g / bare_gbit:.2f}x | {cpu} | {resent} | {dropped} | "
                     f"{min(loads):.1f}-{max(loads):.1f} |")
    print("\n".join(lines))
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 0 if all(r.get("complete") for rs in runs.values() for r in rs) else 1


if __name__ == "__main__":
    sys.exit(main())
