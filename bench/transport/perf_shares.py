#!/usr/bin/env python3
"""Where each thread of a gateway spends its time: a perf recording, sorted into shares.

Reads `perf script` of a recording made with call graphs (sessions.py --perf-dir records
with --call-graph dwarf, which unwinds the cipher library's code) and sorts every sample of
each thread by what it was doing, from its whole call chain rather than its last function:

  kernel: NAME     inside system call NAME (sendmmsg, recvmmsg, recvfrom, sendto, epoll_wait,
                   futex, ...), in the C library's wrapper of it, or on the kernel's way back
                   from it (where a thread resumes after waiting for its processor);
  kernel: interrupts  in interrupts and the network work run on their way out, which on
                   loopback delivers other sockets' packets on whatever thread ran;
  crypto: ENTRY    inside the cipher library, by the library call the program made
                   (EVP_EncryptUpdate: the payload's cipher and tag hash;
                   EVP_CipherInit_ex and EVP_EncryptInit_ex: the per-packet set-up of the
                   nonce; EVP_CIPHER_CTX_ctrl: setting or taking the tag; *Final_ex: the tag);
  locks            in mutex calls outside the kernel, by their caller;
  copies           in memcpy and memmove, by their caller;
  libc: NAME       elsewhere in the C library;
  code: NAME       in the program's own code, by the function the sample fell in.

Printed per thread name (threads of one name together): its samples, the shares of broad
groups (the cipher on the payload, the cipher's other work per packet, the kernel, locks,
copies, the rest), and the shares of the categories above, most first, each with the three
functions it spent most in (for the kernel, the kernel's own functions; for the cipher
library, the function the sample fell in, [unknown] for its assembler routines, which carry
no symbol).

  bench/transport/perf_shares.py FILE.data [--threads zsk-send,zsk-recv] [--top 12] [--json]
"""
import argparse
import collections
import json
import re
import subprocess
import sys

FRAME = re.compile(r"^\s*[0-9a-f]+ (.*) \((.*)\)$")
SYSCALL = re.compile(r"^(?:__x64_sys|__do_sys|__se_sys|__ia32_sys)_(\w+)")
# The C library's wrappers of system calls, by their name less its prefixes: a sample in one,
# or in the kernel's way back from one, counts as that system call.
WRAPPERS = {
    "recv": "recvfrom", "recvfrom": "recvfrom", "send": "sendto", "sendto": "sendto",
    "sendmmsg": "sendmmsg", "recvmmsg": "recvmmsg", "recvmmsg_syscall": "recvmmsg",
    "read": "read", "write": "write", "poll": "poll", "ppoll": "ppoll",
    "epoll_wait": "epoll_wait", "epoll_ctl": "epoll_ctl", "futex_wait": "futex",
    "futex_wake": "futex", "futex_abstimed_wait_common64": "futex", "lll_lock_wake": "futex",
    "lll_lock_wait": "futex",
}
IRQ = ("asm_sysvec_", "asm_common_interrupt", "asm_exc_")
LOCK = re.compile(r"pthread_mutex|lll_mutex|ox_mutex|pthread_spin")
COPY = re.compile(r"memcpy|memmove")


def wrapper(sym):
    """The system call whose C library wrapper sym is, or None."""
    return WRAPPERS.get(re.sub(r"^_*(?:GI_+)?(?:libc_)?", "", sym))


