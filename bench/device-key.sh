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
