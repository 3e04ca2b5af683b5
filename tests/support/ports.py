#!/usr/bin/env python3
"""A loopback port for a script to hand to a program that binds it later.

The port lies below the machine's range for outgoing connections, so none of
the connections opened meanwhile takes it before the program binds it (a port
the kernel hands out by binding port 0 comes from that range and can be), and
nothing holds it now. Run as a program, it prints one.
"""
import random
import socket

LOWEST = 10000


def free_port():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        outgoing_low = int(f.read().split()[0])
    room = max(outgoing_low - LOWEST, 0)
    for port in random.sample(range(LOWEST, LOWEST + room), min(100, room)):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no loopback port below the outgoing range binds")


if __name__ == "__main__":
    print(free_port())
