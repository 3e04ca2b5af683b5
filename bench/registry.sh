#!/usr/bin/env bash
# The registry's lookups under load, one vrk-reg worker per core, with 1,000
# registered users:
#  - GET /v3/agents/<user> (one signed record) and GET /v3/agents (all 1,000,
#    signed), each as rate, p50 and p99;
#  - beside bare HTTPS round trips: nginx (nginx-light) with the same
#    certificate and as many workers answering a tiny body (for the one
#    record) and the same bytes as the list (vrk-reg's answer, saved to a
#    file);
#  - beside `openssl speed -multi <cores> rsa2048`'s signing rate (every
#    answer carries one RSA-2048 signature);
#  - one consent pass (POST /v3/consent whose code word no clipboard holds)
#    over the 1,000 users, all served by one registry stand-in
#    (tests/doubles/registry), with how many of them the pass called within
#    its one 5 s bound, beside 1,000 sequential bare HTTPS GETs to that
#    stand-in on new connections (one curl).
# bench/registry-silent.sh measures the registry while instances are silent.
# Prints the ratios. The load client (wrk), the stand-in and curl run on cores
# of their own (bench/common.sh).
# Usage: bench/registry.sh [seconds] [connections]
# BUILD_DIR names another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
connections=${2:-32}
. bench/common.sh
bench_prepare wrk
start_registry --workers "$cores"

# The instance every user is registered at: the stand-in with the same pair,
# its clipboard holding a text no request asks for.
echo '{"paths": {"/clipboard": {"status": 200, "body": "{\"success\":true,\"data\":\"bench-clipboard\"}"}}}' \
  >"$work/standin.json"
"${on_client[@]}" python3 tests/doubles/registry/registry_standin.py serve --journal "$work/standin.jsonl" \
  --port-file "$work/standin.port" --cert "$work/vrk.cer" --key "$work/vrk.pem" --script "$work/standin.json" &
standin=$!
for _ in $(seq 100); do [ -s "$work/standin.port" ] && break; sleep 0.1; done
standin_port=$(cat "$work/standin.port")

# 1,000 registrations through one curl (no process start per request).
url="https://127.0.0.1:$port/v3/agents/ping"
for i in $(seq 1000); do
  [ "$i" -eq 1 ] || echo next
  body="{\"username\":\"user$i\",\"hostname\":\"bench\",\"api_ip\":\"127.0.0.1\",\"api_port\":\"$standin_port\",\"api_pid\":\"$i\",\"sandbox_ip\":\"localhost\",\"sandbox_port\":\"$((30000 + i))\",\"sandbox_pid\":\"$i\",\"consent_token\":null,\"machine_id\":\"bench\",\"cors\":null}"
  printf 'url = "%s"\ninsecure\nheader = "X-CSRF-Token: %s"\nheader = "Content-Type: application/json"\n' "$url" "$marker"
  printf 'header = "Authorization: Bearer %s"\ndata = "%s"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n' \
    "$token" "${body//\"/\\\"}"
done >"$work/curl.cfg"
"${on_client[@]}" curl -sSk -K "$work/curl.cfg" >"$work/codes.txt" || true
ok=$(grep -c '^200$' "$work/codes.txt" || true)
[ "$ok" -eq 1000 ] || { echo "only $ok of 1000 registrations answered 200"; cat "$work/reg.log"; exit 1; }
# The list as vrk-reg answers it, byte for byte: nginx serves this file.
curl -skf -H "X-CSRF-Token: $marker" -o "$work/agents.json" "https://127.0.0.1:$port/v3/agents" || true
count=$(grep -o '"username"' "$work/agents.json" 2>/dev/null | wc -l || true)
[ "$count" -eq 1000 ] || { echo "GET /v3/agents lists $count users, not 1000"; exit 1; }
curl -skf -H "X-CSRF-Token: $marker" "https://127.0.0.1:$port/v3/agents/user500" | grep -q '"signature":"' ||
  { echo "GET /v3/agents/user500 is not signed"; exit 1; }

echo "== $cores cores, $connections connections, ${seconds}s, 1000 registered users"
one=$(wrk_load "https://127.0.0.1:$port/v3/agents/user500" -H "X-CSRF-Token: $marker")
echo "GET /v3/agents/<user> (vrk-reg): $(show_load "$one")"
all=$(wrk_load "https://127.0.0.1:$port/v3/agents" -H "X-CSRF-Token: $marker")
echo "GET /v3/agents        (vrk-reg): $(show_load "$all")"

# One consent pass: 1,000 clipboard calls, 16 at a time, within one bound.
now() { date +%s.%N; }
begin=$(now)
answer=$("${on_client[@]}" curl -sk -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" \
  -d '{"codeWord":"bench-code"}' "https://127.0.0.1:$port/v3/consent")
pass=$(awk -v a="$begin" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
printf '%s' "$answer" | grep -q '"consentState":"REQUIRED"' || { echo "consent pass answered: $answer"; exit 1; }
calls=$(grep -c '"/clipboard"' "$work/standin.jsonl" || true)
kill "$api"; wait "$api" 2>/dev/null || true; api=

for _ in $(seq 1000); do
  printf 'url = "https://127.0.0.1:%s/clipboard"\ninsecure\noutput = "/dev/null"\n' "$standin_port"
done >"$work/bare.cfg"
begin=$(now)
"${on_client[@]}" curl -s -K "$work/bare.cfg"
bare_gets=$(awk -v a="$begin" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
echo "consent pass over 1000 users (vrk-reg):  ${pass}s, $calls users called"
echo "1000 bare HTTPS GETs, new connections:   ${bare_gets}s"

start_nginx "location = /alive { default_type application/json; return 200 'true'; }
    location = /v3/agents { default_type application/json; alias $work/agents.json; }"
cmp -s "$work/agents.json" <(curl -skf "https://127.0.0.1:$nginx_port/v3/agents") ||
  { echo "nginx does not serve the list's bytes"; exit 1; }
bare=$(wrk_load "https://127.0.0.1:$nginx_port/alive")
echo "bare HTTPS round trip   (nginx):   $(show_load "$bare")"
bare_list=$(wrk_load "https://127.0.0.1:$nginx_port/v3/agents")
echo "the same list's bytes   (nginx):   $(show_load "$bare_list")"
stop_nginx

signs=$(rsa_sign_rate)
echo "openssl rsa2048 sign/s: $signs  ($cores processes)"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
set -- $one; one_rate=$1
set -- $all; all_rate=$1
set -- $bare; bare_rate=$1
set -- $bare_list; bare_list_rate=$1
echo "ratios: <user>/nginx $(ratio "$one_rate" "$bare_rate"), <user>/rsa2048 $(ratio "$one_rate" "$signs"), agents/nginx list $(ratio "$all_rate" "$bare_list_rate"), agents/rsa2048 $(ratio "$all_rate" "$signs"), consent pass/bare GETs $(ratio "$pass" "$bare_gets")"
