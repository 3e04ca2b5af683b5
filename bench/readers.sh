#!/usr/bin/env bash
# Throughput and latency of GET /v3/readers (one card-access call and one
# signature per answer) against the card-access simulator, with as many
# workers as cores, printed beside OpenSSL's RSA-2048 signing rate on the same
# cores; vrk-api's resident memory idle, under load, right after the run and
# 30 s after it. Then three rounds alternating vrk-api with the bare rate
# (bench/bare_readers.cpp: the product's card-access path on as many event
# loops as vrk-api's workers, a new connection per getReaders call straight to
# a simulator of its own, no HTTPS, run on the servers' cores), each round's
# ratio and CPU per call of both (bench/common.sh: rounds_with_bare), and the
# median ratio.
# Usage: bench/readers.sh [seconds (default 600)] [connections (default 32)] [seconds of a round (default 10)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-600}
connections=${2:-32}
round_seconds=${3:-10}

. bench/common.sh
bench_prepare wrk
cmake --build "$build" --target vrk-bench-bare-readers >/dev/null
start_api --workers "$cores"

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
url="https://localhost:$port/v3/readers"
curl -skf -H "X-CSRF-Token: $marker" "$url" >/dev/null || { echo "vrk-api does not answer"; cat "$work/api.log"; exit 1; }
idle=$(rss)

steal_mark
api_cpu_mark
"${on_client[@]}" wrk -t "$(wrk_threads)" -c "$connections" -d "${seconds}s" --latency -H "X-CSRF-Token: $marker" "$url" >"$work/wrk.txt" &
load=$!
sleep $((seconds / 2))
loaded=$(rss)
wait $load
wrk_whole "$work/wrk.txt" "$seconds"
api_ms=$(api_cpu "$(wrk_requests "$work/wrk.txt")")
quiet=$(quiet_note)
after=$(rss)
sleep 30
settled=$(rss)

rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
errors=$(awk '/Non-2xx|Socket errors/' "$work/wrk.txt")

echo "GET /v3/readers, $cores workers, $connections connections, ${seconds}s"
echo "  requests/s:            $rps  ($quiet)"
echo "  latency p50 / p99:     $p50 / $p99"
[ -z "$errors" ] || echo "  $errors"
echo "  $(show_cpu "$api_ms")"
echo "vrk-api resident memory: idle ${idle} kB, under load ${loaded} kB, after the run ${after} kB, 30 s later ${settled} kB"

# The bare rate: a simulator of its own with the same scenario, on a free port.
start_bare_simulator
api_round() { wrk_round "$url" -H "X-CSRF-Token: $marker"; }
bare_round() {
  run_bare "$1" "$build/bench/vrk-bench-bare-readers" "http://127.0.0.1:$sim_port" "$round_seconds" "$connections" "$cores"
}
echo "GET /v3/readers beside bare getReaders calls, ${round_seconds}s each (a new connection per call, $connections at once, $cores event loops):"
rounds_with_bare /v3/readers bare
kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; api=""

signs=$(rsa_sign_rate)
echo "openssl rsa2048 sign/s:  $signs  ($cores processes)"
awk -v r="$rps" -v s="$signs" 'BEGIN { if (s > 0) printf "  ratio answers/signatures: %.2f\n", r / s }'
