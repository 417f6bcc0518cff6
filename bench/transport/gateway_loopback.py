#!/usr/bin/env python3
"""One TCP connection through two gateways on loopback, measured.

TCP sender -> gateway A (TCP in, transport out) -> transport over loopback
UDP -> gateway B (transport in, TCP out) -> TCP receiver. The sender writes a
pseudo-random pattern, the receiver reads it to the end of stream; the byte
count and the SHA-256 of what was sent and what arrived must match. Printed:
goodput (bytes the receiver got over the time from the sender's connect to
the receiver's end of stream), each gateway's CPU in cores over that time, in
all and per thread (the transport library's zsk-send and zsk-recv threads,
the event-loop threads together), its CPU per 1,452-byte block of payload,
its CPU seconds per GB of payload, and the load average at the start; also
the goodput of the second half of the bytes alone, past the rate control's
start-up ramp (at 5 Gbit/s the ramp takes about a second, so the whole
transfer of a few GB cannot reach the target). Also printed: the share of
the data blocks gateway A's transport sent that were resent, from its session
statistics line at the connection's close (its last periodic line when the
close line is missing), and what they were resent for, from gateway B's last
receiver line, as shares of the blocks sent: lost on the way (sent, never
handled by B's receiver: dropped at a full receive buffer, say), refused by
B's receiver (not stored, not had before: beyond its window) and had twice;
also the datagrams the system dropped for a full receive buffer during the
run (RcvbufErrors of the network namespace, which counts other processes'
drops too, and a coalesced message of many datagrams once). The gateways run
with the library's default rate target (5 Gbit/s). --cpus A,B pins gateway A
to processor A and gateway B to processor B.
--logs DIR keeps each run's gateway output there (run-N-a.log, run-N-b.log).

  bench/transport/gateway_loopback.py [--gateway build/zelt-gateway]
      [--megabytes 1024] [--runs 1] [--cpus A,B] [--json] [--logs DIR]

Run by hand on an otherwise quiet machine; it is no test.
"""
import argparse
import hashlib
import json
import multiprocessing
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PERIOD = 1048573  # no power-of-two buffer size divides it
CHUNK = 262144
BLOCK = 1452  # payload bytes of one full data packet on a 1,500-byte MTU
TICKS = os.sysconf("SC_CLK_TCK")

CONFIG = """[general]
thread_count = {threads}
logging_config = "{logging}"

[[bridge]]
name = "{name}"
session_buffer_size = "1MB"
max_transfer_size = "256KB"

  [bridge.local]
  host = "127.0.0.1"
  port = {local_port}
  protocol = "{local_proto}"

  [bridge.forward]
  host = "127.0.0.1"
  port = {forward_port}
  protocol = "{forward_proto}"
"""

LOGGING = """global_pattern = "[%Y-%m-%dT%T.%e%z] [%n] [%^%l%$] %v"

[[sink]]
name = "console"
type = "stdout_sink_mt"
{loggers}"""

LOGGER = """
[[logger]]
name = "{name}"
sinks = ["console"]
level = "{level}"
"""

# The transport's session statistics, logged at info by the library's logger:
# the sender's summary at the close, and its periodic line while it runs.
SENDER_FINAL = re.compile(r"Session Statistics \[Sender\].*?bl_total (\d+) bl_orig \d+ "
                          r"bl_rex (\d+)")
SENDER_PERIODIC = re.compile(r"Sender bl t/o/r/dl=(\d+)/\d+/(\d+)/")
# The receiver's line: blocks handled, first sent, resent, not stored and sent
# by the peer, then blocks missing and had before.
RECEIVER = re.compile(r"Receiver bl t/o/r/d/ts=(\d+)/\d+/\d+/(\d+)/(\d+) .*"
                      r"bl l/d/o/r/a/dl/df=\d+/(\d+)/")


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pattern():
    data = random.Random(20261214).randbytes(PERIOD)
    return memoryview(data + data[:CHUNK])


def receiver(port, expect, ready, out):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(1)
    ready.set()
    ls.settimeout(60)
    conn, _ = ls.accept()
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    digest = hashlib.sha256()
    total = 0
    half = expect // 2
    t_half = None
    while True:
        n = conn.recv_into(buf)
        if n == 0:
            break
        digest.update(view[:n])
        total += n
        if t_half is None and total >= half:
            t_half, half = time.monotonic(), total
    out.put({"bytes": total, "sha256": digest.hexdigest(), "t_eof": time.monotonic(),
             "t_half": t_half, "half": half})
    conn.close()


def sender(port, total, out):
    try:
        send_all(port, total, out)
    except OSError as e:
        out.put({"error": f"sender: {e}"})


def send_all(port, total, out):
    pat = pattern()
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    t0 = time.monotonic()
    digest = hashlib.sha256()
    off = 0
    while off < total:
        at = off % PERIOD
        piece = pat[at:at + min(CHUNK, total - off)]
        s.sendall(piece)
        digest.update(piece)
        off += len(piece)
    s.shutdown(socket.SHUT_WR)
    # The gateway closes its side once the far end is done.
    s.settimeout(120)
    while s.recv(65536):
        pass
    out.put({"bytes": off, "sha256": digest.hexdigest(), "t_connect": t0})
    s.close()


