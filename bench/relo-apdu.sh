#!/usr/bin/env bash
# Single APDU exchanges through vrk-api: POST .../apdu round trips per second
# (keep-alive HTTPS, as many workers and wrk threads as cores) against the
# card-access simulator; one POST .../apdus of 100 APDUs beside 100 POST
# .../apdu on one connection. Then three rounds alternating vrk-api with the
# bare rates (bench/bare_relo_apdu.cpp: the apdu call alone, and the pair
# getReaders + apdu that one request costs, each call on a new connection made
# by the product's card-access path on as many event loops as vrk-api's
# workers, no HTTPS, run on the servers' cores), each round's ratios and CPU
# per exchange of both (bench/common.sh: rounds_with_bare), and the median
# ratios.
# Usage: bench/relo-apdu.sh [seconds (default 30)] [connections (default 32)] [seconds of a round (default 10)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-30}
connections=${2:-32}
round_seconds=${3:-10}

. bench/common.sh
bench_prepare wrk
cmake --build "$build" --target vrk-bench-bare-relo-apdu >/dev/null

# One reader with a card; every exchange answers a realistic response APDU.
items=$(for i in $(seq 100); do printf '%s{"tx":"00A4040005A000000063","rx":"6F108408A000000063504B43","sw":"9000"}' \
  "$([ "$i" -gt 1 ] && echo ,)"; done)
cat >"$work/scenario.json" <<JSON
{
  "readers": [{"id": "R1", "name": "Bench reader", "pinpad": false, "card": {"atr": "3B6800000073C84013009000"}}],
  "methods": {
    "/remoteloading.G_RemoteLoading_Service/apdu": {"reply":
      {"tx": "00A4040005A000000063", "rx": "6F108408A000000063504B43", "sw": "9000"}},
    "/remoteloading.G_RemoteLoading_Service/apdus": {"reply": {"response_apdu": [$items]}}
  }
}
JSON

start_api --workers "$cores"

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
base="https://localhost:$port/v3/modules/remoteloading/apps/hsm/readers/R1"
one='{"sessionId":"bench","apdu":{"cla":"00","ins":"A4","p1":"04","p2":"00","data":"A000000063","le":"00"}}'
hundred=$(printf '{"sessionId":"bench","apdu":[%s]}' \
  "$(for i in $(seq 100); do printf '%s{"cla":"00","ins":"A4","p1":"04","p2":"00","data":"A000000063","le":"00"}' \
    "$([ "$i" -gt 1 ] && echo ,)"; done)")
for pair in "apdu:$one" "apdus:$hundred"; do
  curl -skf -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" -d "${pair#*:}" "$base/${pair%%:*}" \
    >/dev/null || { echo "vrk-api does not answer ${pair%%:*}"; cat "$work/api.log"; exit 1; }
done

post_lua() {  # body file -> wrk script posting it
  cat <<LUA
local f = io.open("$1"); local body = f:read("*a"); f:close()
wrk.method = "POST"; wrk.body = body; wrk.headers["Content-Type"] = "application/json"
LUA
}
printf '%s' "$one" >"$work/one.json"
printf '%s' "$hundred" >"$work/hundred.json"
post_lua "$work/one.json" >"$work/one.lua"
post_lua "$work/hundred.json" >"$work/hundred.lua"

steal_mark
api_cpu_mark
"${on_client[@]}" wrk -t "$(wrk_threads)" -c "$connections" -d "${seconds}s" --latency -s "$work/one.lua" \
  -H "X-CSRF-Token: $marker" "$base/apdu" >"$work/wrk.txt"
wrk_whole "$work/wrk.txt" "$seconds"
api_ms=$(api_cpu "$(wrk_requests "$work/wrk.txt")")
quiet=$(quiet_note)
# One connection, one request at a time: a batch of 100 against 100 singles.
batch_seconds=$(( seconds / 3 > 5 ? seconds / 3 : 5 ))
"${on_client[@]}" wrk -t 1 -c 1 -d "${batch_seconds}s" -s "$work/one.lua" -H "X-CSRF-Token: $marker" "$base/apdu" >"$work/single1.txt"
"${on_client[@]}" wrk -t 1 -c 1 -d "${batch_seconds}s" -s "$work/hundred.lua" -H "X-CSRF-Token: $marker" "$base/apdus" >"$work/batch1.txt"
wrk_whole "$work/single1.txt" "$batch_seconds"
wrk_whole "$work/batch1.txt" "$batch_seconds"

rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
rps=$(rate "$work/wrk.txt")
p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
errors=$(cat "$work/wrk.txt" "$work/single1.txt" "$work/batch1.txt" | awk '/Non-2xx|Socket errors/')
single1=$(rate "$work/single1.txt")
batch1=$(rate "$work/batch1.txt")

echo "POST apdu, $cores workers, $connections connections, ${seconds}s"
echo "  round trips/s:                 $rps  ($quiet)"
echo "  latency p50 / p99:             $p50 / $p99"
[ -z "$errors" ] || echo "  $errors"
echo "  $(show_cpu "$api_ms")"
echo "one connection, ${batch_seconds}s each:"
awk -v s="$single1" -v b="$batch1" 'BEGIN {
  if (s > 0) printf "  100 x POST apdu:               %.1f ms  (%.1f requests/s)\n", 100000 / s, s
  if (b > 0) printf "  1 x POST apdus of 100:         %.1f ms  (%.1f requests/s)\n", 1000 / b, b
  if (s > 0 && b > 0) printf "  ratio (100 singles / 1 batch): %.1f\n", (100 / s) / (1 / b) }'

# The bare rates: a simulator of its own with the same scenario, on a free port.
start_bare_simulator
api_round() { wrk_round "$base/apdu" -s "$work/one.lua" -H "X-CSRF-Token: $marker"; }
bare_round() {
  run_bare "$1" "$build/bench/vrk-bench-bare-relo-apdu" "http://127.0.0.1:$sim_port" "$round_seconds" "$connections" \
    "$cores" R1 "$1"
}
echo "POST apdu beside the bare apdu call and the bare getReaders + apdu pair, ${round_seconds}s each"
echo "(a new connection per call, $connections exchanges at once, $cores event loops):"
rounds_with_bare "POST apdu" apdu pair
kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; api=""
