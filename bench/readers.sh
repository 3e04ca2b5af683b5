#!/usr/bin/env bash
# Throughput and latency of GET /v3/readers (one card-access call and one
# signature per answer) against the card-access simulator, with as many
# workers as cores, printed beside OpenSSL's RSA-2048 signing rate on the same
# cores and beside the bare gRPC rate (bench/bare_readers.cpp: a new channel per
# getReaders call straight to a simulator, no HTTPS, run on the servers' cores
# where vrk-api ran); also vrk-api's resident memory idle, under load, right
# after the run and 30 s after it, and the CPU per call of vrk-api and of the
# bare program (bench/common.sh: show_cpu).
# Usage: bench/readers.sh [seconds (default 600)] [connections (default 32)] [bare seconds (default 10)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-600}
connections=${2:-32}
bare_seconds=${3:-10}

. bench/common.sh
bench_prepare wrk
cmake --build "$build" --target vrk-bench-bare-readers >/dev/null
start_api --workers "$cores"

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
url="https://localhost:$port/v3/readers"
curl -skf -H "X-CSRF-Token: $marker" "$url" >/dev/null || { echo "vrk-api does not answer"; cat "$work/api.log"; exit 1; }
idle=$(rss)

api_cpu_mark
"${on_client[@]}" wrk -t "$(wrk_threads)" -c "$connections" -d "${seconds}s" --latency -H "X-CSRF-Token: $marker" "$url" >"$work/wrk.txt" &
load=$!
sleep $((seconds / 2))
loaded=$(rss)
wait $load
api_ms=$(api_cpu "$(wrk_requests "$work/wrk.txt")")
after=$(rss)
sleep 30
settled=$(rss)
kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; api=""

# The bare rate: a simulator of its own with the same scenario, on a free port.
start_bare_simulator
bare=$(run_bare readers "$build/bench/vrk-bench-bare-readers" "ipv4:127.0.0.1:$sim_port" "$bare_seconds" "$connections")

rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
errors=$(awk '/Non-2xx|Socket errors/' "$work/wrk.txt")

signs=$("${on_server[@]}" openssl speed -multi "$cores" -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6; exit}')

echo "GET /v3/readers, $cores workers, $connections connections, ${seconds}s"
echo "  requests/s:            $rps"
echo "  latency p50 / p99:     $p50 / $p99"
[ -z "$errors" ] || echo "  $errors"
echo "openssl rsa2048 sign/s:  $signs  ($cores processes)"
awk -v r="$rps" -v s="$signs" 'BEGIN { if (s > 0) printf "  ratio answers/signatures: %.2f\n", r / s }'
echo "bare gRPC getReaders/s:  $bare  (a new channel per call, $connections threads, ${bare_seconds}s)"
awk -v r="$rps" -v b="$bare" 'BEGIN { if (b > 0) printf "  ratio /v3/readers / bare: %.2f\n", r / b }'
echo "  $(show_cpu "$api_ms" bare readers)"
echo "vrk-api resident memory: idle ${idle} kB, under load ${loaded} kB, after the run ${after} kB, 30 s later ${settled} kB"
