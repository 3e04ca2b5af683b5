#!/usr/bin/env bash
# A token module's signatures in bulk mode through vrk-api: one POST sign with
# the PIN (encrypted for the device key) and ?bulk=true, then signatures
# without PIN that use the cached one, one after the other on one HTTPS
# connection for a few seconds (wrk, one connection: curl spends about half a
# millisecond of its own between an answer and the next request), against the
# card-access simulator; printed beside the bare rate of as many of the same
# card-access calls (bench/bare_token_sign.cpp: the reader listing twice and
# the module's sign call, a new gRPC channel per call, no HTTPS) and their
# ratio, and the CPU per signature of both: three rounds alternating vrk-api
# with the bare, then the median ratio (bench/common.sh: rounds_with_bare);
# vrk-api, the simulators and the bare program on the servers' cores (the bare
# runs where vrk-api runs), wrk on the clients'.
# Usage: bench/token-sign.sh <module> [seconds per run (default 4)]
#   module: crelan, luxtrust, jcop (or jcop3), airbus
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
module=${1:-}
seconds=${2:-4}
[ "$module" = jcop ] && module=jcop3  # the module's route segment

case $module in
  crelan)
    reader=P1
    path="/v3/modules/crelan/apps/payment/readers/$reader/sign"
    methods='"/crelan.G_Crelan_Service/sign": {"reply": {"success": true, "card_signature": "Y2FyZA==", "reader_signature": "cmVhZGVy"}}'
    first_body='{"algorithm":"sha256","data":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=","txId":"tx","language":"fr","pin":"PIN"}'
    body='{"algorithm":"sha256","data":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=","txId":"tx","language":"fr","osDialog":false}'
    ;;
  luxtrust|jcop3|airbus)
    reader=T1
    case "$module" in
      luxtrust) service=luxtrust.G_LuxTrust_Service ;;
      jcop3) service=jcop.G_Jcop_Service ;;
      airbus) service=airbus.G_Airbus_Service ;;
    esac
    path="/v3/modules/$module/apps/token/readers/$reader/sign"
    methods="\"/$service/sign\": {\"reply\": {\"success\": true, \"data\": \"c2lnbmF0dXJl\"}}"
    first_body='{"algorithm":"sha256","data":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=","pin":"PIN"}'
    body='{"algorithm":"sha256","data":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=","osDialog":false}'
    ;;
  *)
    echo "usage: bench/token-sign.sh <module> [signatures]   (module: crelan, luxtrust, jcop3, airbus)"; exit 2 ;;
esac

. bench/common.sh
bench_prepare wrk
cmake --build "$build" --target vrk-bench-bare-token-sign >/dev/null

cat >"$work/scenario.json" <<JSON
{
  "readers": [{"id": "$reader", "name": "Bench reader", "pinpad": false, "card": {"atr": "3B6800000073C84013009000"}}],
  "methods": { $methods }
}
JSON

start_api --workers 2

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
url="https://localhost:$port$path"

# The PIN as a page sends it: RSA PKCS#1 v1.5 for the device public key, base64.
base64 -d "$work/device.pub" >"$work/device.pub.der"
pin=$(printf 1234 | openssl pkeyutl -encrypt -pubin -keyform DER -inkey "$work/device.pub.der" \
  -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)

curl -skf -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" -d "${first_body/PIN/$pin}" \
  "$url?bulk=true" >/dev/null || { echo "vrk-api does not sign"; cat "$work/api.log"; exit 1; }

json_post_lua "$body" >"$work/sign.lua"

# The bare calls: a simulator of its own with the same scenario, on a free port.
start_bare_simulator
connections=1
round_seconds=$seconds
api_round() { wrk_round "$url?bulk=true" -s "$work/sign.lua"; }
# As many signatures as vrk-api made in the round.
bare_round() {
  run_bare "$1" "$build/bench/vrk-bench-bare-token-sign" "$module" "ipv4:127.0.0.1:$sim_port" \
    "$(wrk_requests "$work/round.txt")" "$reader"
}
echo "$module: POST sign in bulk mode (cached PIN), one signature after the other for ${seconds} s a round,"
echo "beside as many bare card-access calls (getReaders twice + sign, a new channel per call; target: ratio >= 0.9):"
rounds_with_bare vrk-api bare
