#!/usr/bin/env bash
# Signed answers of GET /device-key per second (one RSA-2048 signature each,
# no card access), with one worker per core vrk-api runs on, printed beside
# `openssl speed -multi <cores> rsa2048`'s signing rate on the same cores and
# their ratio: vrk-api and openssl pinned to three quarters of the cores, the
# load client (wrk) to the other quarter (bench/common.sh). The cores are
# those the script was started on (taskset -c 2-7 bench/... splits 2-7), not
# the machine's.
# Both rates are taken in the same minute; on a machine that other work keeps
# busy they still move with that load, so compare runs taken side by side.
# Usage: bench/device-key.sh [seconds] [connections]
# BUILD_DIR names another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
connections=${2:-32}
. bench/common.sh
bench_prepare wrk

# measure <title> <vrk-api's cores: count> <their list, or ""> <client's list, or ""> <client threads>
measure() {
  local title=$1 workers=$2 api_cpus=$3 client_cpus=$4 client_threads=$5
  local on_api=() on_client=()
  [ -z "$api_cpus" ] || on_api=(taskset -c "$api_cpus")
  [ -z "$client_cpus" ] || on_client=(taskset -c "$client_cpus")

  start_api --workers "$workers" --response.checksum
  [ -z "$api_cpus" ] || taskset -apc "$api_cpus" "$api" >/dev/null
  local url="https://localhost:$port/device-key"
  curl -skf "$url" | grep -q '"signature":"' || { echo "vrk-api does not answer signed"; cat "$work/api.log"; exit 1; }

  "${on_client[@]}" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" --latency "$url" >"$work/wrk.txt"
  wrk_whole "$work/wrk.txt" "$seconds"
  kill "$api"; wait "$api" 2>/dev/null || true; api=

  local rps p50 p99 errors signs
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
  errors=$(awk '/Non-2xx|Socket errors/' "$work/wrk.txt")
  signs=$("${on_api[@]}" openssl speed -multi "$workers" -seconds 3 rsa2048 2>/dev/null |
    awk '/^rsa 2048 bits/ {print $6; exit}')

  echo "$title"
  echo "GET /device-key (signed), $workers workers, $connections connections, ${seconds}s"
  echo "  requests/s:            $rps"
  echo "  latency p50 / p99:     $p50 / $p99"
  [ -z "$errors" ] || echo "  $errors"
  echo "openssl rsa2048 sign/s:  $signs  ($workers processes)"
  awk -v r="$rps" -v s="$signs" 'BEGIN { if (s > 0) printf "  ratio answers/signatures: %.2f\n", r / s }'
}

measure "== vrk-api and openssl on cores $server_cpus, the client on $client_cpus (load $(load_average))" \
  "$cores" "$server_cpus" "$client_cpus" "$client_cores"
