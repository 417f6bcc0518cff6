#!/usr/bin/env python3
"""Turns bench-path.json into the results table (Markdown) and the chart (PNG).

usage: report.py RAW.json OUT.md OUT.png
"""
import json
import statistics
import sys

LABELS = {"tcp-cubic": "TCP CUBIC", "tcp-bbr": "TCP BBR", "kcptun": "kcptun (fast)",
          "zelt": "zelt gateway pair"}


def fmt(v, pattern, none="–"):
    return none if v is None else format(v, pattern)


def loadavg(meta, key):
    v = meta.get(key)
    return "not recorded" if v is None else ", ".join(f"{x:.1f}" for x in v)


def summarise(runs, rate_bps):
    """Groups the runs by (loss, rtt, method) into medians and ranges."""
    cells = {}
    for r in runs:
        cells.setdefault((r["loss"], r["rtt_ms"], r["method"]), []).append(r)
    out = {}
    for key, rs in cells.items():
        good = [r for r in rs if "goodput_mbps" in r]
        g = [r["goodput_mbps"] for r in good]
        out[key] = {
            "n": len(rs),
            "ok": all(r["ok"] for r in rs),
            "errors": [r["error"] for r in rs if "error" in r],
            "median": statistics.median(g) if g else None,
            "min": min(g) if g else None,
            "max": max(g) if g else None,
            "wire": statistics.median(r["wire_per_byte"] for r in good) if good else None,
            "cpu_a": statistics.median(r["cpu_a_s"] for r in good) if good else None,
            "cpu_b": statistics.median(r["cpu_b_s"] for r in good) if good else None,
            "tun_drops": sum(r.get("tun_drops", 0) for r in good),
            "pool_drops": sum(r.get("drops", {}).get("drop_pool", 0) for r in good),
            "seconds": statistics.median(r["seconds"] for r in good) if good else None,
            "mb": statistics.median(r["bytes"] for r in good) / 1e6 if good else None,
        }
    return out


