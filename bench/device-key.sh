#!/usr/bin/env bash
# Signed answers of GET /device-key per second (one RSA-2048 signature each,
# no card access), with as many workers as cores, printed beside OpenSSL's
# RSA-2048 signing rate on the same cores and their ratio. The load client
# (wrk) runs on the same cores, so the ratio to aim for is 0.85 here (0.9
# with the client elsewhere).
# `openssl speed` divides by the CPU time its processes got, the answer rate
# is per second of wall time: on a machine that other work keeps busy the
# first ratio drops with the load. The second ratio does not: answers per
# CPU second that vrk-api used, against signatures per CPU second of one
# `openssl speed` process.
# Usage: bench/device-key.sh [seconds] [connections]
# BUILD_DIR names another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${1:-10}
connections=${2:-32}
cores=$(nproc)

command -v wrk >/dev/null || {
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq wrk >/dev/null
}
[ -x "$build/src/vrk-api" ] && [ -x "$build/tests/doubles/sandbox/bin/vrk-sandbox-service" ] || {
  [ -z "${BUILD_DIR:-}" ] || { echo "no vrk-api in $build"; exit 1; }
  scripts/setup >/dev/null
}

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
port=58700
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done

VRK_SIM_SCENARIO=$work/scenario.json "$build/src/vrk-api" -U "$work" --standalone -p "$port" --workers "$cores" \
  --response.checksum -r "$build/tests/doubles/sandbox/bin" >"$work/api.log" 2>&1 &
api=$!
url="https://localhost:$port/device-key"
for _ in $(seq 100); do
  curl -sk -o /dev/null "$url" && break
  sleep 0.1
done
curl -skf "$url" | grep -q '"signature":"' || { echo "vrk-api does not answer signed"; cat "$work/api.log"; exit 1; }

# User plus system CPU time of vrk-api, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$api/stat"; }
ticks_before=$(cpu_ticks)
wrk -t "$cores" -c "$connections" -d "${seconds}s" --latency "$url" >"$work/wrk.txt"
ticks_after=$(cpu_ticks)
cpu_seconds=$(awk -v a="$ticks_before" -v b="$ticks_after" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / hz }')
answers=$(awk '/requests in/ {print $1; exit}' "$work/wrk.txt")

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
awk -v n="$answers" -v c="$cpu_seconds" -v s="$signs" -v k="$cores" 'BEGIN {
  if (c > 0 && s > 0) {
    printf "vrk-api CPU time:        %.1f s, %.0f answers per CPU second\n", c, n / c
    printf "  ratio per CPU second:  %.2f (against %.0f signatures per CPU second)\n", (n / c) / (s / k), s / k
  }
}'
