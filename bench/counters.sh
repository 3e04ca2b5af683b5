#!/usr/bin/env bash
# Usage counters under pages that send huge, ever new values: counted Belgian
# eID reads (GET address) through vrk-api against the card-access simulator,
# each with its own 30 KB "x-vrk-billing-tag" and "User-Agent". Prints the size
# of the user folder's "ds-txs.json", the read latency of the first and the
# last reads beside the bare read (the same read without the values, before
# them) and vrk-api's resident memory before and after (from /proc).
# Usage: bench/counters.sh [reads (default 300)] [value bytes (default 30720)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
reads=${1:-300}
value_bytes=${2:-30720}
# The latency is the mean of this many reads at each end.
window=20

. bench/common.sh
bench_prepare

cat >"$work/scenario.json" <<JSON
{
  "readers": [{"id": "R7", "name": "Bench reader", "pinpad": false, "card": {"atr": "3B9894400AA503010101AD1310"}}],
  "methods": {
    "/beid.G_Beid_Service/readAddress": {"reply": {"street_and_number": "Rue de la Loi 16", "zip_code": "1000",
      "municipality": "Bruxelles", "version": "2", "raw_data": "AAEC", "signature": "AAEC"}}
  }
}
JSON

start_api

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
url="https://localhost:$port/v3/modules/beid/apps/token/readers/R7/address"
curl -skf -H "X-CSRF-Token: $marker" "$url" >/dev/null || { echo "vrk-api does not answer"; cat "$work/api.log"; exit 1; }
# The bare path: the same read with no billing tag and the usual User-Agent.
: >"$work/bare.txt"
for _ in $(seq "$window"); do
  "${on_client[@]}" curl -sk -o /dev/null -w '%{http_code} %{time_total}\n' -H "X-CSRF-Token: $marker" "$url" >>"$work/bare.txt"
done
rss_before=$(rss)

# One filler of printable text; each read puts its own number in front.
filler=$(head -c "$value_bytes" /dev/urandom | base64 -w0 | tr -d '+/=' | head -c "$value_bytes")
: >"$work/latency.txt"
for i in $(seq "$reads"); do
  {
    printf 'X-CSRF-Token: %s\n' "$marker"
    printf 'x-vrk-billing-tag: %06d-%s\n' "$i" "${filler:7}"
    printf 'User-Agent: %06d-%s\n' "$i" "${filler:7}"
  } >"$work/headers.txt"
  "${on_client[@]}" curl -sk -o /dev/null -w '%{http_code} %{time_total}\n' -H "@$work/headers.txt" "$url" >>"$work/latency.txt"
done
rss_after=$(rss)

failed=$(awk '$1 != 200' "$work/latency.txt" | wc -l)
mean_ms() { awk '{ s += $2; n++ } END { if (n) printf "%.1f", 1000 * s / n }'; }
first=$(head -n "$window" "$work/latency.txt" | mean_ms)
last=$(tail -n "$window" "$work/latency.txt" | mean_ms)
bare=$(mean_ms <"$work/bare.txt")
size=$(stat -c %s "$work/ds-txs.json" 2>/dev/null || echo 0)

echo "$reads counted reads (GET address), each with its own $value_bytes-byte billing tag and User-Agent"
echo "  answers other than 200:  $failed"
echo "  \"ds-txs.json\":           $size bytes"
echo "  read latency (mean of $window): first $first ms, last $last ms; bare (no tag) $bare ms (load $(load_average))"
echo "  vrk-api RSS:             before $rss_before kB, after $rss_after kB"
