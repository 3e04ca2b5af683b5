#!/usr/bin/env python3
"""A recording stand-in for the machine's registry (vrk-reg) in tests of vrk-api.

Two ways to run it:

  registry_standin.py serve --journal FILE --port-file FILE [--port N]
                            [--cert PEM --key PEM] [--other-cert PEM --other-key PEM]
                            [--script FILE]
      Listens on 127.0.0.1 (HTTPS with the given pair, else plain HTTP) and
      appends one JSON line per request to the journal:
      {"time": <seconds>, "method", "path", "headers": [[name, value], ...], "body"}.
      The chosen port is written to the port file once it listens.
      The script (read at each connection, so a test may change it) is
      {"replies": [<reply>, ...], "paths": {<path>: <reply>, ...},
       "certificate": "other"}: a request whose path is listed gets that
      reply, any other the n-th reply for the n-th connection, later ones
      {"status": 200}. A reply is {"status": N, "body": TEXT, "delay": S,
      "headers": [[NAME, VALUE], ...]} (answered after S seconds with TEXT and
      those headers, default none and empty),
      {"action": "close"} (the request is read and recorded, the connection
      closed without an answer), {"action": "silence"} (recorded, never
      answered) or {"action": "other-cert"} (the TLS handshake uses the other
      pair; a request that still arrives is answered 200). With
      "certificate": "other" every handshake uses the other pair.

  <the stand-in installed as "vrk-reg"> <any arguments>
      Appends {"argv": [...], "cwd": ..., "pid": ...} as one JSON line to the
      file named by VRK_REG_STANDIN_RECORD and exits 0 at once.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time

lock = threading.Lock()


def append_line(path, record):
    with lock:
        with open(path, "a", encoding="utf-8") as out:
            out.write(json.dumps(record) + "\n")
            out.flush()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = []
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        value = value.strip()
        headers.append([name, value])
        if name.lower() == "content-length":
            length = int(value)
    while len(rest) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        rest += chunk
    return {"time": time.time(), "method": method, "path": path, "headers": headers,
            "body": rest[:length].decode("utf-8", "replace")}


def read_script(options):
    if options.get("script"):
        try:
            with open(options["script"], encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            pass
    return {}


def next_reply(script, counter):
    replies = script.get("replies", [])
    return replies[counter] if counter < len(replies) else {"status": 200}


def serve_connection(conn, options, script, reply, contexts):
    try:
        if contexts:
            other = reply.get("action") == "other-cert" or script.get("certificate") == "other"
            context = contexts["other"] if other and "other" in contexts else contexts["main"]
            conn = context.wrap_socket(conn, server_side=True)
        request = read_request(conn)
        if request is None:
            return
        append_line(options["journal"], request)
        reply = script.get("paths", {}).get(request["path"], reply)
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        action = reply.get("action")
        if action == "close":
            return
        if action == "silence":
            while conn.recv(4096):
                pass
            return
        status = int(reply.get("status", 200))
        body = reply.get("body", "").encode("utf-8")
        head = "HTTP/1.1 %d Stand-in\r\ncontent-length: %d\r\nconnection: close\r\n" % (status, len(body))
        if body:
            head += "content-type: application/json\r\n"
        for name, value in reply.get("headers", []):
            head += "%s: %s\r\n" % (name, value)
        conn.sendall(head.encode() + b"\r\n" + body)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def serve(args):
    options = {"port": 0}
    i = 0
    while i < len(args):
        options[args[i].lstrip("-").replace("-", "_")] = args[i + 1]
        i += 2
    contexts = {}
    if options.get("cert"):
        main = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        main.load_cert_chain(options["cert"], options["key"])
        contexts["main"] = main
        if options.get("other_cert"):
            other = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            other.load_cert_chain(options["other_cert"], options["other_key"])
            contexts["other"] = other
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(options["port"])))
    listener.listen(64)
    port_file = options["port_file"]
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    counter = 0
    while True:
        conn, _ = listener.accept()
        script = read_script(options)
        reply = next_reply(script, counter)
        counter += 1
        threading.Thread(target=serve_connection, args=(conn, options, script, reply, contexts), daemon=True).start()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        serve(sys.argv[2:])
        return 0
    record = os.environ.get("VRK_REG_STANDIN_RECORD")
    if record:
        append_line(record, {"argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid()})
    return 0


if __name__ == "__main__":
    sys.exit(main())
