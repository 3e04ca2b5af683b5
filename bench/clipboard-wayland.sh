#!/usr/bin/env bash
# The Wayland clipboard, each figure beside its baseline measured in the same run:
#  - vrk-api's start-up (exec to the first answered GET /alive) with
#    WAYLAND_DISPLAY naming a socket that takes connections and never answers,
#    beside the start-up without any desktop session, <runs> runs of each,
#    alternating; prints both medians and their difference (target: within
#    100 ms);
#  - GET /clipboard through a headless sway (run as the unprivileged account,
#    as vrk-api is; wl-copy puts a word there before each read) on one
#    keep-alive TLS connection, so the connection's set-up is left out; the
#    median and p99 over <reads> reads of the request alone, beside the same
#    with the file clipboard (VRK_CLIPBOARD_FILE) (target: p99 within 20 ms).
# Needs root (to become the unprivileged account), sway and wl-clipboard
# (scripts/setup).
# Usage: bench/clipboard-wayland.sh [runs] [reads]
# BUILD_DIR names another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-10}
reads=${2:-200}
. bench/common.sh
for tool in sway wl-copy wl-paste setpriv; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/setup installs it"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root: sway and vrk-api run as the unprivileged account"; exit 1; }
bench_prepare
chmod 755 "$work"
chown -R 65534:65534 "$work"

# Everything runs as the unprivileged account: vrk-api answers only its own
# account's connections, and sway refuses root.
"${on_client[@]}" setpriv --reuid=65534 --regid=65534 --clear-groups \
  /usr/bin/python3 - "$build/src/vrk-api" "$build/tests/doubles/sandbox/bin" "$work" "$runs" "$reads" \
  "$server_cpus" <<'PY'
import os, signal, socket, ssl, subprocess, sys, time

api, simulators, work, runs, reads, cpus = sys.argv[1:7]
runs, reads = int(runs), int(reads)
sys.path.insert(0, "tests/support")
sys.path.insert(0, "bench")
from ports import free_port
import api_start
from api_start import tls
as_user = []  # this script already runs as the unprivileged account
base_env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": work, "VRK_REG_TOKEN": "bench-token",
            "VRK_SIM_SCENARIO": f"{work}/scenario.json"}


def start_api(env, log_name):
    port = free_port()
    process, beyond = api_start.start_api(as_user + ["taskset", "-c", cpus, api, "-U", work, "--standalone", "-p",
                                                     str(port), "-r", simulators], env, port, f"{work}/{log_name}")
    return process, port, beyond


def stop(process):
    process.terminate()
    process.wait()


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


# ---- start-up: a silent WAYLAND_DISPLAY beside no session
silent_path = f"{work}/silent-wayland"
silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
silent.bind(silent_path)
silent.listen(64)
os.chmod(silent_path, 0o777)
without, with_silent = [], []
for run in range(-1, runs):  # the first start makes the device keys: not counted
    for kind, into in (("none", without), ("silent", with_silent)):
        env = dict(base_env)
        if kind == "silent":
            env.update(WAYLAND_DISPLAY=silent_path, XDG_RUNTIME_DIR=work)
        process, _, beyond = start_api(env, "startup.log")
        stop(process)
        if run >= 0:
            into.append(beyond)
silent.close()
print(f"== start-up beyond the pause: no session median {median(without):.1f} ms, a silent WAYLAND_DISPLAY "
      f"median {median(with_silent):.1f} ms: {median(with_silent) - median(without):+.1f} ms "
      f"(target: within 100 ms; load {open('/proc/loadavg').read().split()[0]})", flush=True)

# ---- reads through sway beside the file clipboard, on one keep-alive connection
runtime = f"{work}/run"
os.mkdir(runtime, 0o700)
with open(f"{work}/sway.config", "w") as config:
    config.write("output HEADLESS-1 resolution 640x480\n")
session = dict(base_env, XDG_RUNTIME_DIR=runtime)
sway = subprocess.Popen(as_user + ["taskset", "-c", cpus, "sway", "-c", f"{work}/sway.config"],
                        env=dict(session, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                                 WLR_RENDERER="pixman"),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
display = None
for _ in range(3000):
    names = [n for n in os.listdir(runtime) if n.startswith("wayland-") and not n.endswith(".lock")]
    if names:
        display = names[0]
        break
    time.sleep(0.01)
if display is None:
    os.killpg(sway.pid, signal.SIGKILL)
    sys.exit("sway did not open its socket")
session["WAYLAND_DISPLAY"] = display


def request(conn):
    conn.sendall(b"GET /clipboard HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer bench-token\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += conn.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        body += conn.recv(65536)
    return head.split(b" ")[1] == b"200"


def timed_reads(port, put):
    times = []
    with socket.create_connection(("127.0.0.1", port)) as raw:
        with tls.wrap_socket(raw, server_hostname="localhost") as conn:
            for i in range(reads):
                put(f"word-{i}")
                started = time.monotonic()
                if not request(conn):
                    sys.exit("GET /clipboard did not answer the word")
                times.append((time.monotonic() - started) * 1000)
    return times


def wayland_put(word):
    subprocess.run(as_user + ["wl-copy"], input=word.encode(), env=session, check=True)


clip = f"{work}/clipboard"
open(clip, "w").close()


def file_put(word):
    with open(clip, "w") as f:
        f.write(word)


try:
    for round_number in range(1, 4):
        process, port, _ = start_api(session, "wayland.log")
        wayland = timed_reads(port, wayland_put)
        stop(process)
        process, port, _ = start_api(dict(base_env, VRK_CLIPBOARD_FILE=clip), "file.log")
        file_times = timed_reads(port, file_put)
        stop(process)
        print(f"round {round_number}: Wayland median {median(wayland):.2f} ms, p99 {p99(wayland):.2f} ms; "
              f"file median {median(file_times):.2f} ms, p99 {p99(file_times):.2f} ms "
              f"(target: Wayland p99 within 20 ms; load {open('/proc/loadavg').read().split()[0]})", flush=True)
finally:
    os.killpg(sway.pid, signal.SIGTERM)
    sway.wait()
PY
