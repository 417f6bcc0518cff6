"""A process that binds fresh UDP ports and sends to those it used last.

Run beside tests that bind loopback UDP ports, to show whether they depend
on themselves alone: in a loop it binds a UDP socket to a port of
127.0.0.1 that the system chooses, sends a few datagrams to that port and to
each of the ports it held in its last `memory` turns (the late datagrams a
process sends to ports it has just closed, which land on whatever socket the
system gave the port to since), and closes it. It stops after `seconds`
(default: never) or when killed.

    taskset -c 0,1 python3 bench/load/port_churn.py [seconds] &
"""
import collections
import os
import socket
import sys
import time


def churn(seconds=None, memory=256, per_port=2):
    recent = collections.deque(maxlen=memory)
    payload = os.urandom(64)
    end = None if seconds is None else time.monotonic() + seconds
    turns = 0
    while end is None or time.monotonic() < end:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            own = s.getsockname()[1]
            for port in [own, *recent]:
                for _ in range(per_port):
                    try:
                        s.sendto(payload, ("127.0.0.1", port))
                    except OSError:
                        pass  # refused by an earlier datagram's ICMP answer
            recent.append(own)
        turns += 1
    return turns


if __name__ == "__main__":
    print(churn(float(sys.argv[1]) if len(sys.argv) > 1 else None), "turns")
