"""Clients and servers of the load benches, each set in a process of its own.

A session's bytes in each direction are its number (ID_LEN bytes) and then a
window of a random pool at an offset of the session's own, so that every byte
a server or a client reads is checked against what was sent, without end if
need be.

`serve` accepts a given count of sessions behind the far gateway and reads
each as its plan says: slowly (at a rate for some seconds from its first
byte, then at full speed), not at all past the session's number (every other
session, when the plan says so), or at full speed; it sends each a download
of the plan's size, shuts its sending side once that is out and closes once
the upload has ended too. `drive` opens sessions to the near gateway, pushes
each one's upload (of a size, or without end), shuts its sending side once
that is out and reads the download to its end, closing once both are done.
Either may be told to read nothing for a while (a pause: from and until
two times), as a user who stops reading does; it goes on sending meanwhile.
Each runs one non-blocking loop in a process of its own (Party), so that
neither shares an interpreter lock with the other or with the script that
measures the gateways, and answers "status" and "stop" on a pipe with what
each session did. All times are time.monotonic(), one clock for every
process of the machine.
"""
import heapq
import math
import multiprocessing
import os
import random
import selectors
import socket
import time

ID_LEN = 4
# A prime length: bytes put back whole transport blocks away from where they
# belong do not match the pool at the place they land.
POOL_LEN = 1048573
POOL = random.Random(20261216).randbytes(POOL_LEN)
POOL2 = memoryview(POOL + POOL)
PIECE = 1 << 20
FORK = multiprocessing.get_context("fork")


