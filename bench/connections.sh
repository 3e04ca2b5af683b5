#!/usr/bin/env bash
# vrk-api's resident memory around a burst of keep-alive connections: idle,
# while N TLS connections (each having made one request) are held open, and
# 30 s after they all closed. Also the burst's time and vrk-api's CPU per
# connection (utime + stime of /proc/<pid>/stat) beside what the peer-account
# lookup (one per loopback connection, before its first request) costs alone,
# in time and CPU (bare-peer-lookup, each lookup of a new connection), and how
# many of the burst's lookups netlink answered and how many read the kernel's
# TCP tables (vrk-api's DEBUG line "peer looked up in the TCP tables").
#
# With ROWS > 0, another account (uid 2650, by setpriv) holds about ROWS
# sockets in the kernel's TCP tables for the whole run (loopback connections,
# two rows each), and a last round starts vrk-api again with netlink refused
# (LD_PRELOAD of the double tests/doubles/no_netlink), so every lookup reads
# the tables: it prints the time per connection made one at a time, with
# netlink and with it refused, and the bare lookup in the tables beside them
# (the target: a new connection's lookup within 1 ms with 20,000 rows).
#
# Usage: bench/connections.sh [connections (at most 256)] [hold seconds] [ROWS]
# The server holds at most 256 connections of one account, and the client here
# is one account: more would be closed as soon as they are accepted (a page's
# connections count as its user's), so the script measures up to 256 held
# connections and refuses more.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
connections=${1:-256}
hold=${2:-10}
rows=${3:-0}
one_at_a_time=200
per_account=256
rows_uid=2650
no_netlink_lines="peer looked up in the TCP tables"

if [ "$connections" -gt "$per_account" ]; then
  echo "at most $per_account connections: the server holds no more of one account"
  exit 2
fi
if [ "$rows" -gt 0 ] && [ "$(id -u)" -ne 0 ]; then
  echo "ROWS needs root (another account holds the sockets)"
  exit 2
fi

. bench/common.sh
bench_prepare
cmake --build "$build" --target vrk-bench-bare-peer-lookup vrk-no-netlink >/dev/null
no_netlink=$build/tests/doubles/no_netlink/libvrk-no-netlink.so
# Room for the held connections besides the server's own descriptors.
ulimit -n "$(ulimit -Hn)"
holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; bench_cleanup' EXIT

if [ "$rows" -gt 0 ]; then
  # Another account's sockets: half as many loopback connections, both ends held
  # (the system's python3: a per-user interpreter is out of that account's reach),
  # by as many processes as the descriptor limit needs; each ends with the first.
  (exec setpriv --reuid="$rows_uid" --regid="$rows_uid" --clear-groups \
    /usr/bin/python3 "$root/bench/hold_sockets.py" "$rows") >"$work/holder.out" 2>&1 &
  holder=$!
  until grep -q ready "$work/holder.out"; do
    kill -0 "$holder" 2>/dev/null || { echo "the holder of the rows failed"; cat "$work/holder.out"; exit 1; }
    sleep 0.2
  done
  echo "== $(($(wc -l </proc/net/tcp) + $(wc -l </proc/net/tcp6) - 2)) rows in the kernel's TCP tables"
fi

