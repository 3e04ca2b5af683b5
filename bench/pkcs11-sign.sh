#!/usr/bin/env bash
# PKCS#11 signatures through vrk-api's per-request token path beside SoftHSM's
# own signing loop. N SHA-256 hashes are signed one after the other on one
# HTTPS connection (one curl for all), each request loading the shared library
# context, looking up the reader, matching the slot, logging in and signing on
# a SoftHSM2 token, through the PKCS#11 module frame (the test build of vrk-api
# with its test descriptor, until a vendor module's sign route exists); then
# the same key signs N times in SoftHSM's own loop (bench/bare_pkcs11_sign.cpp:
# one login, one session, one thread), and the ratio is printed; then the same
# token work one request does (initialise, log in, sign, finalise) done bare.
# Usage: bench/pkcs11-sign.sh [signatures (default 300)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
count=${1:-300}
library=/usr/lib/softhsm/libsofthsm2.so

. bench/common.sh
bench_prepare
cmake --build "$build" --target vrk-bench-bare-pkcs11-sign vrk-api-pkcs11-test >/dev/null

# A token of its own: "Bench Token", user PIN 1234, an RSA key pair with CKA_ID 01.
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label "Bench Token" --pin 1234 --so-pin 5678 >/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.p8" 2>/dev/null
softhsm2-util --import "$work/key.p8" --token "Bench Token" --label key --id 01 --pin 1234 >/dev/null
slot=$("$build/bench/vrk-bench-bare-pkcs11-sign" "$library" describe)

cat >"$work/scenario.json" <<JSON
{"readers": [{"id": "T1", "name": "$slot", "pinpad": false, "card": {"atr": "3B00"}}]}
JSON

port=58600
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
VRK_SIM_SCENARIO=$work/scenario.json "$build/tests/vrk-api-pkcs11-test" -U "$work" --standalone -p "$port" \
  -r "$build/tests/doubles/sandbox/bin" --workers 2 -k >"$work/api.log" 2>&1 &
api=$!
for _ in $(seq 100); do
  curl -sk -o /dev/null "https://localhost:$port/device-key" && break
  sleep 0.1
done

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
curl -skf -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" \
  -d "{\"linux\":\"$library\"}" "https://localhost:$port/v3/modules/pkcs11/apps/token/config" >/dev/null || {
  echo "vrk-api does not take the library path"; cat "$work/api.log"; exit 1; }

url="https://localhost:$port/v3/modules/p11test/apps/token/readers/T1/sign"
hash="47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="
body="{\"algorithm\":\"sha256\",\"data\":\"$hash\",\"pin\":\"1234\",\"id\":\"AQ==\",\"osDialog\":false}"
for i in $(seq "$count"); do
  [ "$i" -eq 1 ] || echo next
  printf 'url = "%s"\ninsecure\nheader = "X-CSRF-Token: %s"\nheader = "Content-Type: application/json"\n' "$url" "$marker"
  printf 'data = "%s"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n' "${body//\"/\\\"}"
done >"$work/curl.cfg"
start=$(date +%s.%N)
curl -sSk -K "$work/curl.cfg" >"$work/codes.txt" || true
end=$(date +%s.%N)
ok=$(grep -c '^200$' "$work/codes.txt" || true)
[ "$ok" -eq "$count" ] || { echo "only $ok of $count signatures answered 200"; tail -20 "$work/api.log"; exit 1; }
kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; api=""

bare=$("$build/bench/vrk-bench-bare-pkcs11-sign" "$library" "$count")
bare_each=$("$build/bench/vrk-bench-bare-pkcs11-sign" "$library" "$count" each)
rate=$(awk -v n="$count" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", n / (e - s) }')
echo "POST sign through the PKCS#11 frame (SoftHSM2, RSA 2048, sha256), $count signatures one after the other"
echo "  signatures/s:            $rate"
echo "SoftHSM's own C_Sign loop: $bare  (one login, one session, one thread)"
awk -v r="$rate" -v b="$bare" 'BEGIN { if (b > 0) printf "  ratio vrk-api / bare: %.2f\n", r / b }'
echo "SoftHSM, each signature alone: $bare_each  (C_Initialize, session, login, sign, C_Finalize: one request's token work)"
awk -v r="$rate" -v b="$bare_each" 'BEGIN { if (b > 0) printf "  ratio vrk-api / each alone: %.2f\n", r / b }'