def samples(path):
    """Yields (thread name, [(symbol, dso) from the last frame to the first]) of recording path."""
    cmd = ["perf", "script", "-i", path, "-F", "comm,tid,ip,sym,dso"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    comm, chain = None, []
    for line in proc.stdout:
        if not line.strip():
            if comm is not None:
                yield comm, chain
            comm, chain = None, []
        elif not line[0].isspace():
            comm = line.rsplit(None, 1)[0].strip()
        else:
            m = FRAME.match(line)
            if m:
                sym = m.group(1).split("+0x")[0]
                chain.append((sym, m.group(2).rsplit("/", 1)[-1]))
    if comm is not None:
        yield comm, chain
    proc.wait()


def classify(chain):
    """The category of one sample's call chain, and the function it fell in."""
    if not chain:
        return "unknown", "?"
    leaf, leaf_dso = chain[0]
    if leaf_dso.startswith("[kernel"):
        kernel = [sym for sym, dso in chain if dso.startswith("[kernel")]
        for sym in kernel:
            m = SYSCALL.match(sym)
            if m:
                return f"kernel: {m.group(1)}", leaf
        if any(sym.startswith(IRQ) for sym in kernel):
            # Interrupts, and the network's deferred work run on their way out (the loopback
            # deliveries of other sockets among it), taken from whatever thread ran.
            return "kernel: interrupts", leaf
        # The way back to the program from a system call, where the thread often waits for
        # its processor: counted as that call.
        user = [sym for sym, dso in chain if not dso.startswith("[kernel")]
        call = next((wrapper(sym) for sym in user if wrapper(sym)), None)
        return f"kernel: {call or 'other'}", leaf
    # The outermost frame in the cipher library: the call the program made.
    entry = None
    for sym, dso in chain:
        if dso.startswith("libcrypto"):
            entry = sym
        elif entry is not None and dso != "inlined":
            break
    if entry is not None:
        return f"crypto: {entry}", leaf
    caller = next((sym for sym, _ in chain[1:] if sym != leaf), leaf)
    if LOCK.search(leaf):
        return "locks", caller
    if COPY.search(leaf):
        return "copies", caller
    if wrapper(leaf):
        return f"kernel: {wrapper(leaf)}", leaf
    if leaf_dso.startswith("libc.so"):
        return f"libc: {leaf}", caller
    return f"code: {leaf}", leaf


def group(cat):
    """The broad group of category cat: the cipher's work on the payload, the cipher's work per
    packet besides it, the kernel, locks, copies, or the rest of the program."""
    if cat in ("crypto: EVP_EncryptUpdate", "crypto: EVP_DecryptUpdate"):
        return "crypto, payload"
    if cat.startswith("crypto:"):
        return "crypto, per packet besides"
    if cat.startswith("kernel:"):
        return "kernel"
    if cat in ("locks", "copies"):
        return cat
    return "program and C library"


def shares(path, threads):
    """{thread name: (samples, [(category, share, [(function, share in category)])])}."""
    count = collections.Counter()
    cats = collections.defaultdict(collections.Counter)
    funcs = collections.defaultdict(collections.Counter)
    for comm, chain in samples(path):
        if threads and comm not in threads:
            continue
        cat, fn = classify(chain)
        count[comm] += 1
        cats[comm][cat] += 1
        funcs[(comm, cat)][fn] += 1
    out = {}
    for comm, n in count.most_common():
        rows = []
        for cat, k in cats[comm].most_common():
            top = [(f, round(c / k, 3)) for f, c in funcs[(comm, cat)].most_common(3)]
            rows.append((cat, round(k / n, 4), top))
        out[comm] = (n, rows)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("data", help="a perf recording with call graphs")
    ap.add_argument("--threads", default="", help="thread names to show (all when empty)")
    ap.add_argument("--top", type=int, default=12, help="categories shown per thread")
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()
    out = shares(args.data, set(filter(None, args.threads.split(","))))
    if args.json:
        print(json.dumps(out))
        return 0
    for comm, (n, rows) in out.items():
        groups = collections.Counter()
        for cat, share, _ in rows:
            groups[group(cat)] += share
        print(f"{comm}: {n} samples; " +
              ", ".join(f"{g} {v:.1%}" for g, v in groups.most_common()))
        for cat, share, top in rows[:args.top]:
            fns = ", ".join(f"{f} {s:.0%}" for f, s in top)
            print(f"  {share:6.1%}  {cat:34s} ({fns})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
