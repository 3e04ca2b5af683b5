#!/usr/bin/env bash
# The latency of one Luxembourg eID all-data read through vrk-api (GET
# .../readers/LUX/all-data with "X-Pace-Can", one connection, one request at a
# time, realistic sizes: a 4 kB picture) against the card-access simulator,
# beside the same three card-access calls made bare (bench/bare_luxid_read.cpp:
# the reader listing, the picture, the identity data, a new gRPC channel per
# call, straight to a simulator, no HTTPS, run on the servers' cores where
# vrk-api ran), the time vrk-api adds per request, and the CPU per read of both
# (bench/common.sh: show_cpu).
# vrk-api runs insecure here so the CAN travels in plain.
# Usage: bench/luxeid-read.sh [seconds (default 20)] [bare sequences (default 2000)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-20}
sequences=${2:-2000}

. bench/common.sh
bench_prepare wrk
cmake --build "$build" --target vrk-bench-bare-luxid-read >/dev/null

b64() { head -c "$1" /dev/urandom | base64 -w0; }
cat >"$work/scenario.json" <<JSON
{
  "readers": [{"id": "LUX", "name": "Bench reader", "pinpad": false,
               "card": {"atr": "3B8F800180318065B0850300EF120FFF82900073"}}],
  "methods": {
    "/luxeid.G_Luxeid_Service/readPicture": {"reply": {"width": 240, "height": 320, "picture": "$(b64 3072)"}},
    "/luxeid.G_Luxeid_Service/readBiometric": {"reply": {"document_type": "ID", "issuing_state": "LUX",
      "document_number": "SPEC12345", "first_name": "Jean Luc", "last_name": "Schmit", "gender": "M",
      "nationality": "LUX", "birth_date": "800101", "validity_end_date": "300101", "validity_start_date": "200101",
      "raw_data": "$(b64 300)"}}
  }
}
JSON

start_api --workers 1 --insecure

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
url="https://localhost:$port/v3/modules/luxeid/apps/token/readers/LUX/all-data"
curl -skf -H "X-CSRF-Token: $marker" -H "X-Pace-Can: 123456" "$url" >/dev/null || {
  echo "vrk-api does not answer all-data"; cat "$work/api.log"; exit 1; }

api_cpu_mark
"${on_client[@]}" wrk -t 1 -c 1 -d "${seconds}s" --latency -H "X-CSRF-Token: $marker" -H "X-Pace-Can: 123456" "$url" >"$work/wrk.txt"
wrk_whole "$work/wrk.txt" "$seconds"
api_ms=$(api_cpu "$(wrk_requests "$work/wrk.txt")")
kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; api=""

# The bare calls: a simulator of its own with the same scenario, on a free port.
start_bare_simulator
read -r bare_p50 bare_mean < <(run_bare luxid-read "$build/bench/vrk-bench-bare-luxid-read" "ipv4:127.0.0.1:$sim_port" "$sequences" LUX 123456)

# wrk's latencies in microseconds.
us() { awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
  f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : 0; printf "%.0f", n * f }'; }
p50=$(us "$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")")
p99=$(us "$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")")
mean=$(us "$(awk '$1 == "Latency" {print $2; exit}' "$work/wrk.txt")")
rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
errors=$(awk '/Non-2xx|Socket errors/' "$work/wrk.txt")

echo "GET all-data (Luxembourg eID, CAN), 1 connection, ${seconds}s: $rps answers/s"
echo "  vrk-api latency p50 / mean / p99:   $p50 / $mean / $p99 us"
[ -z "$errors" ] || echo "  $errors"
echo "  bare 3 calls p50 / mean:            $bare_p50 / $bare_mean us  ($sequences sequences)"
echo "  added by vrk-api per request (p50): $((p50 - bare_p50)) us"
echo "  $(show_cpu "$api_ms" bare luxid-read)"
