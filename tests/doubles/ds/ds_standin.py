#!/usr/bin/env python3
"""A scripted, recording stand-in for the Distribution Service in tests of vrk-api.

  ds_standin.py --folder DIR [--port N]

Makes a test CA and a server certificate (SAN 127.0.0.1 and localhost) and a
DS signing key, writes into DIR:
  ca.pem        the test CA (point SSL_CERT_FILE at it)
  vrkds.pub     the PEM public key of the DS signing key
  port          the port, once it listens on 127.0.0.1 (HTTPS only)
and appends one JSON line per request to DIR/journal.jsonl:
  {"method", "path", "headers": [[name, value], ...] (as sent), "body",
   "time" (seconds on the monotonic clock, when the request arrived),
   "jws": {"header": <text>, "claims": <object>} (signed requests), "verified": bool}

Routes (API base "/v3_5"):
  GET  /v3_5/tokens/registration      {"success":true,"data":<one-use token>}
  POST /v3_5/registration/device      Bearer <token>: stores id -> certificate
  GET  /v3_5/system/status            {"success":true,"data":{"version":..,"uptime":..}}
  POST /v3_5/agents/ping, /v3_5/device/synchronise/all, /v3_5/device/context-config/check
      the device JWS is verified with the certificate registered for its "kid"
      (header text exactly {"alg":"RS256","typ":"JWT","kid":<id>}, "iss" and "sub"
      the id, "aud" "", exp = iat + 900); verified: {"jws": <DS-signed claims
      with "vrk": {}>}; else {"success":false,"error":"unknown device"}.
  GET  /file/<name>                   the bytes of DIR/files/<name> (404 when absent;
                                      a script's "delay" applies)
Log service ("/logs/v3_5"):
  GET  /logs/v3_5/system/status       {"name":..,"version":..,"systemTime":..,"upTime":"42",
                                       "hostName":..,"buildTime":..}
  PUT  /logs/v3_5/devices/<id>/upload 200 {"success":true}

DIR/devices.json ({id: base64 certificate DER}) may preset registered devices.
DIR/script.json, read at each request, overrides a route by its path:
  {"<path>": {"status": N, "body": <text>, "hang": <seconds>, "close": true,
              "wrong_key": true, "expired": true, "delay": <seconds>,
              "vrk": <payload of the signed answer, default {}>}}
"body" is sent as it stands; "wrong_key"/"expired" shape the signed answer.
"""
import argparse
import base64
import datetime
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID
import ipaddress

lock = threading.Lock()
tokens = set()
folder = ""
ds_key = None
other_key = None


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def write(path, data, mode="wb"):
    with open(path, mode) as out:
        out.write(data)


def make_tls(dir_):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "DS stand-in test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    write(os.path.join(dir_, "ca.pem"), ca.public_bytes(serialization.Encoding.PEM))
    write(os.path.join(dir_, "server.pem"), cert.public_bytes(serialization.Encoding.PEM))
    write(os.path.join(dir_, "server.key"), key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()))


def load_json(name, default):
    try:
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def devices():
    return load_json("devices.json", {})


def sign(claims, key):
    header = b64url(b'{"alg":"RS256","typ":"JWT"}')
    payload = b64url(json.dumps(claims, separators=(",", ":")).encode())
    signature = key.sign(f"{header}.{payload}".encode(), padding.PKCS1v15(), hashes.SHA256())
    return f"{header}.{payload}.{b64url(signature)}"


