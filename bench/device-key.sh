#!/usr/bin/env bash
# Signed answers of GET /device-key per second (one RSA-2048 signature each,
# no card access), with as many workers as cores, printed beside OpenSSL's
# RSA-2048 signing rate on the same cores and their ratio. The load client
# (wrk) runs on the same cores, so the ratio to aim for is 0.85 here (0.9
# with the client elsewhere).
# Both rates are taken in the same minute; on a machine that other work keeps
# busy they still move with that load, so compare runs taken side by side.
# Usage: bench/device-key.sh [seconds] [connections]
# BUILD_DIR names another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
connections=${2:-32}
cores=$(nproc)
. bench/common.sh
bench_prepare wrk
start_api --workers "$cores" --response.checksum
url="https://localhost:$port/device-key"
curl -skf "$url" | grep -q '"signature":"' || { echo "vrk-api does not answer signed"; cat "$work/api.log"; exit 1; }

wrk -t "$cores" -c "$connections" -d "${seconds}s" --latency "$url" >"$work/wrk.txt"

rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
errors=$(awk '/Non-2xx|Socket errors/' "$work/wrk.txt")

signs=$(openssl speed -multi "$cores" -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6; exit}')

echo "GET /device-key (signed), $cores workers, $connections connections, ${seconds}s"
echo "  requests/s:            $rps"
echo "  latency p50 / p99:     $p50 / $p99"
[ -z "$errors" ] || echo "  $errors"
echo "openssl rsa2048 sign/s:  $signs  ($cores processes)"
awk -v r="$rps" -v s="$signs" 'BEGIN { if (s > 0) printf "  ratio answers/signatures: %.2f\n", r / s }'
