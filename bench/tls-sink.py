#!/usr/bin/env python3
"""A bare HTTPS peer for the file-exchange benchmark: what TLS and curl cost
without vrk-api. A POST's body is read and dropped (curl sending a file); a
GET is answered with the file given on the command line (curl fetching it).
HTTP/1.1, one request per connection.

Usage: tls-sink.py <certificate> <key> <port> <file to send>
"""
import http.server
import os
import ssl
import sys

BLOCK = 1024 * 1024


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        block = bytearray(BLOCK)
        view = memoryview(block)
        while left > 0:
            n = self.rfile.readinto(view[: min(left, BLOCK)])
            if not n:
                break
            left -= n
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()

    def do_GET(self):
        path = sys.argv[4]
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.send_header("Connection", "close")
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                block = f.read(BLOCK)
                if not block:
                    break
                self.wfile.write(block)

    def log_message(self, *args):
        pass


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[3])), Sink)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
