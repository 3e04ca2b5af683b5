#!/usr/bin/env bash
# Whole-card reads of a Belgian eID card through vrk-api: GET all-data and GET
# cert-list (alternately, realistic sizes: a 4 kB picture, 1.5 kB certificates),
# with as many workers as cores, against the card-access simulator. Then three
# rounds alternating vrk-api with the bare rate of the same call sequences
# (bench/bare_beid_read.cpp: the reader listing and the card calls of each
# answer, a new connection per call made by the product's card-access path on
# as many event loops as vrk-api's workers, straight to a simulator of its
# own, no HTTPS, run on the servers' cores), each round's ratio and CPU per
# answer of both (bench/common.sh: rounds_with_bare), and the median ratio.
# Usage: bench/beid-read.sh [seconds (default 60)] [connections (default 32)] [seconds of a round (default 10)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
connections=${2:-32}
round_seconds=${3:-10}

. bench/common.sh
bench_prepare wrk
cmake --build "$build" --target vrk-bench-bare-beid-read >/dev/null

# A 1.7 card in reader "R7" with data of realistic size.
b64() { head -c "$1" /dev/urandom | base64 -w0; }
cert() { printf '{"reply":{"response":"%s"}}' "$(b64 1500)"; }
cat >"$work/scenario.json" <<JSON
{
  "readers": [{"id": "R7", "name": "Bench reader", "pinpad": false, "card": {"atr": "3B9894400AA503010101AD1310"}}],
  "methods": {
    "/beid.G_Beid_Service/readAddress": {"reply": {"street_and_number": "Rue de la Loi 16", "zip_code": "1000",
      "municipality": "Bruxelles", "version": "2", "raw_data": "$(b64 120)", "signature": "$(b64 256)"}},
    "/beid.G_Beid_Service/readPicture": {"reply": {"response": "$(b64 3072)"}},
    "/beid.G_Beid_Service/readRnData": {"reply": {"birth_date": "01 JAN 1980", "birth_location": "Brussel",
      "card_delivery_municipality": "Brussel", "card_number": "592123456789", "card_validity_date_begin": "01.01.2020",
      "card_validity_date_end": "01.01.2030", "chip_number": "$(b64 16)", "document_type": "1",
      "first_names": "Jan Pieter", "name": "Peeters", "national_number": "80010112345", "nationality": "Belg",
      "noble_condition": "", "picture_hash": "$(b64 20)", "raw_data": "$(b64 300)", "sex": "M",
      "signature": "$(b64 256)", "special_status": "0", "third_name": "J", "version": "1"}},
    "/beid.G_Beid_Service/readRootCertificate": $(cert),
    "/beid.G_Beid_Service/readAuthenticationCertificate": $(cert),
    "/beid.G_Beid_Service/readCitizenCertificate": $(cert),
    "/beid.G_Beid_Service/readRrnCertificate": $(cert),
    "/beid.G_Beid_Service/readNonRepudiationCertificate": $(cert)
  }
}
JSON

start_api --workers "$cores"

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
base="https://localhost:$port/v3/modules/beid/apps/token/readers/R7"
for route in all-data cert-list; do
  curl -skf -H "X-CSRF-Token: $marker" "$base/$route" >/dev/null || {
    echo "vrk-api does not answer $route"; cat "$work/api.log"; exit 1; }
done

# Every connection alternates between the two routes.
cat >"$work/alternate.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  if n % 2 == 0 then return wrk.format("GET", "/v3/modules/beid/apps/token/readers/R7/cert-list") end
  return wrk.format("GET", "/v3/modules/beid/apps/token/readers/R7/all-data")
end
LUA
steal_mark
api_cpu_mark
"${on_client[@]}" wrk -t "$(wrk_threads)" -c "$connections" -d "${seconds}s" --latency -s "$work/alternate.lua" \
  -H "X-CSRF-Token: $marker" "$base/all-data" >"$work/wrk.txt"
wrk_whole "$work/wrk.txt" "$seconds"
api_ms=$(api_cpu "$(wrk_requests "$work/wrk.txt")")
quiet=$(quiet_note)

rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
errors=$(awk '/Non-2xx|Socket errors/' "$work/wrk.txt")

echo "GET all-data + cert-list (alternating), $cores workers, $connections connections, ${seconds}s"
echo "  answers/s:             $rps  ($quiet)"
echo "  latency p50 / p99:     $p50 / $p99"
[ -z "$errors" ] || echo "  $errors"
echo "  $(show_cpu "$api_ms")"

# The bare rate: a simulator of its own with the same scenario, on a free port.
start_bare_simulator
api_round() { wrk_round "$base/all-data" -s "$work/alternate.lua" -H "X-CSRF-Token: $marker"; }
bare_round() {
  run_bare "$1" "$build/bench/vrk-bench-bare-beid-read" "http://127.0.0.1:$sim_port" "$round_seconds" "$connections" \
    "$cores" R7
}
echo "the two answers beside the bare call sequences, ${round_seconds}s each (a new connection per call,"
echo "$connections sequences at once, $cores event loops):"
rounds_with_bare "vrk-api" bare
kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; api=""
