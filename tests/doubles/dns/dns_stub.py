#!/usr/bin/env python3
"""A small name server on loopback for the name-resolution check of vrk-diagnostics.

  dns_stub.py --folder DIR

Answers UDP and TCP queries on 127.0.0.1 at one port, which it writes to
DIR/port once it listens. It knows two names (case-insensitive):
  up4.diag.test  A     192.0.2.4
  up6.diag.test  AAAA  2001:db8::7
Every other question gets NXDOMAIN. Each query is appended to
DIR/journal.jsonl as {"name": ..., "type": "A" | "AAAA" | <number>, "transport": "udp" | "tcp"}.
"""
import ipaddress
import json
import os
import socket
import struct
import sys
import threading

RECORDS = {
    ("up4.diag.test", 1): ipaddress.IPv4Address("192.0.2.4").packed,
    ("up6.diag.test", 28): ipaddress.IPv6Address("2001:db8::7").packed,
}
TYPE_NAMES = {1: "A", 28: "AAAA"}
lock = threading.Lock()


def parse_question(message):
    labels = []
    i = 12
    while True:
        length = message[i]
        i += 1
        if length == 0:
            break
        labels.append(message[i:i + length].decode("ascii", "replace"))
        i += length
    qtype, qclass = struct.unpack("!HH", message[i:i + 4])
    return ".".join(labels), qtype, qclass, message[12:i + 4]


def answer(message, journal, transport):
    query_id, flags = struct.unpack("!HH", message[:4])
    name, qtype, _, question = parse_question(message)
    with lock:
        with open(journal, "a", encoding="utf-8") as out:
            out.write(json.dumps({"name": name, "type": TYPE_NAMES.get(qtype, qtype), "transport": transport}) + "\n")
    data = RECORDS.get((name.lower(), qtype))
    rd = flags & 0x0100
    if data is None:
        header = struct.pack("!HHHHHH", query_id, 0x8000 | rd | 0x0080 | 3, 1, 0, 0, 0)
        return header + question
    header = struct.pack("!HHHHHH", query_id, 0x8000 | 0x0400 | rd | 0x0080, 1, 1, 0, 0)
    record = b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 60, len(data)) + data
    return header + question + record


def serve_udp(sock, journal):
    while True:
        message, peer = sock.recvfrom(4096)
        try:
            sock.sendto(answer(message, journal, "udp"), peer)
        except (IndexError, struct.error, UnicodeError):
            pass


def serve_tcp_connection(conn, journal):
    with conn:
        try:
            while True:
                head = conn.recv(2)
                if len(head) < 2:
                    return
                (length,) = struct.unpack("!H", head)
                message = b""
                while len(message) < length:
                    chunk = conn.recv(length - len(message))
                    if not chunk:
                        return
                    message += chunk
                reply = answer(message, journal, "tcp")
                conn.sendall(struct.pack("!H", len(reply)) + reply)
        except (OSError, IndexError, struct.error):
            return


def main():
    folder = sys.argv[sys.argv.index("--folder") + 1]
    journal = os.path.join(folder, "journal.jsonl")
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 0))
    port = tcp.getsockname()[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))
    tcp.listen(16)
    threading.Thread(target=serve_udp, args=(udp, journal), daemon=True).start()
    port_file = os.path.join(folder, "port")
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(port))
    os.replace(port_file + ".tmp", port_file)
    while True:
        conn, _ = tcp.accept()
        threading.Thread(target=serve_tcp_connection, args=(conn, journal), daemon=True).start()


if __name__ == "__main__":
    main()