def verify_device_jws(token):
    """Returns (decoded, verified)."""
    try:
        header_b64, claims_b64, signature_b64 = token.split(".")
        header_text = b64url_decode(header_b64).decode()
        claims = json.loads(b64url_decode(claims_b64))
        decoded = {"header": header_text, "claims": claims}
    except Exception:
        return None, False
    try:
        header = json.loads(header_text)
        kid = header.get("kid")
        expected = json.dumps({"alg": "RS256", "typ": "JWT", "kid": kid}, separators=(",", ":"))
        certificate = devices().get(kid) if isinstance(kid, str) else None
        if header_text != expected or certificate is None:
            return decoded, False
        cert = x509.load_der_x509_certificate(base64.b64decode(certificate))
        cert.public_key().verify(b64url_decode(signature_b64), f"{header_b64}.{claims_b64}".encode(),
                                 padding.PKCS1v15(), hashes.SHA256())
        ok = (claims.get("iss") == kid and claims.get("sub") == kid and claims.get("aud") == ""
              and isinstance(claims.get("iat"), int) and claims.get("exp") == claims["iat"] + 900
              and "vrk" in claims)
        return decoded, ok
    except Exception:
        return decoded, False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        entry = {"method": method, "path": self.path, "headers": [[k, v] for k, v in self.headers.raw_items()],
                 "body": body, "time": time.monotonic()}
        script = load_json("script.json", {}).get(self.path, {})
        status, answer = 200, None
        api = self.path[len("/v3_5"):] if self.path.startswith("/v3_5/") else None
        signed_route = api in ("/agents/ping", "/device/synchronise/all", "/device/context-config/check")
        if signed_route:
            try:
                token = json.loads(body).get("jws")
            except Exception:
                token = None
            decoded, verified = verify_device_jws(token) if isinstance(token, str) else (None, False)
            entry["jws"], entry["verified"] = decoded, verified
            if verified:
                now = int(time.time())
                exp = now - 3600 if script.get("expired") else now + 900
                key = other_key if script.get("wrong_key") else ds_key
                vrk = script.get("vrk", {})
                answer = json.dumps({"jws": sign({"iss": "ds", "exp": exp, "iat": now, "vrk": vrk}, key)})
            else:
                answer = '{"success":false,"error":"unknown device"}'
        elif method == "GET" and api == "/tokens/registration":
            token = secrets.token_hex(16)
            with lock:
                tokens.add(token)
            answer = json.dumps({"success": True, "data": token})
        elif method == "POST" and api == "/registration/device":
            auth = self.headers.get("Authorization") or ""
            token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
            with lock:
                known = token in tokens
                tokens.discard(token)
            try:
                record = json.loads(body)
            except Exception:
                record = None
            if known and isinstance(record, dict) and isinstance(record.get("id"), str):
                with lock:
                    table = devices()
                    table[record["id"]] = record.get("certificate")
                    write(os.path.join(folder, "devices.json"), json.dumps(table), "w")
                answer = '{"success":true,"data":"registered"}'
            else:
                status, answer = 401, '{"success":false,"error":"refused"}'
        elif method == "GET" and api == "/system/status":
            answer = '{"success":true,"data":{"version":"1.0","uptime":"42"}}'
        elif method == "GET" and self.path == "/logs/v3_5/system/status":
            answer = json.dumps({"name": "ds-log-service", "version": "1.0", "systemTime": "2026-01-01T00:00:00Z",
                                 "upTime": "42", "hostName": "standin", "buildTime": "2025-12-01T00:00:00Z"})
        elif method == "PUT" and self.path.startswith("/logs/v3_5/devices/") and self.path.endswith("/upload"):
            answer = '{"success":true}'
        elif method == "GET" and self.path.startswith("/file/"):
            name = os.path.basename(self.path[len("/file/"):])
            try:
                with open(os.path.join(folder, "files", name), "rb") as f:
                    data = f.read()
            except OSError:
                data = None
            with lock:
                with open(os.path.join(folder, "journal.jsonl"), "a", encoding="utf-8") as out:
                    out.write(json.dumps(entry) + "\n")
            if "delay" in script:
                time.sleep(float(script["delay"]))
            self.send_response(200 if data is not None else 404)
            self.send_header("Content-Length", str(len(data or b"")))
            self.end_headers()
            self.wfile.write(data or b"")
            return
        else:
            status, answer = 404, '{"success":false,"error":"no route"}'

        with lock:
            with open(os.path.join(folder, "journal.jsonl"), "a", encoding="utf-8") as out:
                out.write(json.dumps(entry) + "\n")
        if script.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "hang" in script:
            time.sleep(float(script["hang"]))
        if "delay" in script:
            time.sleep(float(script["delay"]))
        if "status" in script:
            status = int(script["status"])
        if "body" in script:
            answer = script["body"]
        data = (answer or "").encode("utf-8", "surrogateescape")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")


def main():
    global folder, ds_key, other_key
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    folder = args.folder
    os.makedirs(folder, exist_ok=True)
    make_tls(folder)
    ds_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    other_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    write(os.path.join(folder, "vrkds.pub"), ds_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file = os.path.join(folder, "port")
    write(port_file + ".tmp", str(server.server_address[1]), "w")
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
