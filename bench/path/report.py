#!/usr/bin/env python3
"""Turns bench-path.json into the results table (Markdown) and the chart (PNG).

usage: report.py RAW.json OUT.md OUT.png
"""
import json
import statistics
import sys

LABELS = {"tcp-cubic": "TCP CUBIC", "tcp-bbr": "TCP BBR", "kcptun": "kcptun (fast)",
          "zelt": "zelt gateway pair"}


def label(method):
    """A method's name in the tables; zelt:NAME is the pair built as NAME."""
    if method.startswith("zelt:"):
        return f"zelt pair, {method[5:]}"
    return LABELS[method]


def is_zelt(method):
    return method == "zelt" or method.startswith("zelt:")


def fmt(v, pattern, none="–", unit=""):
    return none if v is None else format(v, pattern) + unit


def loadavg(meta, key):
    v = meta.get(key)
    return "not recorded" if v is None else ", ".join(f"{x:.1f}" for x in v)


def summarise(runs, rate_bps):
    """Groups the runs by (rate, loss, rtt, method) into medians and ranges."""
    cells = {}
    for r in runs:
        cells.setdefault((r.get("rate_bps", rate_bps), r["loss"], r["rtt_ms"], r["method"]),
                         []).append(r)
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
            "rex_share": (statistics.median(r["zelt_tx"]["rex"] / r["zelt_tx"]["blocks"]
                                            for r in good if r.get("zelt_tx"))
                          if any(r.get("zelt_tx") for r in good) else None),
        }
    return out


def mbps(bps):
    return f"{bps / 1e6:g} Mbit/s" if bps < 1e9 else f"{bps / 1e9:g} Gbit/s"


def best_tcp(cells, rate, loss, rtt):
    tcp = [cells[(rate, loss, rtt, t)]["median"] for t in ("tcp-cubic", "tcp-bbr")
           if (rate, loss, rtt, t) in cells and cells[(rate, loss, rtt, t)]["median"]]
    return max(tcp) if tcp else None


def median_of(cells, rate, loss, rtt, method):
    c = cells.get((rate, loss, rtt, method))
    return c["median"] if c else None


def ratio(a, b):
    return a / b if a is not None and b else None


def overhead_bound(loss):
    """The wire overhead the transport is held to: 5 % of headers and control
    traffic, and every lost packet sent again."""
    return 1.05 / (1 - loss)


