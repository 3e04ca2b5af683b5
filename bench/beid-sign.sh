#!/usr/bin/env bash
# Belgian eID signatures in bulk mode through vrk-api: one POST sign with the
# PIN (encrypted for the device key) and ?bulk=true, then N signatures without
# PIN that use the cached one, one after the other on one HTTPS connection
# (one curl for all, so no process start is measured), against the
# card-access simulator. Three rounds alternate vrk-api with the bare rate of
# the same card-access calls (bench/bare_beid_sign.cpp: the reader listing
# twice and the sign call, a new gRPC channel per call, no HTTPS, run on the
# servers' cores where vrk-api runs); each round's ratio and CPU per signature
# of both, then the median ratio (bench/common.sh: rounds_with_bare).
# Usage: bench/beid-sign.sh [signatures (default 500)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
count=${1:-500}

. bench/common.sh
bench_prepare
cmake --build "$build" --target vrk-bench-bare-beid-sign >/dev/null

cat >"$work/scenario.json" <<'JSON'
{
  "readers": [{"id": "R7", "name": "Bench reader", "pinpad": false, "card": {"atr": "3B9894400AA503010101AD1310"}}],
  "methods": {
    "/beid.G_Beid_Service/sign": {"reply": {"success": true, "data": "c2lnbmF0dXJlIG9mIHRoZSBkaWdlc3Q="}}
  }
}
JSON

start_api --workers 2

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
url="https://localhost:$port/v3/modules/beid/apps/token/readers/R7/sign"
digest="47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="

# The PIN as a page sends it: RSA PKCS#1 v1.5 for the device public key, base64.
base64 -d "$work/device.pub" >"$work/device.pub.der"
pin=$(printf 1234 | openssl pkeyutl -encrypt -pubin -keyform DER -inkey "$work/device.pub.der" \
  -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)

sign() {  # body, query
  curl -skf -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" -d "$1" "$url$2" >/dev/null
}
sign "{\"algorithm\":\"sha256\",\"data\":\"$digest\",\"pin\":\"$pin\"}" "?bulk=true" || {
  echo "vrk-api does not sign"; cat "$work/api.log"; exit 1; }

body="{\"algorithm\":\"sha256\",\"data\":\"$digest\",\"osDialog\":false}"
for i in $(seq "$count"); do
  [ "$i" -eq 1 ] || echo next
  printf 'url = "%s"\ninsecure\nheader = "X-CSRF-Token: %s"\nheader = "Content-Type: application/json"\n' "$url" "$marker"
  printf 'data = "%s"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n' "${body//\"/\\\"}"
done >"$work/curl.cfg"
# The bare rate: a simulator of its own with the same scenario, on a free port.
start_bare_simulator
api_round() { curl_round "$work/curl.cfg" "$count"; }
bare_round() { run_bare "$1" "$build/bench/vrk-bench-bare-beid-sign" "ipv4:127.0.0.1:$sim_port" "$count" R7; }
echo "POST sign in bulk mode (cached PIN), $count signatures one after the other a round,"
echo "beside the bare card-access calls (getReaders twice + sign, a new channel per call):"
rounds_with_bare vrk-api bare
kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; api=""
