#!/usr/bin/env bash
# PKCS#11 signatures through a vendor module of vrk-api (SafeNet unless named,
# on a SoftHSM2 token) beside the bare work each request keeps. N SHA-256
# hashes are signed one after the other on one HTTPS connection (one curl for
# all) with POST .../<module>/apps/token/readers/T1/sign?bulk=true (eherkenning:
# sign_raw, which digests the data first): the first request brings the PIN,
# the others use the cached one; each request still lists the readers,
# matches the slot, reads the certificates, logs in, signs, logs out, counts
# the use and signs its answer. The library stays initialised between them.
# Beside it, on the same key:
#   (a) the bare per-request work (bench/bare_pkcs11_request.cpp): the reader
#       listing over a new gRPC channel, the slot match, the certificate read,
#       and C_Login, key search, C_SignInit, C_Sign, C_Logout on an open
#       session of a library initialised once: the target is vrk-api at 0.75
#       of it or more;
#   (a+e) the same, and after each signature the answer's envelope signature
#       (RSA 2048 with vrk-api's device key), which every signed answer of
#       vrk-api makes one after the other with the token's: the steady
#       yardstick beside (a);
#   (a+) the same as (a+e), and then the usage count's durable write
#       (vrk-api's usage store, its bytes written to a new file, flushed and
#       renamed over it): for context, the share of vrk-api's time that is its
#       own (HTTPS, JSON, hand-offs); made one step after the signature here,
#       while vrk-api overlaps the write with the answer, so vrk-api may beat it;
#   (b) SoftHSM's own loop (bench/bare_pkcs11_sign.cpp: one login, then
#       C_SignInit + C_Sign): for context; a login per signature caps any
#       request near a small part of it.
# vrk-api with the card-access simulator it starts, the bare programs and
# their simulator run pinned on the server cores, curl and wrk on the client cores
# (bench/common.sh's split: a quarter of the cores the script was started on,
# at least one; taskset -c 2-7 bench/... splits 2-7). Three runs, alternating
# vrk-api, (a), (a+e), (a+) and (b), each printed with the load average, and
# the CPU per signature of each (bench/common.sh: show_cpu); then the time of
# each step of (a+), so a miss shows where the time goes. Run it on a
# quiet machine (no build, no suite, no other bench): a figure taken under
# load is no figure.
# Usage: bench/pkcs11-sign.sh [module (default safenet)] [seconds per run (default 4)]
# BUILD_DIR names another build folder (default: build).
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
seconds=${1:-4}
library=/usr/lib/softhsm/libsofthsm2.so

. bench/common.sh
[ "${#bench_cpus[@]}" -ge 2 ] || { echo "needs two cores at least: the server's and the client's apart"; exit 1; }

bench_prepare wrk
cmake --build "$build" --target vrk-bench-bare-pkcs11-sign vrk-bench-bare-pkcs11-request >/dev/null
bare_request=$build/bench/vrk-bench-bare-pkcs11-request
bare_sign=$build/bench/vrk-bench-bare-pkcs11-sign

# A token of its own: "Bench Token", user PIN 1234, an RSA key pair with CKA_ID 01
# and its certificate (nonRepudiation), which the route signs with.
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label "Bench Token" --pin 1234 --so-pin 5678 >/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.p8" 2>/dev/null
softhsm2-util --import "$work/key.p8" --token "Bench Token" --label key --id 01 --pin 1234 >/dev/null
slot=$("${on_server[@]}" "$bare_sign" "$library" describe)
# A certificate for the key, so the route finds its non-repudiation certificate.
openssl req -new -x509 -key "$work/key.p8" -subj /CN=Bench -days 2 -addext keyUsage=nonRepudiation \
  -outform DER -out "$work/cert.der" 2>/dev/null
"${on_server[@]}" "$bare_sign" "$library" store "$work/cert.der"

cat >"$work/scenario.json" <<JSON
{"readers": [{"id": "T1", "name": "$slot", "pinpad": false, "card": {"atr": "3B00"}}]}
JSON

