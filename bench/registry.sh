#!/usr/bin/env bash
# The registry's lookups under load, one vrk-reg worker per core, with 1,000
# registered users:
#  - GET /v3/agents/<user> (one signed record) and GET /v3/agents (all 1,000,
#    signed), each as rate, p50 and p99;
#  - beside a bare HTTPS round trip: nginx (nginx-light) answering a tiny body
#    with the same certificate and as many workers;
#  - beside `openssl speed -multi <cores> rsa2048`'s signing rate (every
#    answer carries one RSA-2048 signature).
# Prints the ratios. The load client (wrk) shares the cores.
# Usage: bench/registry.sh [seconds] [connections]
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
[ -x "$build/src/vrk-reg" ] || cmake --build "$build" --target vrk-reg >/dev/null

# The device keys the answers are signed with: base64 of the DER forms.
openssl genrsa 2048 2>/dev/null >"$work/device.pem"
openssl rsa -in "$work/device.pem" -traditional -outform DER 2>/dev/null | base64 -w0 >"$work/device.priv"
openssl rsa -in "$work/device.pem" -pubout -outform DER 2>/dev/null | base64 -w0 >"$work/device.pub"

token=bench-registry-token
marker=${VRK_CLIENT_MARKER:-vrk-web-client}
port=58700
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
VRK_REG_TOKEN=$token "$build/src/vrk-reg" -U "$work" -s 127.0.0.1 -p "$port" --workers "$cores" \
  >"$work/reg.log" 2>&1 &
api=$!
for _ in $(seq 100); do curl -skf -o /dev/null "https://127.0.0.1:$port/alive" && break; sleep 0.1; done
curl -skf -o /dev/null "https://127.0.0.1:$port/alive" || { echo "vrk-reg does not answer"; cat "$work/reg.log"; exit 1; }

# 1,000 registrations through one curl (no process start per request).
url="https://127.0.0.1:$port/v3/agents/ping"
for i in $(seq 1000); do
  [ "$i" -eq 1 ] || echo next
  body="{\"username\":\"user$i\",\"hostname\":\"bench\",\"api_ip\":\"localhost\",\"api_port\":\"$((20000 + i))\",\"api_pid\":\"$i\",\"sandbox_ip\":\"localhost\",\"sandbox_port\":\"$((30000 + i))\",\"sandbox_pid\":\"$i\",\"consent_token\":null,\"machine_id\":\"bench\",\"cors\":null}"
  printf 'url = "%s"\ninsecure\nheader = "X-CSRF-Token: %s"\nheader = "Content-Type: application/json"\n' "$url" "$marker"
  printf 'header = "Authorization: Bearer %s"\ndata = "%s"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n' \
    "$token" "${body//\"/\\\"}"
done >"$work/curl.cfg"
curl -sSk -K "$work/curl.cfg" >"$work/codes.txt" || true
ok=$(grep -c '^200$' "$work/codes.txt" || true)
[ "$ok" -eq 1000 ] || { echo "only $ok of 1000 registrations answered 200"; cat "$work/reg.log"; exit 1; }
listing=$(curl -skf -H "X-CSRF-Token: $marker" "https://127.0.0.1:$port/v3/agents" || true)
count=$(printf '%s' "$listing" | grep -o '"username"' | wc -l || true)
[ "$count" -eq 1000 ] || { echo "GET /v3/agents lists $count users, not 1000"; exit 1; }
curl -skf -H "X-CSRF-Token: $marker" "https://127.0.0.1:$port/v3/agents/user500" | grep -q '"signature":"' ||
  { echo "GET /v3/agents/user500 is not signed"; exit 1; }

# load <url>: "<requests/s> <p50> <p99>" and wrk's error line, if any
load() {
  wrk -t "$cores" -c "$connections" -d "${seconds}s" --latency -H "X-CSRF-Token: $marker" "$1" >"$work/wrk.txt"
  awk '/Requests\/sec/ {r=$2} $1 == "50%" {p50=$2} $1 == "99%" {p99=$2} /Non-2xx|Socket errors/ {e=$0}
       END {printf "%s %s %s %s\n", r, p50, p99, e}' "$work/wrk.txt"
}
show() { set -- $1; printf '%s requests/s, p50 %s, p99 %s %s\n' "$1" "$2" "$3" "${*:4}"; }

echo "== $cores cores, $connections connections, ${seconds}s, 1000 registered users"
one=$(load "https://127.0.0.1:$port/v3/agents/user500")
echo "GET /v3/agents/<user> (vrk-reg): $(show "$one")"
all=$(load "https://127.0.0.1:$port/v3/agents")
echo "GET /v3/agents        (vrk-reg): $(show "$all")"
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
    location / { default_type application/json; return 200 'true'; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 50); do curl -skf "https://127.0.0.1:$nginx_port/alive" >/dev/null && break; sleep 0.1; done
bare=$(load "https://127.0.0.1:$nginx_port/alive")
echo "bare HTTPS round trip   (nginx):   $(show "$bare")"
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true

signs=$(openssl speed -multi "$cores" -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6; exit}')
echo "openssl rsa2048 sign/s: $signs  ($cores processes)"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
set -- $one; one_rate=$1
set -- $all; all_rate=$1
set -- $bare; bare_rate=$1
echo "ratios: <user>/nginx $(ratio "$one_rate" "$bare_rate"), <user>/rsa2048 $(ratio "$one_rate" "$signs"), agents/nginx $(ratio "$all_rate" "$bare_rate"), agents/rsa2048 $(ratio "$all_rate" "$signs")"
