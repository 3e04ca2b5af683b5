"""vrk-api's start-up as the start-up benchmarks time it: the program started
with a command line and environment of their choosing, polled over TLS until
GET /alive answers 200, the time to that answer less vrk-api's own pause."""
import socket
import ssl
import subprocess
import sys
import time

# vrk-api waits this long at start-up before it listens.
PAUSE_MS = 750

# The benchmarks' TLS pair is their own: nothing to verify.
tls = ssl.create_default_context()
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE


def alive(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as raw:
            with tls.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"GET /alive HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                return s.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def start_api(command, env, port, log_path):
    """Starts `command` (vrk-api listening on `port`), its output in `log_path`;
    waits until it answers. Returns the process and the milliseconds from the
    start to the first answer beyond the pause. Ends the benchmark when
    vrk-api ends first or does not answer within 30 s."""
    with open(log_path, "w") as log:
        started = time.monotonic()
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env)
    while not alive(port):
        if process.poll() is not None or time.monotonic() - started > 30:
            process.kill()
            process.wait()
            sys.exit("vrk-api did not answer:\n" + open(log_path).read())
        time.sleep(0.002)
    return process, (time.monotonic() - started) * 1000 - PAUSE_MS