def thread_cpu(pid):
    """CPU seconds per thread name of process pid (threads of one name summed)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        secs = (int(fields[11]) + int(fields[12])) / TICKS
        out[name] = out.get(name, 0.0) + secs
    return out


def wait_port(port, deadline):
    """True once something listens on TCP port: a bind to it fails. A probing
    connection would be a session of its own through the pair."""
    while time.monotonic() < deadline:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
        finally:
            s.close()
        time.sleep(0.05)
    return False


def stop_gateways(procs):
    """Stops the gateway processes procs: a stop signal, then a kill after
    ten seconds."""
    for p in procs:
        p.terminate()
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()


def write_logging(tmp, transport="warn"):
    """The gateways' logging configuration in folder tmp: warnings and worse
    of every logger to standard output, the transport library's from the
    level transport. Returns its path."""
    path = os.path.join(tmp, "logging.toml")
    with open(path, "w") as f:
        f.write(LOGGING.format(loggers="".join(
            LOGGER.format(name=n, level=transport if n == "zelt.io-c" else "warn")
            for n in ("gateway", "s2s", "zelt.io-cpp", "zelt.io-c"))))
    return path


def rcvbuf_errors():
    """The datagrams the system dropped for a full receive buffer (the
    network namespace's RcvbufErrors of UDP)."""
    with open("/proc/net/snmp") as f:
        rows = [l.split() for l in f if l.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def share(pattern, text, fallback=None):
    """(total, counted, percent) of the last match of pattern in text (two
    groups: a total and the part of it counted), or of fallback's last match
    when pattern has none; None when neither matches."""
    found = pattern.findall(text) or (fallback.findall(text) if fallback else [])
    if not found:
        return None
    total, part = map(int, found[-1])
    return total, part, round(100 * part / total, 2) if total else 0.0


def fates(text):
    """Shares of the blocks the peer sent, by gateway B's last receiver line
    of a connection that received: lost on the way, refused by the receiver,
    had twice; None without one."""
    lines = [tuple(map(int, m)) for m in RECEIVER.findall(text) if int(m[0]) > 1]
    if not lines:
        return None
    handled, not_stored, sent, twice = lines[-1]

    def pct(n):
        return round(100 * n / sent, 2) if sent else 0.0
    return {"lost_pct": pct(sent - handled), "refused_pct": pct(not_stored - twice),
            "twice_pct": pct(twice)}


def write_pair(tmp, logging, name, ports, threads):
    """The configurations of a gateway pair in folder tmp, with the logging configuration at
    path logging: gateway A takes TCP on ports[0] and forwards over the transport to ports[1],
    gateway B takes the transport on ports[2] and forwards over TCP to ports[3]; threads[0]
    and threads[1] are their event-loop threads. Returns their paths: {"a": ..., "b": ...}."""
    conf = {}
    for side, (n, lp, lproto, fp, fproto) in {
            "a": (threads[0], ports[0], "tcp", ports[1], "zelt"),
            "b": (threads[1], ports[2], "zelt", ports[3], "tcp")}.items():
        conf[side] = os.path.join(tmp, f"{name}-{side}.toml")
        with open(conf[side], "w") as f:
            f.write(CONFIG.format(threads=n, logging=logging, name=f"{name}-{side}",
                                  local_port=lp, local_proto=lproto, forward_port=fp,
                                  forward_proto=fproto))
    return conf


def one_run(args, tmp):
    pa = free_port(socket.SOCK_STREAM)
    pb = free_port(socket.SOCK_DGRAM)
    ps = free_port(socket.SOCK_STREAM)
    # The transport's session statistics are logged at info.
    logging = write_logging(tmp, "info")
    conf = write_pair(tmp, logging, "pair", (pa, pb, pb, ps), (4, 2))
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    ready = ctx.Event()
    rcv = ctx.Process(target=receiver, args=(ps, args.megabytes << 20, ready, results))
    rcv.start()
    ready.wait(10)
    logs = {s: open(os.path.join(tmp, f"gateway-{s}.log"), "w") for s in ("a", "b")}
    cpus = dict(zip(("a", "b"), args.cpus.split(","))) if args.cpus else {}
    gw = {s: subprocess.Popen((["taskset", "-c", cpus[s]] if s in cpus else []) +
                              [args.gateway, "-c", conf[s]], stdout=logs[s],
                              stderr=subprocess.STDOUT) for s in ("b", "a")}
    try:
        if not wait_port(pa, time.monotonic() + 10):
            raise RuntimeError("gateway A does not listen")
        # Gateway B's transport listener comes up on its own time.
        time.sleep(0.5)
        load = os.getloadavg()[0]
        drops0 = rcvbuf_errors()
        cpu0 = {s: thread_cpu(p.pid) for s, p in gw.items()}
        snd = ctx.Process(target=sender, args=(pa, args.megabytes << 20, results))
        snd.start()
        got = [results.get(timeout=600)]
        if "error" not in got[0]:
            got.append(results.get(timeout=600))
        if any("error" in r for r in got):
            raise RuntimeError(got[0]["error"])
        cpu1 = {s: thread_cpu(p.pid) for s, p in gw.items()}
        drops = rcvbuf_errors() - drops0
        snd.join(10)
        rcv.join(10)
    finally:
        stop_gateways(gw.values())
        for f in logs.values():
            f.close()
        if rcv.is_alive():
            rcv.kill()
    text = {}
    for s in ("a", "b"):
        with open(os.path.join(tmp, f"gateway-{s}.log")) as f:
            text[s] = f.read()
    resent = share(SENDER_FINAL, text["a"], SENDER_PERIODIC)
    why = fates(text["b"]) or {"lost_pct": None, "refused_pct": None, "twice_pct": None}
    sent = next(r for r in got if "t_connect" in r)
    recvd = next(r for r in got if "t_eof" in r)
    secs = recvd["t_eof"] - sent["t_connect"]
    blocks = recvd["bytes"] / BLOCK
    sides = {}
    for s in ("a", "b"):
        used = {n: cpu1[s].get(n, 0.0) - cpu0[s].get(n, 0.0) for n in cpu1[s]}
        total = sum(used.values())
        sides[s] = {
            "cores": round(total / secs, 3),
            "zsk_send": round(used.get("zsk-send", 0.0) / secs, 3),
            "zsk_recv": round(used.get("zsk-recv", 0.0) / secs, 3),
            "other": round((total - used.get("zsk-send", 0.0) - used.get("zsk-recv", 0.0)) / secs,
                           3),
            "us_per_block": round(total * 1e6 / blocks, 2) if blocks else 0.0,
            "s_per_gb": round(total * 1e9 / recvd["bytes"], 3) if recvd["bytes"] else 0.0,
        }
    ok = recvd["bytes"] == sent["bytes"] and recvd["sha256"] == sent["sha256"]
    second = 0
    if recvd["t_half"] is not None and recvd["t_eof"] > recvd["t_half"]:
        second = (recvd["bytes"] - recvd["half"]) * 8 / (recvd["t_eof"] - recvd["t_half"]) / 1e6
    return {"megabytes": args.megabytes, "complete": ok, "bytes": recvd["bytes"],
            "seconds": round(secs, 3), "goodput_mbit": round(recvd["bytes"] * 8 / secs / 1e6),
            "second_half_mbit": round(second),
            "gateway_a": sides["a"], "gateway_b": sides["b"], "load": load,
            "blocks_sent": resent[0] if resent else None,
            "blocks_resent": resent[1] if resent else None,
            "resent_pct": resent[2] if resent else None,
            # True final blocks the receiver's reach rule dropped (each is a
            # warning, and the stream waits for the block to come again).
            "final_dropped": text["b"].count("than the peer can have sent"),
            **why, "rcvbuf_errors": drops}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gateway", default=os.path.join(here, "..", "..", "build", "zelt-gateway"))
    ap.add_argument("--megabytes", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--cpus", default="", help="A,B: the processors of gateway A and B")
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--logs", default="", help="a folder to keep the gateways' output in")
    args = ap.parse_args()
    bad = False
    for run in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="gwloop-") as tmp:
            try:
                r = one_run(args, tmp)
            except Exception:
                for s in ("a", "b"):
                    with open(os.path.join(tmp, f"gateway-{s}.log")) as f:
                        sys.stderr.write(f"--- gateway {s.upper()}:\n" + f.read()[-4000:])
                raise
            finally:
                if args.logs:
                    os.makedirs(args.logs, exist_ok=True)
                    for s in ("a", "b"):
                        log = os.path.join(tmp, f"gateway-{s}.log")
                        if os.path.exists(log):
                            shutil.copy(log, os.path.join(args.logs, f"run-{run}-{s}.log"))
        bad = bad or not r["complete"]
        if args.json:
            print(json.dumps(r), flush=True)
            continue
        print(f"{r['megabytes']} MB through the pair: "
              f"{'byte-exact' if r['complete'] else 'MISMATCH'}, {r['seconds']:.3f} s, "
              f"{r['goodput_mbit']} Mbit/s, second half {r['second_half_mbit']} Mbit/s "
              f"(load {r['load']:.2f})")
        print(f"  resent {r['blocks_resent']} of {r['blocks_sent']} blocks ({r['resent_pct']} %), "
              f"of the blocks sent lost {r['lost_pct']} %, refused {r['refused_pct']} %, "
              f"had twice {r['twice_pct']} %; receive-buffer drops {r['rcvbuf_errors']}")
        for s, label in (("a", "gateway A (TCP in) "), ("b", "gateway B (TCP out)")):
            g = r[f"gateway_{s}"]
            print(f"  {label}: {g['cores']:.2f} cores (zsk-send {g['zsk_send']:.2f}, "
                  f"zsk-recv {g['zsk_recv']:.2f}, other {g['other']:.2f}), "
                  f"{g['us_per_block']:.2f} us CPU per block, {g['s_per_gb']:.3f} s per GB",
                  flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
