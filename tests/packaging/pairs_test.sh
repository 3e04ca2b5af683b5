#!/usr/bin/env bash
# vrk-pairs, every system path below a temporary folder (VRK_PAIRS_ROOT) and
# the account's home a temporary folder of uid 65534:
#
#   pairs_test.sh <vrk-pairs>
#
# The CA's key root-only and constrained to the pages' names; the registry's
# pair and the account's pair verify for VRK_DNS against the CA; the
# account's files are the account's own, and a link it planted where its key
# goes does not make root write elsewhere; a current pair is kept, one
# signed by another CA replaced. Exit 0 when all holds, 77 (a skip, its
# reason printed) when it cannot run here, 1 otherwise.
set -uo pipefail
pairs=$1
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to act as another account"; exit 77; }
for tool in openssl setpriv getent; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
getent passwd 65534 >/dev/null || { echo "SKIP: uid 65534 has no user-database entry"; exit 77; }
account=$(getent passwd 65534 | cut -d: -f1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
setpriv --reuid=65534 --regid=65534 --clear-groups -- test -x "$work" ||
  { echo "SKIP: uid 65534 cannot enter $work"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
mode() { stat -c '%a %u' "$1"; }
run() { VRK_PAIRS_ROOT=$work/root VRK_DNS=cards.example.test "$pairs" "$@"; }

mkdir -p "$work/root" "$work/home"
chown 65534:65534 "$work/home"
run machine || fail "vrk-pairs machine"
ca=$work/root/etc/vrk/ca
[ "$(mode "$ca/ca.key")" = "600 0" ] || fail "the CA key is $(mode "$ca/ca.key"), not root's alone"
[ "$(mode "$ca")" = "700 0" ] || fail "the CA folder is $(mode "$ca")"
cmp -s "$ca/ca.crt" "$work/root/usr/local/share/ca-certificates/vrk-machine-ca.crt" || fail "the CA is not in the system store"
openssl x509 -in "$ca/ca.crt" -noout -ext nameConstraints | grep -q "DNS:cards.example.test" ||
  fail "the CA is not constrained to the pages' names"
grep -q "$(openssl x509 -in "$ca/ca.crt" -outform DER | base64 -w 0)" \
  "$work/root/etc/chromium/policies/managed/vrk-machine-ca.json" || fail "Chromium's policy does not hold the CA"
grep -q vrk-machine-ca.crt "$work/root/etc/firefox/policies/policies.json" || fail "Firefox's policy does not install the CA"

# A name outside the constraints does not verify, even signed by the CA's key.
openssl req -new -newkey rsa:2048 -nodes -keyout "$work/other.key" -subj /CN=bank.example -out "$work/other.csr" 2>/dev/null
printf 'subjectAltName=DNS:bank.example\n' > "$work/other.ext"
openssl x509 -req -in "$work/other.csr" -CA "$ca/ca.crt" -CAkey "$ca/ca.key" -CAcreateserial -CAserial "$work/serial" \
  -days 1 -extfile "$work/other.ext" -out "$work/other.cer" 2>/dev/null
if openssl verify -CAfile "$ca/ca.crt" "$work/other.cer" >/dev/null 2>&1; then fail "the CA signs for any name"; fi

registry=$work/root/var/lib/vrk-reg
[ "$(mode "$registry/vrk.pem")" = "600 0" ] || fail "the registry's key is $(mode "$registry/vrk.pem")"
openssl verify -CAfile "$ca/ca.crt" -purpose sslserver -verify_hostname cards.example.test "$registry/vrk.cer" >/dev/null ||
  fail "the registry's pair does not verify for the DNS name"
head -n 1 "$registry/vrk.pem" | grep -qx -- "-----BEGIN PRIVATE KEY-----" || fail "vrk.pem holds no PKCS#8 key"

# The account's pair, and a link it planted where its key goes.
folder=$work/home/.local/share/vrk
setpriv --reuid=65534 --regid=65534 --clear-groups -- mkdir -p "$folder"
echo "root's own file" > "$work/victim"
chmod 0644 "$work/victim"
setpriv --reuid=65534 --regid=65534 --clear-groups -- ln -s "$work/victim" "$folder/vrk.pem"
run user "$account" --home "$work/home" || fail "vrk-pairs user"
[ "$(cat "$work/victim")" = "root's own file" ] || fail "root wrote through the account's link"
[ "$(mode "$folder/vrk.pem")" = "600 65534" ] || fail "the account's key is $(mode "$folder/vrk.pem")"
[ ! -L "$folder/vrk.pem" ] || fail "the account's key is still a link"
[ "$(stat -c %u "$folder/vrk.cer")" = 65534 ] || fail "the account's certificate is not its own"
openssl verify -CAfile "$ca/ca.crt" -purpose sslserver -verify_hostname cards.example.test "$folder/vrk.cer" >/dev/null ||
  fail "the account's pair does not verify for the DNS name"
for name in localhost 127.0.0.1; do
  openssl x509 -in "$folder/vrk.cer" -noout -ext subjectAltName | grep -q "$name" || fail "the pair does not name $name"
done
cmp -s "$folder/vrk.cer" "$registry/vrk.cer" && fail "the account has the registry's pair"
openssl pkey -in "$folder/vrk.pem" -pubout 2>/dev/null | cmp -s - <(openssl pkey -in "$registry/vrk.pem" -pubout 2>/dev/null) &&
  fail "the account's key is the registry's"
if command -v certutil >/dev/null; then
  certutil -L -d "sql:$work/home/.pki/nssdb" -n "vrk machine CA" >/dev/null 2>&1 || fail "the account's NSS store lacks the CA"
fi

# A current pair is kept; one another CA signed is made again.
before=$(sha256sum < "$folder/vrk.cer")
run user "$account" --home "$work/home" >/dev/null || fail "vrk-pairs user, again"
[ "$(sha256sum < "$folder/vrk.cer")" = "$before" ] || fail "a current pair was replaced"
rm -rf "$ca"
run machine >/dev/null || fail "vrk-pairs machine with a new CA"
run user "$account" --home "$work/home" >/dev/null || fail "vrk-pairs user with a new CA"
openssl verify -CAfile "$ca/ca.crt" -verify_hostname cards.example.test "$folder/vrk.cer" >/dev/null ||
  fail "a pair of the old CA was kept"
openssl verify -CAfile "$ca/ca.crt" -verify_hostname cards.example.test "$registry/vrk.cer" >/dev/null ||
  fail "the registry's pair of the old CA was kept"

run untrust || fail "vrk-pairs untrust"
[ ! -e "$work/root/usr/local/share/ca-certificates/vrk-machine-ca.crt" ] || fail "the CA stays in the system store"
[ ! -e "$work/root/etc/chromium/policies/managed/vrk-machine-ca.json" ] || fail "Chromium's policy stays"

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
