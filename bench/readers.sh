#!/usr/bin/env bash
# Throughput and latency of GET /v3/readers (one card-access call and one
# signature per answer) against the card-access simulator, with as many
# workers as cores, printed beside OpenSSL's RSA-2048 signing rate on the same
# cores; also vrk-api's resident memory idle and under load.
# Usage: bench/readers.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
connections=${2:-32}
cores=$(nproc)

command -v wrk >/dev/null || {
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq wrk >/dev/null
}
[ -x build/src/vrk-api ] && [ -x build/tests/doubles/sandbox/bin/vrk-sandbox-service ] || scripts/setup >/dev/null

work=$(mktemp -d)
cleanup() {
  [ -n "${api:-}" ] && { kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; }
  # The card-access simulators vrk-api started run in the work folder.
  for p in $(pgrep -f vrk-sandbox-service || true); do
    [ "$(readlink "/proc/$p/cwd" 2>/dev/null)" = "$work" ] && kill "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/vrk.pem" -out "$work/vrk.cer" 2>/dev/null
cp scripts/demo-scenario.json "$work/scenario.json"
port=58600
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done

VRK_SIM_SCENARIO=$work/scenario.json build/src/vrk-api -U "$work" --standalone -p "$port" --workers "$cores" \
  -r "$root/build/tests/doubles/sandbox/bin" >"$work/api.log" 2>&1 &
api=$!
for _ in $(seq 100); do
  curl -sk -o /dev/null "https://localhost:$port/device-key" && break
  sleep 0.1
done

rss() { awk '/VmRSS/ {print $2}' "/proc/$api/status"; }
marker=${VRK_CLIENT_MARKER:-vrk-web-client}
url="https://localhost:$port/v3/readers"
curl -skf -H "X-CSRF-Token: $marker" "$url" >/dev/null || { echo "vrk-api does not answer"; cat "$work/api.log"; exit 1; }
idle=$(rss)

wrk -t "$cores" -c "$connections" -d "${seconds}s" --latency -H "X-CSRF-Token: $marker" "$url" >"$work/wrk.txt" &
load=$!
sleep $((seconds / 2))
loaded=$(rss)
wait $load

rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
errors=$(awk '/Non-2xx|Socket errors/' "$work/wrk.txt")

signs=$(openssl speed -multi "$cores" -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6; exit}')

echo "GET /v3/readers, $cores workers, $connections connections, ${seconds}s"
echo "  requests/s:            $rps"
echo "  latency p50 / p99:     $p50 / $p99"
[ -z "$errors" ] || echo "  $errors"
echo "openssl rsa2048 sign/s:  $signs  ($cores processes)"
awk -v r="$rps" -v s="$signs" 'BEGIN { if (s > 0) printf "  ratio answers/signatures: %.2f\n", r / s }'
echo "vrk-api resident memory: idle ${idle} kB, under load ${loaded} kB"