def write_md(data, cells, path_md, png_name):
    m = data["meta"]
    rate = data["rate_bps"] / 1e6
    losses = sorted({k[0] for k in cells})
    rtts = sorted({k[1] for k in cells})
    methods = data["methods"]
    lines = [
        "# Path benchmark: bulk goodput over emulated long, lossy paths",
        "",
        f"Measured {m['date_utc']} by `make bench-path` (commit {m['commit']}), "
        f"{data['wall_seconds'] / 60:.1f} minutes.",
        "",
        f"- Machine: {m['cpu']}, {m['cores']} cores; {m['os']}; kernel {m['kernel']} "
        f"(default congestion control: {m['default_cc']}; net.core.rmem_max "
        f"{m.get('rmem_max')}, wmem_max {m.get('wmem_max')})",
        f"- Machine load (1, 5, 15 min averages): {loadavg(m, 'loadavg_start')} at the start, "
        f"{loadavg(m, 'loadavg_end')} at the end, on {m['cores']} cores."
        + (" Other work was running during the measurement: CPU-bound figures (kcptun, "
           "the pathemu ceiling) are lower, and spreads wider, than on an idle machine."
           if max([*m.get("loadavg_start", []), *m.get("loadavg_end", [])], default=0)
           > m["cores"] / 2 else ""),
        f"- Versions: kcptun {m['packages'].get('kcptun')}, iperf3 {m['packages'].get('iperf3')}, "
        f"Python {m['python']}, matplotlib {m['packages'].get('python3-matplotlib')}",
        f"- Path: pathemu between two network namespaces, {rate:g} Mbit/s each way, "
        "one-way delay RTT/2 each way, random loss on both directions, drop-tail queue of "
        "one bandwidth-delay product (rate x RTT), MTU 1500.",
        f"- Transfer: one TCP connection writing for {data['seconds']:g} s, then closing; "
        "goodput = bytes delivered / (connect to last byte). Every byte is checked: "
        "byte count and SHA-256 of the stream agree at both ends. "
        f"{data['reps']} repetitions per cell, run in alternating method order; "
        "the table shows the median and the range [min-max].",
        "- TCP: the congestion control is set per socket (`TCP_CONGESTION`) and named; "
        "`tcp_no_metrics_save=1` and TCP buffers up to 32 MB in both namespaces.",
        "- kcptun: client in A, server in B, carrying the same TCP transfer over loopback "
        f"at each end; `{' '.join(data['kcptun_args'])}` (its default FEC, 10 data + 3 parity "
        "shards, left on).",
        "- Overhead: bytes sent onto the path in both directions (data, acknowledgements, "
        "retransmissions, FEC) per byte delivered. CPU: user + system seconds of the "
        "processes on each side (A: sender and tunnel client, B: receiver and tunnel server). "
        "The kernel's TCP work is only partly in these figures (the system time of the "
        "socket calls): pathemu writes each packet into the far namespace, so the receive "
        "path runs, and is charged, there.",
        "- zelt gateway pair: slot kept for the transport; measured once it lands.",
        "",
        "## pathemu ceiling",
        "",
        "pathemu before the grid starts (no other path running), 1 ms delay, the a>b "
        "direction loaded by iperf3 "
        "(UDP: two streams of 1,500-byte IP packets at a fixed total rate; TCP: one flow). "
        "Sent = what reached the TUN device in A; forwarded = what pathemu wrote into B; "
        "dropped before read = packets the kernel dropped at the TUN device because pathemu "
        "had not read them yet, the sign that pathemu is the bottleneck. Medians of "
        f"{len({c['trial'] for c in data['ceiling']})} trials of "
        f"{data['ceiling'][0]['seconds']:g} s, forwarded with its range.",
        "",
        "| path | load | sent | forwarded [range] | packets/s | dropped before read | "
        "dropped at queue | pathemu CPU |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    groups = {}
    for c in data["ceiling"]:
        groups.setdefault((c["path"], c["kind"], c["offered_bps"]), []).append(c)
    for (path, kind, offered), cs in groups.items():
        med = lambda k: statistics.median(c[k] for c in cs)
        fwd = [c["forwarded_gbps"] for c in cs]
        load = (f"UDP {float(offered) / 1e9:g} Gbit/s offered" if kind == "udp"
                else f"one TCP flow ({kind.split('-')[1].upper()})")
        lines.append(f"| {path} | {load} | {med('sent_gbps'):.2f} Gbit/s | "
                     f"{med('forwarded_gbps'):.2f} [{min(fwd):.2f}-{max(fwd):.2f}] Gbit/s | "
                     f"{med('forwarded_pps'):,.0f} | {med('tun_drops'):,.0f} | "
                     f"{med('queue_drops'):,.0f} | {med('pathemu_cores'):.2f} cores |")
    lines.append("")
    for loss in losses:
        lines += [f"## Loss {loss:.0%}", "",
                  "| RTT | method | goodput Mbit/s [range] | share of link | vs best TCP | "
                  "path bytes / byte | CPU A s | CPU B s | checked |",
                  "| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |"]
        for rtt in rtts:
            tcp = [cells[(loss, rtt, t)]["median"] for t in ("tcp-cubic", "tcp-bbr")
                   if (loss, rtt, t) in cells and cells[(loss, rtt, t)]["median"]]
            best_tcp = max(tcp) if tcp else None
            for meth in methods:
                c = cells.get((loss, rtt, meth))
                if c is None:
                    lines.append(f"| {rtt} ms | {LABELS[meth]} | pending | | | | | | |")
                    continue
                if c["median"] is None:
                    lines.append(f"| {rtt} ms | {LABELS[meth]} | failed: "
                                 f"{'; '.join(c['errors'])[:80]} | | | | | | |")
                    continue
                ratio = c["median"] / best_tcp if best_tcp else None
                lines.append(
                    f"| {rtt} ms | {LABELS[meth]} | {c['median']:.1f} "
                    f"[{c['min']:.1f}-{c['max']:.1f}] | {c['median'] / rate:.0%} | "
                    f"{fmt(ratio, '.2f')}x | {fmt(c['wire'], '.3f')} | {fmt(c['cpu_a'], '.2f')} | "
                    f"{fmt(c['cpu_b'], '.2f')} | {'all bytes' if c['ok'] else 'FAILED'} |")
        lines.append("")
    tun = sum(c["tun_drops"] for c in cells.values())
    pool = sum(c["pool_drops"] for c in cells.values())
    lines += [
        "## Checks",
        "",
        f"- Packets dropped by the kernel before pathemu read them, over the whole grid: {tun:,}; "
        f"dropped for lack of pathemu buffers: {pool:,.0f}. Every loss in the tables above "
        "is the emulated loss or the emulated queue.",
        f"- Runs whose bytes did not all arrive intact: "
        f"{sum(1 for r in data['runs'] if not r['ok'])} of {len(data['runs'])}.",
        "",
        f"![goodput against RTT]({png_name})",
        "",
    ]
    with open(path_md, "w") as f:
        f.write("\n".join(lines))


def write_png(data, cells, path_png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    losses = sorted({k[0] for k in cells})
    rtts = sorted({k[1] for k in cells})
    rate = data["rate_bps"] / 1e6
    fig, axes = plt.subplots(1, len(losses), figsize=(5 * len(losses), 4.2), sharey=True)
    for ax, loss in zip(axes, losses):
        for meth in data["methods"]:
            pts = [(r, cells[(loss, r, meth)]) for r in rtts
                   if (loss, r, meth) in cells and cells[(loss, r, meth)]["median"] is not None]
            if not pts:
                continue
            x = [r for r, _ in pts]
            y = [c["median"] for _, c in pts]
            err = [[c["median"] - c["min"] for _, c in pts], [c["max"] - c["median"] for _, c in pts]]
            ax.errorbar(x, y, yerr=err, marker="o", capsize=3, label=LABELS[meth])
        ax.axhline(rate, color="grey", linestyle=":", linewidth=1)
        ax.set_xscale("log")
        ax.set_xticks(rtts)
        ax.set_xticklabels([str(r) for r in rtts])
        ax.set_title(f"loss {loss:.0%}")
        ax.set_xlabel("RTT (ms)")
        ax.minorticks_off()
        ax.grid(True, alpha=0.3)
    axes[0].set_ylabel("goodput (Mbit/s)")
    axes[0].set_ylim(0, rate * 1.05)
    axes[-1].legend(loc="upper right", fontsize=8)
    fig.suptitle(f"Bulk goodput, {rate:g} Mbit/s path, queue = 1 BDP "
                 f"({data['meta']['date_utc']})", fontsize=10)
    fig.tight_layout()
    fig.savefig(path_png, dpi=110)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    raw, path_md, path_png = sys.argv[1:]
    with open(raw) as f:
        data = json.load(f)
    cells = summarise(data["runs"], data["rate_bps"])
    write_md(data, cells, path_md, path_png.rsplit("/", 1)[-1])
    write_png(data, cells, path_png)
    print(f"report: wrote {path_md} and {path_png}")


if __name__ == "__main__":
    main()
