#!/usr/bin/env python3
"""A CONNECT proxy on 127.0.0.1 for tests of vrk-api.

  proxy_standin.py --folder DIR

Writes DIR/port once it listens. DIR/config.json, read at each CONNECT, sets
how it behaves (an absent file means "open"):
  {"mode": "open"}                           tunnels every CONNECT
  {"mode": "basic", "username": U, "password": P}
                                             tunnels a CONNECT with
                                             "Proxy-Authorization: Basic" of U:P,
                                             answers 407 with Proxy-Authenticate
                                             to any other
  {"mode": "close"}                          closes the connection unanswered
Appends one JSON line per CONNECT to DIR/journal.jsonl:
  {"target": "<host>:<port>", "credentials": "none" | "match" | "mismatch"}
(never the credentials themselves). Other methods get 405.
"""
import argparse
import base64
import json
import os
import socket
import socketserver
import sys
import threading

FOLDER = None
JOURNAL_LOCK = threading.Lock()


def config():
    try:
        with open(os.path.join(FOLDER, "config.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {"mode": "open"}


def journal(entry):
    with JOURNAL_LOCK:
        with open(os.path.join(FOLDER, "journal.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                return
            head += data
            if len(head) > 65536:
                return
        text = head.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = text.split("\r\n")
        parts = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if len(parts) != 3 or parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        target = parts[1]
        cfg = config()
        given = headers.get("proxy-authorization")
        expected = None
        if cfg.get("mode") == "basic":
            pair = (cfg.get("username", "") + ":" + cfg.get("password", "")).encode("utf-8")
            expected = "Basic " + base64.b64encode(pair).decode("ascii")
        credentials = "none" if given is None else ("match" if given == expected else "mismatch")
        journal({"target": target, "credentials": credentials})
        mode = cfg.get("mode", "open")
        if mode == "close":
            return
        if mode == "basic" and credentials != "match":
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"vrk\"\r\n"
                         b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            upstream.settimeout(None)
        except (OSError, ValueError):
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        back = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
        back.start()
        pipe(conn, upstream)
        back.join()
        upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global FOLDER
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    args = parser.parse_args()
    FOLDER = args.folder
    server = Server(("127.0.0.1", 0), Handler)
    port_file = os.path.join(FOLDER, "port")
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
