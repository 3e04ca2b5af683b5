#!/usr/bin/env bash
# vrk-api's resident memory around a burst of keep-alive connections: idle,
# while N TLS connections (each having made one request) are held open, and
# 30 s after they all closed. Also the burst's time per connection beside
# what the peer-account lookup (one per loopback connection, before its first
# request) costs alone.
# Usage: bench/connections.sh [connections] [hold seconds]
# The server holds at most 256 connections of one account (the client here is
# one): more are closed as soon as they are accepted.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
connections=${1:-256}
hold=${2:-10}

. bench/common.sh
bench_prepare
cmake --build "$build" --target vrk-bench-bare-peer-lookup >/dev/null
# Room for the held connections besides the server's own descriptors.
ulimit -n "$(ulimit -Hn)"
start_api

sleep 2
idle=$(rss)
idle_fds=$(fds)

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
read -r netlink tables < <("${on_server[@]}" "$build/bench/vrk-bench-bare-peer-lookup")
awk -v s="$burst" -v n="$connections" -v l="$netlink" -v t="$tables" 'BEGIN {
  per = s * 1e6 / n
  printf "  opening them (100 at a time, TLS, one request each): %.2f s, %.0f us a connection\n", s, per
  printf "  peer-account lookup alone: %.1f us by netlink (%.2f%% of a connection), %.1f us by the TCP tables\n", l, 100 * l / per, t
}'
