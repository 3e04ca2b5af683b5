#!/usr/bin/env bash
# The information routes under load, one vrk-api worker per core:
#  - GET /info (signed: one RSA-2048 signature and the host queries each)
#    beside `openssl speed -multi <cores> rsa2048`'s signing rate;
#  - GET /alive (a bare `true`) beside nginx (nginx-light) answering the same
#    body over HTTPS with the same certificate and as many workers.
# The load client (wrk) shares the cores; compare runs taken side by side.
# Usage: bench/info.sh [seconds] [connections]
# BUILD_DIR names another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
connections=${2:-32}
cores=$(nproc)
. bench/common.sh
bench_prepare wrk
if ! command -v nginx >/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq nginx-light >/dev/null
fi

# load <url>: wrk's requests/s, p50 and p99 on one line
load() {
  wrk -t "$cores" -c "$connections" -d "${seconds}s" --latency "$1" >"$work/wrk.txt"
  awk '/Requests\/sec/ {r=$2} $1 == "50%" {p50=$2} $1 == "99%" {p99=$2} /Non-2xx|Socket errors/ {e=$0}
       END {printf "%s requests/s, p50 %s, p99 %s %s\n", r, p50, p99, e}' "$work/wrk.txt"
}

start_api --workers "$cores" --response.checksum
curl -skf "https://localhost:$port/info" | grep -q '"signature":"' || { echo "/info is not signed"; cat "$work/api.log"; exit 1; }
echo "== $cores cores, $connections connections, ${seconds}s"
echo "GET /info   (vrk-api):  $(load "https://localhost:$port/info")"
echo "GET /alive  (vrk-api):  $(load "https://localhost:$port/alive")"
kill "$api"; wait "$api" 2>/dev/null || true; api=

nginx_port=$((port + 1))
while (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; do nginx_port=$((nginx_port + 1)); done
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $cores;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/vrk.cer;
    ssl_certificate_key $work/vrk.pem;
    location = /alive { default_type application/json; return 200 'true'; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 50); do curl -skf "https://localhost:$nginx_port/alive" >/dev/null && break; sleep 0.1; done
echo "GET /alive  (nginx):    $(load "https://localhost:$nginx_port/alive")"
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true

signs=$(openssl speed -multi "$cores" -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6; exit}')
echo "openssl rsa2048 sign/s: $signs  ($cores processes)"