# vrk-api (with the simulator it starts) and the bare simulator on the server cores.
start_api --workers 2 -k
start_bare_simulator

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
"${on_client[@]}" curl -skf -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" \
  -d "{\"linux\":\"$library\"}" "https://localhost:$port/v3/modules/pkcs11/apps/token/config" >/dev/null || {
  echo "vrk-api does not take the library path"; cat "$work/api.log"; exit 1; }

url="https://localhost:$port/v3/modules/$module/apps/token/readers/T1/$row?bulk=true"
hash="47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="
with_pin="{\"algorithm\":\"sha256\",\"data\":\"$hash\",\"pin\":\"1234\",\"osDialog\":false}"
body="{\"algorithm\":\"sha256\",\"data\":\"$hash\",\"osDialog\":false}"
# wrk, one connection, one request at a time: curl spends about half a
# millisecond of its own between an answer and the next request.
json_post_lua "$body" >"$work/sign.lua"

echo "POST $module $row?bulk=true (SoftHSM2, RSA 2048, sha256), one signature after the other for ${seconds} s per run;"
echo "the bare programs make as many as vrk-api made in the same run"
echo "server cores $server_cpus (vrk-api, simulators, bare programs), client cores $client_cpus (wrk)"
declare -a api_rates bare_rates enveloped_rates answered_rates loop_rates
for run in 1 2 3; do
  # The first request brings the PIN (and initialises the library again after an idle pause).
  "${on_client[@]}" curl -skf -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" -d "$with_pin" "$url" >/dev/null || {
    echo "vrk-api does not sign"; tail -20 "$work/api.log"; exit 1; }
  api_cpu_mark
  "${on_client[@]}" wrk -t 1 -c 1 -d "${seconds}s" -s "$work/sign.lua" "$url" >"$work/wrk.txt"
  wrk_whole "$work/wrk.txt" "$seconds"
  api_ms=$(api_cpu "$(wrk_requests "$work/wrk.txt")")
  ! grep -q 'Non-2xx\|Socket errors' "$work/wrk.txt" || {
    echo "not every signature answered 200:"; cat "$work/wrk.txt"; tail -20 "$work/api.log"; exit 1; }
  api_rates[run]=$(awk '/Requests\/sec/ { printf "%.1f", $2 }' "$work/wrk.txt")
  count=$(wrk_requests "$work/wrk.txt")
  echo "run $run  vrk-api:                      ${api_rates[run]}/s  (load $(load_average))"
  bare_rates[run]=$(run_bare a "$bare_request" "$library" "ipv4:127.0.0.1:$sim_port" "$slot" "$count" \
    2>"$work/steps-a.txt")
  echo "run $run  (a) bare per-request work:    ${bare_rates[run]}/s  (load $(load_average))"
  enveloped_rates[run]=$(run_bare a-e "$bare_request" "$library" "ipv4:127.0.0.1:$sim_port" "$slot" "$count" \
    "$work/device.priv" 2>"$work/steps-e.txt")
  echo "run $run  (a+e) with the envelope:      ${enveloped_rates[run]}/s  (load $(load_average))"
  # The usage store as vrk-api has just written it, rewritten by (a+) in a folder of its own.
  cp "$work/ds-txs.json" "$work/bare/ds-txs.json" || { echo "vrk-api kept no usage store"; exit 1; }
  answered_rates[run]=$(run_bare a-plus "$bare_request" "$library" "ipv4:127.0.0.1:$sim_port" "$slot" "$count" \
    "$work/device.priv" "$work/bare/ds-txs.json" 2>"$work/steps.txt")
  echo "run $run  (a+) with envelope and count: ${answered_rates[run]}/s  (load $(load_average))"
  loop_rates[run]=$(run_bare b "$bare_sign" "$library" "$count")
  echo "run $run  (b) SoftHSM's one-login loop: ${loop_rates[run]}/s  (load $(load_average))"
  awk -v r="${api_rates[run]}" -v a="${bare_rates[run]}" -v p="${answered_rates[run]}" -v b="${loop_rates[run]}" \
    'BEGIN { if (a > 0 && p > 0 && b > 0) printf "        ratio vrk-api / (a): %.2f (target 0.75), vrk-api / (a+): %.2f, vrk-api / (b): %.2f\n", r / a, r / p, r / b }'
  awk -v r="${api_rates[run]}" -v e="${enveloped_rates[run]}" \
    'BEGIN { if (e > 0) printf "        ratio vrk-api / (a+e): %.2f (the steady yardstick)\n", r / e }'
  echo "        $(show_cpu "$api_ms" "(a)" a "(a+e)" a-e "(a+)" a-plus "(b)" b)"
done
kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; api=""

echo "Per step of (a+), last run (load $(load_average)):"
sed 's/^/  /; s/, /\n  /g' "$work/steps.txt"
