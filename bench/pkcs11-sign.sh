#!/usr/bin/env bash
# PKCS#11 signatures through a vendor module of vrk-api (SafeNet unless named,
# on a SoftHSM2 token) beside the bare token work each request keeps. N SHA-256
# hashes are signed one after the other on one HTTPS connection (one curl for
# all) with POST .../<module>/apps/token/readers/T1/sign?bulk=true (eherkenning:
# sign_raw, which digests the data first): the first request brings the PIN,
# the others use the cached one; each request still looks the reader up,
# matches the slot, logs in, signs, logs out and signs its answer. In the same
# run, on the same key:
#   (a) the bare per-signature work (bench/bare_pkcs11_sign.cpp, login mode:
#       C_Login, key search, C_SignInit, C_Sign, C_Logout on one open session): the
#       target is vrk-api at 0.7 of it or more;
#   (b) SoftHSM's own loop (one login, then C_SignInit + C_Sign): printed for
#       context; a login per signature caps any request near a small part of it.
# Then the time of each step, so a miss shows where the time goes: the reader
# lookup (a bare getReaders call on a new channel), the slot match, login,
# signature and logout (bare), and the answer's envelope signature (RSA 2048).
# Usage: bench/pkcs11-sign.sh [module (default safenet)] [signatures (default 300)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
module=safenet
if [ $# -gt 0 ] && ! [[ $1 =~ ^[0-9]+$ ]]; then module=$1; shift; fi
case $module in
  safenet | camerfirma | certigna | certinomis | chambersign) row=sign ;;
  eherkenning) row=sign_raw ;;
  *) echo "unknown module: $module"; exit 2 ;;
esac
count=${1:-300}
library=/usr/lib/softhsm/libsofthsm2.so

. bench/common.sh
bench_prepare
cmake --build "$build" --target vrk-bench-bare-pkcs11-sign vrk-bench-bare-readers >/dev/null

# A token of its own: "Bench Token", user PIN 1234, an RSA key pair with CKA_ID 01
# and its certificate (nonRepudiation), which the route signs with.
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label "Bench Token" --pin 1234 --so-pin 5678 >/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.p8" 2>/dev/null
softhsm2-util --import "$work/key.p8" --token "Bench Token" --label key --id 01 --pin 1234 >/dev/null
slot=$("$build/bench/vrk-bench-bare-pkcs11-sign" "$library" describe)
# A certificate for the key, so the route finds its non-repudiation certificate.
openssl req -new -x509 -key "$work/key.p8" -subj /CN=Bench -days 2 -addext keyUsage=nonRepudiation \
  -outform DER -out "$work/cert.der" 2>/dev/null
"$build/bench/vrk-bench-bare-pkcs11-sign" "$library" store "$work/cert.der"

cat >"$work/scenario.json" <<JSON
{"readers": [{"id": "T1", "name": "$slot", "pinpad": false, "card": {"atr": "3B00"}}]}
JSON

start_api --workers 2 -k

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
curl -skf -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" \
  -d "{\"linux\":\"$library\"}" "https://localhost:$port/v3/modules/pkcs11/apps/token/config" >/dev/null || {
  echo "vrk-api does not take the library path"; cat "$work/api.log"; exit 1; }

url="https://localhost:$port/v3/modules/$module/apps/token/readers/T1/$row?bulk=true"
hash="47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="
body="{\"algorithm\":\"sha256\",\"data\":\"$hash\",\"pin\":\"1234\",\"osDialog\":false}"
curl -skf -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" -d "$body" "$url" >/dev/null || {
  echo "vrk-api does not sign"; tail -20 "$work/api.log"; exit 1; }
body="{\"algorithm\":\"sha256\",\"data\":\"$hash\",\"osDialog\":false}"
for i in $(seq "$count"); do
  [ "$i" -eq 1 ] || echo next
  printf 'url = "%s"\ninsecure\nheader = "X-CSRF-Token: %s"\nheader = "Content-Type: application/json"\n' "$url" "$marker"
  printf 'data = "%s"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n' "${body//\"/\\\"}"
done >"$work/curl.cfg"
start=$(date +%s.%N)
"${on_client[@]}" curl -sSk -K "$work/curl.cfg" >"$work/codes.txt" || true
end=$(date +%s.%N)
ok=$(grep -c '^200$' "$work/codes.txt" || true)
[ "$ok" -eq "$count" ] || { echo "only $ok of $count signatures answered 200"; tail -20 "$work/api.log"; exit 1; }
kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; api=""

bare_login=$("${on_server[@]}" "$build/bench/vrk-bench-bare-pkcs11-sign" "$library" "$count" login 2>"$work/steps.txt")
bare=$("${on_server[@]}" "$build/bench/vrk-bench-bare-pkcs11-sign" "$library" "$count")
start_bare_simulator
lookups=$("${on_client[@]}" "$build/bench/vrk-bench-bare-readers" "ipv4:127.0.0.1:$sim_port" 3 1 | head -1)
envelopes=$("${on_server[@]}" openssl speed -seconds 2 rsa2048 2>/dev/null | awk '/^rsa 2048/ { print $6 }')
rate=$(awk -v n="$count" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", n / (e - s) }')
echo "POST $module $row?bulk=true (SoftHSM2, RSA 2048, sha256), $count signatures one after the other"
echo "  signatures/s:                 $rate  ($(awk -v r="$rate" 'BEGIN { printf "%.2f", 1000 / r }') ms each)"
echo "(a) bare login, sign, logout:   $bare_login  (one open session)"
awk -v r="$rate" -v b="$bare_login" 'BEGIN { if (b > 0) printf "  ratio vrk-api / (a): %.2f (target 0.70)\n", r / b }'
echo "(b) SoftHSM's one-login loop:   $bare"
awk -v r="$rate" -v b="$bare" 'BEGIN { if (b > 0) printf "  ratio vrk-api / (b): %.2f\n", r / b }'
echo "Per step:"
awk -v l="$lookups" 'BEGIN { if (l > 0) printf "  reader lookup %.3f ms (bare getReaders, new channel)\n", 1000 / l }'
sed 's/^/  /; s/, /\n  /g' "$work/steps.txt"
awk -v e="$envelopes" 'BEGIN { if (e > 0) printf "  envelope %.3f ms (RSA 2048 signature)\n", 1000 / e }'