def goals(data, cells):
    """The goals of the gateway pair, each with the figure measured against it;
    returns Markdown lines."""
    z = "zelt"
    lines = ["## Goals", "",
             "The gateway pair's median against each goal (range of the repetitions in "
             "brackets).", "",
             "| goal | cell | measured | met |", "| --- | --- | ---: | :---: |"]

    def yes(ok):
        return "–" if ok is None else ("yes" if ok else "**no**")

    c = cells.get((100_000_000, 0.01, 100, z))
    val = c["median"] if c else None
    lines.append(f"| >= 95 Mbit/s at 100 Mbit/s, 100 ms, 1 % loss | 100 Mbit/s, 100 ms, 1 % | "
                 + (f"{val:.1f} [{c['min']:.1f}-{c['max']:.1f}] Mbit/s" if val else "not measured")
                 + f" | {yes(None if val is None else val >= 95)} |")
    c = cells.get((100_000_000, 0.05, 200, z))
    val = c["median"] if c else None
    lines.append(f"| >= 90 % of the link at 5 % loss and 200 ms | 100 Mbit/s, 200 ms, 5 % | "
                 + (f"{val / 100:.0%} ({val:.1f} [{c['min']:.1f}-{c['max']:.1f}] Mbit/s)"
                    if val else "not measured")
                 + f" | {yes(None if val is None else val >= 90)} |")
    zcells = sorted(k for k in cells if k[3] == z)
    for rate, loss, rtt, _ in zcells:
        c = cells[(rate, loss, rtt, z)]
        bound = overhead_bound(loss)
        lines.append(f"| path bytes / byte <= 1.05/(1-p) = {bound:.3f} | {mbps(rate)}, {rtt} ms, "
                     f"{loss:.0%} | {fmt(c['wire'], '.3f')} | "
                     f"{yes(None if c['wire'] is None else c['wire'] <= bound)} |")
    for rate, loss, rtt, _ in zcells:
        if loss == 0:
            continue
        zv = cells[(rate, loss, rtt, z)]["median"]
        bt = best_tcp(cells, rate, loss, rtt)
        kc = median_of(cells, rate, loss, rtt, "kcptun")
        rt, rk = ratio(zv, bt), ratio(zv, kc)
        ok = None if rt is None or rk is None else (rt > 1 and rk > 1)
        lines.append(f"| ahead of the best TCP and of kcptun | {mbps(rate)}, {rtt} ms, {loss:.0%} | "
                     f"{fmt(zv, '.1f')} Mbit/s: {fmt(rt, '.2f', unit='x')} best TCP, "
                     f"{fmt(rk, '.2f', unit='x')} kcptun | {yes(ok)} |")
    lines += ["", "For scale: the transport carries 1,452 bytes of the stream in each 1,492-byte "
              "IP packet, so with loss p no transport of such packets delivers more than "
              "97.3 % x (1 - p) of the link in steady state (97.3, 96.3 and 92.5 Mbit/s at "
              "100 Mbit/s with 0, 1 and 5 % loss), before its connection set-up (two round "
              "trips of handshake and two of path-MTU and base-RTT probing, where TCP needs "
              "one) and its start-up are counted.", "",
              "Path bytes count everything pathemu took in, both directions, lost packets "
              "included (they crossed the sender's link): data with its IP, UDP and transport "
              "headers, retransmissions, requests, rate grants and acknowledgements. The "
              "bound 1.05/(1-p) allows 5 % for all of that plus resending each lost packet "
              "once.", ""]
    return lines


def compare_builds(data, cells, builds):
    """The builds of the gateway side by side, each cell's median against the
    first build's, and every repetition in the order it ran; returns Markdown
    lines."""
    first = builds[0]
    lines = ["## Builds compared", "",
             "The pair built as " + ", ".join(f"`{m[5:]}` ({data['gateways'][m[5:]]})"
                                            for m in builds)
             + ", each run as its own method in the same netns pair, in alternating order "
             "with the other methods (so that the builds see the same load). Goodput in "
             f"Mbit/s, median [range]; change of the median against `{first[5:]}`; then "
             "every repetition's goodput and the 1-minute load average when it started.", "",
             "| path | " + " | ".join(f"{m[5:]}" for m in builds) + " | "
             + " | ".join(f"{m[5:]} vs {first[5:]}" for m in builds[1:]) + " | repetitions |",
             "| --- | " + " | ".join("---:" for _ in builds) + " | "
             + " | ".join("---:" for _ in builds[1:]) + " | --- |"]
    keys = sorted({k[:3] for k in cells if k[3] in builds})
    for rate, loss, rtt in keys:
        row = [f"{mbps(rate)}, {rtt} ms, {loss:.0%}"]
        for m in builds:
            c = cells.get((rate, loss, rtt, m))
            row.append("–" if c is None or c["median"] is None
                       else f"{c['median']:.1f} [{c['min']:.1f}-{c['max']:.1f}]")
        base = median_of(cells, rate, loss, rtt, first)
        for m in builds[1:]:
            v = median_of(cells, rate, loss, rtt, m)
            row.append("–" if v is None or not base else f"{(v / base - 1) * 100:+.1f} %")
        runs = sorted((r for r in data["runs"] if r["method"] in builds
                       and (r.get("rate_bps", data["rate_bps"]), r["loss"], r["rtt_ms"])
                       == (rate, loss, rtt)), key=lambda r: (r["rep"], r.get("started", 0)))
        row.append("; ".join(
            f"{r['method'][5:]} {r['goodput_mbps']:.1f}" if "goodput_mbps" in r
            else f"{r['method'][5:]} failed"
            for r in runs) + (f" (load {min(r.get('loadavg', 0) for r in runs):.0f}-"
                              f"{max(r.get('loadavg', 0) for r in runs):.0f})" if runs else ""))
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    return lines