def tcp_figures(s):
    """What the kernel counted of a TCP socket (TCP_INFO): the bytes it sent
    again, the packets it received out of order (those after one lost or
    dropped), and the milliseconds its sending waited for room in its own
    buffer."""
    info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
    if len(info) < 232:
        return None
    return {"bytes_retrans": int.from_bytes(info[208:216], "little"),
            "rcv_ooopack": int.from_bytes(info[224:228], "little"),
            "sndbuf_limited": int.from_bytes(info[184:192], "little") // 1000}


def stream(sid, direction, offset, size):
    """Up to `size` bytes of session sid's stream in direction 0 (up) or 1
    (down) from `offset` on: fewer where the number or the pool ends."""
    if offset < ID_LEN:
        return memoryview(sid.to_bytes(ID_LEN, "big"))[offset:offset + size]
    at = (sid * 7919 + direction * 104729 + offset) % POOL_LEN
    return POOL2[at:at + min(size, POOL_LEN)]


def exact(sid, direction, offset, buf, n):
    """True when the first n bytes of buf hold session sid's bytes at offset.
    Compared in place: a copy of each piece read would cost the peers more
    than the gateways spend on it."""
    at = 0
    while at < n:
        want = stream(sid, direction, offset + at, n - at)
        if not buf.startswith(want, at):
            return False
        at += len(want)
    return True


class Loop:
    """The selector of one party, with the pipe to the script, and the
    party's sockets with their states (a socket that wants nothing now stays
    out of the selector until it is followed again, and must not be closed
    by the collector meanwhile: one closed with bytes unread resets its
    session). Within pause (from, until), no socket is read."""

    def __init__(self, conn, pause=None):
        self.sel = selectors.DefaultSelector()
        self.conn = conn
        self.pause = pause
        self.paused = False
        self.sel.register(conn, selectors.EVENT_READ)
        self.sockets = []  # (socket, state) of every session
        self.timers = []  # (due, order, socket, state): a slow reader's next read
        # Every read lands here: a fresh buffer per read would cost a mapping
        # and its page faults each time, and bound the peers below the gateways.
        self.buf = bytearray(PIECE)

    def follow(self, s, st, want):
        if st.get("closed"):
            return
        st["want"] = want
        if self.paused:
            want &= ~selectors.EVENT_READ
        registered = s in self.sel.get_map()
        if want and registered:
            self.sel.modify(s, want, st)
        elif want:
            self.sel.register(s, want, st)
        elif registered:
            self.sel.unregister(s)

    def close(self, s, st, error=None):
        if st.get("closed"):
            return
        if s in self.sel.get_map():
            self.sel.unregister(s)
        try:
            st["tcp"] = tcp_figures(s)
        except OSError:
            pass  # never connected
        s.close()
        st["closed"] = True
        if error and not st.get("error"):
            st["error"] = error

    def later(self, due, s, st):
        heapq.heappush(self.timers, (due, id(st), s, st))

    def run(self, on_event, on_timer, status):
        """Serves events until the script says "stop"; then closes every
        socket and sends the last status."""
        while True:
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, s, st = heapq.heappop(self.timers)
                on_timer(s, st)
            wait = min(0.5, max(0.0, self.timers[0][0] - now)) if self.timers else 0.5
            if self.pause:
                paused = self.pause[0] <= now < self.pause[1]
                if paused != self.paused:
                    self.paused = paused
                    for s, st in self.sockets:
                        self.follow(s, st, st.get("want", 0))
                edge = self.pause[1] if paused else self.pause[0]
                if edge > now:
                    wait = min(wait, edge - now)
            for key, events in self.sel.select(wait):
                if key.fileobj is self.conn:
                    what = self.conn.recv()
                    if what == "stop":
                        for s, _ in self.sockets:
                            s.close()
                        self.conn.send(status())
                        return
                    self.conn.send(status())
                    continue
                try:
                    on_event(key.fileobj, key.data, events)
                except BlockingIOError:
                    pass
                except OSError as e:
                    self.close(key.fileobj, key.data, e.strerror or str(e))


def serve(listener, count, plan, conn):
    """Accepts `count` sessions on listener and serves them as plan says:
    up (bytes each upload carries, None: without end), down (bytes to send
    each session), rate (bit/s a slow reader reads at, 0: full speed),
    slow_seconds (how long from its first byte), idle_odd (sessions with an
    odd number read nothing past it), rcvbuf (the receive buffer of each
    accepted socket, 0: the system's), pause ((from, until): no session is
    read meanwhile)."""
    loop = Loop(conn, plan.get("pause"))
    listener.setblocking(False)
    loop.sel.register(listener, selectors.EVENT_READ)
    accepted = 0
    accept_errors = []
    sessions = {}
    rate = plan.get("rate", 0)
    slow_seconds = plan.get("slow_seconds", math.inf)
    # A slow reader takes what it may every 20 ms, a datagram's worth at least.
    step = max(1500, int(rate / 8 / 50)) if rate else 0

    def mode(st):
        if st["sid"] is None:
            return "number"
        if plan.get("idle_odd") and st["sid"] % 2:
            return "idle"
        if rate and time.monotonic() - st["first"] < slow_seconds:
            return "slow"
        return "full"

    def want(st):
        reading = st["end"] is None and mode(st) != "idle" and not st["deferred"]
        sending = st["sid"] is not None and st["sent"] < plan["down"]
        return (selectors.EVENT_READ if reading else 0) | (selectors.EVENT_WRITE if sending else 0)

    def settle(s, st):
        """Closes a session that has nothing left to do, else waits for what
        is left."""
        if st["end"] is not None and st["sent"] >= plan["down"]:
            loop.close(s, st)
        else:
            loop.follow(s, st, want(st))

    def read(s, st):
        m = mode(st)
        if m == "number":
            chunk = s.recv(ID_LEN - len(st["head"]))
            if not chunk:
                return loop.close(s, st, "end before the session's number")
            st["head"] += chunk
            if len(st["head"]) == ID_LEN:
                st["sid"] = int.from_bytes(st["head"], "big")
                st["first"] = time.monotonic()
                st["got"] = ID_LEN
                sessions[st["sid"]] = st
            return
        size = PIECE
        if m == "slow":
            may = int(rate / 8 * (time.monotonic() - st["first"])) - (st["got"] - ID_LEN)
            if may < step:
                due = st["first"] + (st["got"] - ID_LEN + step) * 8 / rate
                st["deferred"] = True
                loop.later(min(due, st["first"] + slow_seconds), s, st)
                return
            size = min(may, PIECE)
        elif st["slow_got"] is None and rate:
            st["slow_got"] = st["got"]
        n = s.recv_into(loop.buf, size)
        if not n:
            st["end"] = time.monotonic()
            if plan["up"] is not None and st["got"] != plan["up"]:
                st["error"] = f"upload ended after {st['got']} bytes"
            return
        if st["exact"] and not exact(st["sid"], 0, st["got"], loop.buf, n):
            st["exact"] = False
            st["error"] = f"corrupt upload at {st['got']}"
        st["got"] += n

    def on_event(s, st, events):
        if s is listener:
            nonlocal accepted
            while accepted < count:
                try:
                    c, _ = listener.accept()
                except BlockingIOError:
                    break
                except OSError as e:
                    # Out of descriptors, say: the session waits in the
                    # backlog and the failure shows in the status.
                    accept_errors.append(e.strerror or str(e))
                    break
                c.setblocking(False)
                if plan.get("rcvbuf"):
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, plan["rcvbuf"])
                accepted += 1
                new = {"sid": None, "head": b"", "got": 0, "exact": True, "end": None,
                       "sent": 0, "first": None, "slow_got": None, "deferred": False,
                       "accepted": time.monotonic(), "error": None, "closed": False,
                       "tcp": None}
                loop.sockets.append((c, new))
                loop.follow(c, new, want(new))
            if accepted == count:
                loop.sel.unregister(listener)
            return
        if events & selectors.EVENT_READ:
            read(s, st)
        if events & selectors.EVENT_WRITE and not st["closed"] and st["sid"] is not None:
            st["sent"] += s.send(stream(st["sid"], 1, st["sent"], plan["down"] - st["sent"]))
            if st["sent"] == plan["down"]:
                s.shutdown(socket.SHUT_WR)
        if not st["closed"]:
            settle(s, st)

    def on_timer(s, st):
        st["deferred"] = False
        settle(s, st)

    def status():
        return {"accepted": accepted, "now": time.monotonic(),
                "sessions": {sid: {k: st[k] for k in ("got", "exact", "end", "sent", "first",
                                                      "slow_got", "error", "closed", "tcp")}
                             for sid, st in sessions.items()},
                "unnamed": sum(1 for _, st in loop.sockets if st["sid"] is None),
                "accept_errors": accept_errors[-5:]}

    loop.run(on_event, on_timer, status)


