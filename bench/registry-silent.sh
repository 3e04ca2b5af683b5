#!/usr/bin/env bash
# The registry while instances do not answer: 12 users registered at a
# registry stand-in (tests/doubles/registry) that reads every clipboard call
# and never answers it.
#  - how long POST /v3/consent takes (the calls run side by side within one
#    5 s bound; called one after another they took 60 s);
#  - GET /v3/agents asked every 100 ms meanwhile: how many answers, their
#    statuses, and the slowest answer, beside the same asked as often before
#    the pass (the bare path: nothing else running).
# Usage: bench/registry-silent.sh [instances]
# BUILD_DIR names another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
instances=${1:-12}
. bench/common.sh
bench_prepare
start_registry --workers 2 --response.checksum

echo '{"paths": {"/clipboard": {"action": "silence"}}}' >"$work/standin.json"
"${on_client[@]}" python3 tests/doubles/registry/registry_standin.py serve --journal "$work/standin.jsonl" \
  --port-file "$work/standin.port" --cert "$work/vrk.cer" --key "$work/vrk.pem" --script "$work/standin.json" &
standin=$!
for _ in $(seq 100); do [ -s "$work/standin.port" ] && break; sleep 0.1; done
standin_port=$(cat "$work/standin.port")

for i in $(seq "$instances"); do
  body="{\"username\":\"silent$i\",\"hostname\":\"bench\",\"api_ip\":\"127.0.0.1\",\"api_port\":\"$standin_port\",\"api_pid\":\"$i\",\"sandbox_ip\":\"localhost\",\"sandbox_port\":\"$((30000 + i))\",\"sandbox_pid\":\"$i\",\"consent_token\":null,\"machine_id\":\"bench\",\"cors\":null}"
  code=$("${on_client[@]}" curl -sk -o /dev/null -w '%{http_code}' -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" \
    -H "Authorization: Bearer $token" -d "$body" "https://127.0.0.1:$port/v3/agents/ping")
  [ "$code" = 200 ] || { echo "registration $i answered $code"; exit 1; }
done

# list_once <file>: one GET /v3/agents, its status and time appended to <file>.
list_once() {
  "${on_client[@]}" curl -sk -o /dev/null -w '%{http_code} %{time_total}\n' -H "X-CSRF-Token: $marker" \
    "https://127.0.0.1:$port/v3/agents" >>"$1" || echo "000 0" >>"$1"
}
: >"$work/bare.txt"
for _ in $(seq 20); do list_once "$work/bare.txt"; sleep 0.1; done

now() { date +%s.%N; }
begin=$(now)
"${on_client[@]}" curl -sk -o "$work/consent.json" -w '%{http_code}' -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" \
  -d '{"codeWord":"bench-code"}' "https://127.0.0.1:$port/v3/consent" >"$work/consent.code" &
consent=$!
: >"$work/list.txt"
while kill -0 "$consent" 2>/dev/null; do
  list_once "$work/list.txt"
  sleep 0.1
done
wait "$consent"
pass=$(awk -v a="$begin" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
grep -q '"consentState":"REQUIRED"' "$work/consent.json" || { echo "consent answered: $(cat "$work/consent.json")"; exit 1; }
calls=$(grep -c '"/clipboard"' "$work/standin.jsonl" || true)

echo "== $instances silent instances"
echo "POST /v3/consent: $(cat "$work/consent.code") after ${pass}s, $calls of $instances instances called"
summary() {
  awk -v title="$1" '{ n++; s[$1]++; if ($2 > max) max = $2 }
     END { printf "GET /v3/agents %s: %d answers (", title, n
           sep = ""; for (c in s) { printf "%s%d x %s", sep, s[c], c; sep = ", " }
           printf "), slowest %.3fs\n", max }' "$2"
}
summary "during the pass" "$work/list.txt"
summary "before it (bare)" "$work/bare.txt"
echo "load average: $(load_average)"
