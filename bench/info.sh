#!/usr/bin/env bash
# The information routes under load, one vrk-api worker per core:
#  - GET /info (signed: one RSA-2048 signature and the host queries each)
#    beside `openssl speed -multi <cores> rsa2048`'s signing rate;
#  - GET /alive (a bare `true`) beside nginx (nginx-light) answering the same
#    body over HTTPS with the same certificate and as many workers.
# The load client (wrk) runs on cores of its own; compare runs taken side by side.
# Usage: bench/info.sh [seconds] [connections]
# BUILD_DIR names another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
connections=${2:-32}
. bench/common.sh
bench_prepare wrk

start_api --workers "$cores" --response.checksum
curl -skf "https://localhost:$port/info" | grep -q '"signature":"' || { echo "/info is not signed"; cat "$work/api.log"; exit 1; }
echo "== $cores cores, $connections connections, ${seconds}s"
echo "GET /info   (vrk-api):  $(show_load "$(wrk_load "https://localhost:$port/info")")"
echo "GET /alive  (vrk-api):  $(show_load "$(wrk_load "https://localhost:$port/alive")")"
kill "$api"; wait "$api" 2>/dev/null || true; api=

start_nginx "location = /alive { default_type application/json; return 200 'true'; }"
echo "GET /alive  (nginx):    $(show_load "$(wrk_load "https://localhost:$nginx_port/alive")")"
stop_nginx

echo "openssl rsa2048 sign/s: $(rsa_sign_rate)  ($cores processes)"