api_log() { cat "$work/api.log" "$work"/logs/* 2>/dev/null || true; }
fallbacks() { api_log | grep -c "$no_netlink_lines" || true; }
ticks_per_second=$(getconf CLK_TCK)

# Connections made one at a time, one request each, closed: microseconds a connection.
one_by_one() {
  "${on_client[@]}" python3 - "$port" "$one_at_a_time" <<'PY'
import socket, ssl, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
start = time.monotonic()
for _ in range(count):
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port))) as s:
        s.sendall(b"GET /alive HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass
print(f"{(time.monotonic() - start) * 1e6 / count:.0f}")
PY
}

start_api --log "none,vrk_api=info,vrk_api::http::server=debug"

sleep 2
idle=$(rss)
idle_fds=$(fds)
fallbacks_before=$(fallbacks)
cpu_before=$(cpu_ticks "$api")

# The client: opens the connections, one request each, holds them until told.
"${on_client[@]}" python3 - "$port" "$connections" "$work/held" "$work/release" <<'PY' &
import asyncio, os, ssl, sys, time
port, count, held_flag, release_flag = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
async def one(i, sem):
    async with sem:
        r, w = await asyncio.open_connection("127.0.0.1", port, ssl=ctx)
        w.write(b"GET /device-key HTTP/1.1\r\nHost: localhost\r\n\r\n")
        await w.drain()
        head = await r.readuntil(b"\r\n\r\n")
        length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length"))
        await r.readexactly(length)
        return w
async def main():
    sem = asyncio.Semaphore(100)
    start = time.monotonic()
    writers = await asyncio.gather(*(one(i, sem) for i in range(count)))
    spent = time.monotonic() - start
    with open(held_flag, "w") as f:
        f.write(f"{spent:.3f}")
    while not os.path.exists(release_flag):
        await asyncio.sleep(0.1)
    for w in writers:
        w.close()
    await asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True)
asyncio.run(main())
PY
client=$!
while [ ! -f "$work/held" ]; do
  kill -0 "$client" 2>/dev/null || { echo "the client failed"; exit 1; }
  sleep 0.2
done
burst=$(cat "$work/held")
cpu_after=$(cpu_ticks "$api")
sleep 1
burst_fallbacks=$(($(fallbacks) - fallbacks_before))
sleep "$hold"
loaded=$(rss)
loaded_fds=$(fds)
touch "$work/release"
wait "$client"
sleep 30
after=$(rss)
after_fds=$(fds)

echo "vrk-api with $connections held TLS connections"
echo "  resident memory: idle ${idle} kB, held ${loaded} kB, 30 s after close ${after} kB"
echo "  descriptors:     idle ${idle_fds}, held ${loaded_fds}, 30 s after close ${after_fds}"
awk -v a="$after" -v i="$idle" 'BEGIN { printf "  after - idle: %.1f MB (target: within 20 MB)\n", (a - i) / 1024 }'
read -r netlink tables netlink_cpu tables_cpu < <("${on_server[@]}" "$build/bench/vrk-bench-bare-peer-lookup")
awk -v s="$burst" -v n="$connections" -v l="$netlink" -v t="$tables" -v lc="$netlink_cpu" -v tc="$tables_cpu" \
    -v c=$((cpu_after - cpu_before)) -v hz="$ticks_per_second" -v f="$burst_fallbacks" 'BEGIN {
  per = s * 1e6 / n
  printf "  opening them (100 at a time, TLS, one request each): %.2f s, %.0f us a connection\n", s, per
  printf "  vrk-api CPU: %.0f us a connection (utime + stime)\n", c * 1e6 / hz / n
  printf "  their lookups: %d by netlink, %d in the TCP tables\n", n - f, f
  printf "  peer-account lookup alone: %.1f us by netlink (%.2f%% of a connection; CPU %.1f us), %.1f us by the TCP tables (CPU %.1f us)\n", l, 100 * l / per, lc, t, tc
}'

if [ "$rows" -gt 0 ]; then
  with_netlink=$(one_by_one)
  kill "$api"; wait "$api" 2>/dev/null || true
  LD_PRELOAD=$no_netlink start_api --log "none,vrk_api=info,vrk_api::http::server=debug"
  fallbacks_before=$(fallbacks)
  refused=$(one_by_one)
  refused_fallbacks=$(($(fallbacks) - fallbacks_before))
  read -r _ tables_rows _ tables_rows_cpu < <("${on_server[@]}" "$build/bench/vrk-bench-bare-peer-lookup" 1 500)
  echo "with another account's $rows sockets in the tables, $one_at_a_time connections one at a time (TLS, GET /alive):"
  echo "  netlink: ${with_netlink} us a connection"
  echo "  netlink refused: ${refused} us a connection, $refused_fallbacks of its lookups in the TCP tables"
  awk -v t="$tables_rows" -v c="$tables_rows_cpu" 'BEGIN {
    printf "  a new connection'"'"'s lookup in the TCP tables alone: %.0f us (CPU %.0f us; target: within 1000 us)\n", t, c
  }'
fi
