#!/usr/bin/env bash
# Single APDU exchanges through vrk-api: POST .../apdu round trips per second
# (keep-alive HTTPS, as many workers and wrk threads as cores) against the
# card-access simulator, beside the bare rates (bench/bare_relo_apdu.cpp: the
# apdu call alone, and the pair getReaders + apdu that one request costs, each
# call on a new gRPC channel, no HTTPS, run on the servers' cores where vrk-api
# ran); then one POST .../apdus of 100 APDUs beside 100 POST .../apdu on one
# connection. Rates and ratios, and the CPU per exchange of vrk-api (the
# first run) and of the bare programs (bench/common.sh: show_cpu).
# Usage: bench/relo-apdu.sh [seconds (default 30)] [connections (default 32)] [bare seconds (default 10)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-30}
connections=${2:-32}
bare_seconds=${3:-10}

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

api_cpu_mark
"${on_client[@]}" wrk -t "$(wrk_threads)" -c "$connections" -d "${seconds}s" --latency -s "$work/one.lua" \
  -H "X-CSRF-Token: $marker" "$base/apdu" >"$work/wrk.txt"
api_ms=$(api_cpu "$(wrk_requests "$work/wrk.txt")")
# One connection, one request at a time: a batch of 100 against 100 singles.
batch_seconds=$(( seconds / 3 > 5 ? seconds / 3 : 5 ))
"${on_client[@]}" wrk -t 1 -c 1 -d "${batch_seconds}s" -s "$work/one.lua" -H "X-CSRF-Token: $marker" "$base/apdu" >"$work/single1.txt"
"${on_client[@]}" wrk -t 1 -c 1 -d "${batch_seconds}s" -s "$work/hundred.lua" -H "X-CSRF-Token: $marker" "$base/apdus" >"$work/batch1.txt"
kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; api=""

# The bare rates: a simulator of its own with the same scenario, on a free port.
start_bare_simulator
bare_apdu=$(run_bare apdu "$build/bench/vrk-bench-bare-relo-apdu" "ipv4:127.0.0.1:$sim_port" "$bare_seconds" "$connections" R1 apdu)
bare_pair=$(run_bare pair "$build/bench/vrk-bench-bare-relo-apdu" "ipv4:127.0.0.1:$sim_port" "$bare_seconds" "$connections" R1 pair)

rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
rps=$(rate "$work/wrk.txt")
p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
errors=$(cat "$work/wrk.txt" "$work/single1.txt" "$work/batch1.txt" | awk '/Non-2xx|Socket errors/')
single1=$(rate "$work/single1.txt")
batch1=$(rate "$work/batch1.txt")

echo "POST apdu, $cores workers, $connections connections, ${seconds}s"
echo "  round trips/s:                 $rps"
echo "  latency p50 / p99:             $p50 / $p99"
[ -z "$errors" ] || echo "  $errors"
echo "bare gRPC apdu/s:                $bare_apdu  (a new channel per call, $connections threads, ${bare_seconds}s)"
echo "bare gRPC getReaders+apdu/s:     $bare_pair"
awk -v r="$rps" -v a="$bare_apdu" -v p="$bare_pair" 'BEGIN {
  if (a > 0) printf "  ratio vrk-api / bare apdu:      %.2f\n", r / a
  if (p > 0) printf "  ratio vrk-api / bare pair:      %.2f\n", r / p }'
echo "  $(show_cpu "$api_ms" "bare apdu" apdu "bare pair" pair)"
echo "one connection, ${batch_seconds}s each:"
awk -v s="$single1" -v b="$batch1" 'BEGIN {
  if (s > 0) printf "  100 x POST apdu:               %.1f ms  (%.1f requests/s)\n", 100000 / s, s
  if (b > 0) printf "  1 x POST apdus of 100:         %.1f ms  (%.1f requests/s)\n", 1000 / b, b
  if (s > 0 && b > 0) printf "  ratio (100 singles / 1 batch): %.1f\n", (100 / s) / (1 / b) }'