def drive(port, sids, up, down, conn, pause=None, up_rate=0):
    """Opens a session to port for each number of sids, pushes its upload (up
    bytes, None: without end; at up_rate bit/s from its connect, 0: at full
    speed), shuts its sending side once that is out and reads its download
    (down bytes) to the end, checking every byte, except within pause
    ((from, until)); closes the session once both are done."""
    loop = Loop(conn, pause)
    # A paced client writes what it may every 20 ms, a datagram's worth at
    # least.
    step = max(1500, int(up_rate / 8 / 50)) if up_rate else 0
    clients = {}
    for sid in sids:
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        st = {"sid": sid, "sent": 0, "got": 0, "exact": True, "start": time.monotonic(),
              "up_done": None, "end": None, "error": None, "closed": False,
              "port": c.getsockname()[1], "tcp": None}
        clients[sid] = st
        loop.sockets.append((c, st))
        loop.follow(c, st, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def on_event(c, st, events):
        if events & selectors.EVENT_WRITE:
            if st["sent"] == 0:
                err = c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise OSError(err, f"connect: {os.strerror(err)}")
            left = PIECE if up is None else up - st["sent"]
            if up_rate:
                may = int(up_rate / 8 * (time.monotonic() - st["start"])) - st["sent"]
                if may < step:
                    loop.later(st["start"] + (st["sent"] + step) * 8 / up_rate, c, st)
                    return loop.follow(c, st, selectors.EVENT_READ)
                left = min(left, may)
            st["sent"] += c.send(stream(st["sid"], 0, st["sent"], left))
            if up is not None and st["sent"] == up:
                c.shutdown(socket.SHUT_WR)
                st["up_done"] = time.monotonic()
                if st["end"] is not None:
                    return loop.close(c, st)
                loop.follow(c, st, selectors.EVENT_READ)
        if events & selectors.EVENT_READ:
            n = c.recv_into(loop.buf)
            if not n:
                st["end"] = time.monotonic()
                if st["got"] != down:
                    st["error"] = f"download ended after {st['got']} bytes"
                if up is not None and st["up_done"] is None:
                    # The upload goes on: closing now would cut it short.
                    return loop.follow(c, st, selectors.EVENT_WRITE)
                return loop.close(c, st)
            if st["exact"] and not exact(st["sid"], 1, st["got"], loop.buf, n):
                st["exact"] = False
                st["error"] = f"corrupt download at {st['got']}"
            st["got"] += n

    def status():
        return {"now": time.monotonic(), "sessions": {sid: dict(st) for sid, st in clients.items()}}

    def on_timer(c, st):
        # A paced client's next write is due.
        if not st["closed"] and st["up_done"] is None:
            loop.follow(c, st, selectors.EVENT_READ | selectors.EVENT_WRITE)

    loop.run(on_event, on_timer, status)


class Party:
    """A serve or drive loop in a process of its own."""

    def __init__(self, target, *args, **kwargs):
        self.pipe, end = FORK.Pipe()
        self.proc = FORK.Process(target=target, args=args + (end,), kwargs=kwargs, daemon=True)
        self.proc.start()
        end.close()
        self.last = None

    def ask(self, what, timeout=30):
        """The party's status (after stopping it, for "stop"); the last one
        known when the party does not answer within timeout. Raises
        RuntimeError when the party's process ended before it was told to
        stop (its traceback is on stderr)."""
        if not self.proc.is_alive() and what != "stop":
            raise RuntimeError(f"{self.proc.name} ended with {self.proc.exitcode}")
        if self.proc.is_alive():
            try:
                self.pipe.send(what)
                if self.pipe.poll(timeout):
                    self.last = self.pipe.recv()
            except (OSError, EOFError):
                pass
        return self.last

    def stop(self):
        last = self.ask("stop")
        self.proc.join(10)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()
        self.pipe.close()
        return last


def stop_all(parties):
    """Stops every party of a dict of them, after taking each one's status
    while all still run (a party stopped first would reset the sessions of
    the others); returns those statuses by name, None for a party that had
    ended before it could give one."""
    last = {}
    for name, party in parties.items():
        try:
            last[name] = party.ask("status")
        except RuntimeError:
            last[name] = party.last
    for party in parties.values():
        party.stop()
    return last