def write_md(data, cells, path_md, png_name):
    m = data["meta"]
    rates = sorted({k[0] for k in cells})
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
        f"- Path: pathemu between two network namespaces, "
        f"{' or '.join(mbps(r) for r in rates)} each way, "
        "one-way delay RTT/2 each way, random loss on both directions, drop-tail queue of "
        "one bandwidth-delay product (rate x RTT), MTU 1500.",
        f"- Transfer: one TCP connection writing for {data['seconds']:g} s, then closing; "
        "goodput = bytes delivered / (connect to last byte). Every byte is checked: "
        "byte count and SHA-256 of the stream agree at both ends. "
        f"{data['reps']} repetitions per cell, run in alternating method order; "
        "the table shows the median and the range [min-max]. Paths up to 200 Mbit/s "
        f"run {data.get('jobs', 'a few')} at a time; faster paths run alone afterwards.",
        "- TCP: the congestion control is set per socket (`TCP_CONGESTION`) and named; "
        "`tcp_no_metrics_save=1` and TCP buffers up to 32 MB in both namespaces.",
        "- kcptun: client in A, server in B, carrying the same TCP transfer over loopback "
        f"at each end; `{' '.join(data['kcptun_args'])}` (its default FEC, 10 data + 3 parity "
        "shards, left on).",
        "- zelt gateway pair: `zelt-gateway` in A takes the TCP transfer on loopback and "
        "carries it over one transport connection to `zelt-gateway` in B, which forwards it "
        "to the receiver on loopback. Every setting is the default: the transport's target "
        "rate is 5 Gbit/s, the policy fair, the transport's packets protected with "
        "AES-128-GCM (builds before 0fa01a6, and one whose connect proposes no cipher, "
        "leave them unprotected). The sender's "
        "transport figures (blocks sent, retransmissions) are read back from gateway A's "
        "session statistics.",
        "- Overhead: bytes sent onto the path in both directions (data, acknowledgements, "
        "retransmissions, FEC) per byte delivered. CPU: user + system seconds of the "
        "processes on each side (A: sender and tunnel client or gateway, B: receiver and "
        "tunnel server or gateway). "
        "The kernel's TCP work is only partly in these figures (the system time of the "
        "socket calls): pathemu writes each packet into the far namespace, so the receive "
        "path runs, and is charged, there.",
        "",
    ]
    if "zelt" in methods:
        lines += goals(data, cells)
    builds = [m for m in methods if m.startswith("zelt:")]
    if len(builds) > 1:
        lines += compare_builds(data, cells, builds)
    if data["ceiling"]:
        lines += [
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
    for rate in rates:
        for loss in sorted({k[1] for k in cells if k[0] == rate}):
            rtts = sorted({k[2] for k in cells if k[0] == rate and k[1] == loss})
            lines += [f"## {mbps(rate)}, loss {loss:.0%}", "",
                      "| RTT | method | goodput Mbit/s [range] | share of link | vs best TCP | "
                      "vs kcptun | path bytes / byte | CPU A s | CPU B s | checked |",
                      "| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |"]
            for rtt in rtts:
                bt = best_tcp(cells, rate, loss, rtt)
                kc = median_of(cells, rate, loss, rtt, "kcptun")
                for meth in methods:
                    c = cells.get((rate, loss, rtt, meth))
                    if c is None:
                        lines.append(f"| {rtt} ms | {label(meth)} | not run | | | | | | | |")
                        continue
                    if c["median"] is None:
                        lines.append(f"| {rtt} ms | {label(meth)} | failed: "
                                     f"{'; '.join(c['errors'])[:80]} | | | | | | | |")
                        continue
                    lines.append(
                        f"| {rtt} ms | {label(meth)} | {c['median']:.1f} "
                        f"[{c['min']:.1f}-{c['max']:.1f}] | {c['median'] / (rate / 1e6):.0%} | "
                        f"{fmt(ratio(c['median'], bt), '.2f', unit='x')} | "
                        f"{fmt(ratio(c['median'], kc), '.2f', unit='x')} | {fmt(c['wire'], '.3f')} | "
                        f"{fmt(c['cpu_a'], '.2f')} | {fmt(c['cpu_b'], '.2f')} | "
                        f"{'all bytes' if c['ok'] else 'FAILED'} |")
            lines.append("")
    zc = sorted(k for k in cells if is_zelt(k[3]) and cells[k]["rex_share"] is not None)
    if zc:
        lines += ["## The gateway pair's sender", "",
                  "Share of the data packets gateway A sent that were retransmissions "
                  "(median over the repetitions), from its session statistics.", "",
                  "| path | build | retransmitted share |", "| --- | --- | ---: |"]
        for k in zc:
            lines.append(f"| {mbps(k[0])}, {k[2]} ms, {k[1]:.0%} | {label(k[3])} | "
                         f"{cells[k]['rex_share']:.1%} |")
        lines.append("")
    tun = sum(c["tun_drops"] for c in cells.values())
    pool = sum(c["pool_drops"] for c in cells.values())
    where = "; ".join(f"{label(k[3])} at {mbps(k[0])}, {k[2]} ms, {k[1]:.0%}: {c['tun_drops']:,}"
                      for k, c in sorted(cells.items()) if c["tun_drops"])
    lines += [
        "## Checks",
        "",
        f"- Packets dropped by the kernel before pathemu read them, over the whole grid: {tun:,}"
        + (f" ({where}; summed over the repetitions)" if where else "")
        + f"; dropped for lack of pathemu buffers: {pool:,.0f}. Every other loss in the "
        "tables above is the emulated loss or the emulated queue.",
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

    panels = sorted({(k[0], k[1]) for k in cells})
    fig, axes = plt.subplots(1, len(panels), figsize=(4.2 * len(panels), 4.2), squeeze=False)
    axes = axes[0]
    for ax, (rate, loss) in zip(axes, panels):
        rtts = sorted({k[2] for k in cells if k[0] == rate and k[1] == loss})
        for meth in data["methods"]:
            pts = [(r, cells[(rate, loss, r, meth)]) for r in rtts
                   if (rate, loss, r, meth) in cells
                   and cells[(rate, loss, r, meth)]["median"] is not None]
            if not pts:
                continue
            x = [r for r, _ in pts]
            y = [c["median"] for _, c in pts]
            err = [[c["median"] - c["min"] for _, c in pts], [c["max"] - c["median"] for _, c in pts]]
            ax.errorbar(x, y, yerr=err, marker="o", capsize=3, label=label(meth))
        ax.axhline(rate / 1e6, color="grey", linestyle=":", linewidth=1)
        ax.set_xscale("log")
        ax.set_xticks(rtts)
        ax.set_xticklabels([str(r) for r in rtts])
        ax.set_xlim(min(rtts) / 1.5, max(rtts) * 1.5)
        ax.set_ylim(0, rate / 1e6 * 1.05)
        ax.set_title(f"{mbps(rate)}, loss {loss:.0%}", fontsize=9)
        ax.set_xlabel("RTT (ms)")
        ax.minorticks_off()
        ax.grid(True, alpha=0.3)
    axes[0].set_ylabel("goodput (Mbit/s)")
    axes[0].legend(loc="lower left", fontsize=7)
    fig.suptitle(f"Bulk goodput over emulated paths, queue = 1 BDP "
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
    try:
        write_png(data, cells, path_png)
    except ImportError:
        # The table is the result; the chart needs python3-matplotlib
        # (scripts/install-deps --bench).
        print(f"report: wrote {path_md}; no chart without matplotlib")
        return
    print(f"report: wrote {path_md} and {path_png}")


if __name__ == "__main__":
    main()
