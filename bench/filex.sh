#!/usr/bin/env bash
# File exchange transfers against plain copies: a file (1 GiB by default) copied
# with cp, then received by vrk-api (download: a multipart form sent by curl)
# into a type folder and returned by it (upload), each followed by sync. The
# source, the type folder and vrk-api's application-data folder (XDG_DATA_HOME)
# lie on the disk of vrk-api's user folder. Prints MB/s of each, each
# direction's ratio to cp (target >= 0.5) and vrk-api's peak resident growth
# during each, from /proc (target < 64 MB).
# Usage: bench/filex.sh [MiB (default 1024)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mib=${1:-1024}

. bench/common.sh
bench_prepare

export XDG_DATA_HOME=$work/appdata
mkdir -p "$XDG_DATA_HOME" "$work/copy"
# The type folder lies beside the user folder: no type is bound inside it.
type_dir=$(mktemp -d)
trap 'rm -rf "$type_dir"; bench_cleanup' EXIT
start_api

marker=${VRK_CLIENT_MARKER:-vrk-web-client}
base="https://localhost:$port/v3/modules/fileexchange/apps/file"
curl -skf -H "X-CSRF-Token: $marker" -H 'Content-Type: application/json' \
  --data "{\"entity\":\"bench\",\"type\":\"t\",\"initPath\":[\"$type_dir\"]}" "$base/create-type" >/dev/null ||
  { echo "create-type failed"; cat "$work/api.log"; exit 1; }

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/source.bin"
sync
bytes=$(stat -c %s "$work/source.bin")

now() { date +%s.%N; }
# The peak resident size (kB) since the last reset_peak.
reset_peak() { echo 5 >"/proc/$api/clear_refs" 2>/dev/null || true; }
peak() { awk '/VmHWM/ {print $2}' "/proc/$api/status"; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }

t0=$(now)
"${on_server[@]}" cp "$work/source.bin" "$work/copy/source.bin"
sync
cp_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')

rss0=$(rss); reset_peak; t0=$(now)
code=$("${on_client[@]}" curl -sk -o "$work/download.json" -w '%{http_code}' -H "X-CSRF-Token: $marker" \
  -F entity=bench -F type=t -F "file=@$work/source.bin" "$base/download")
sync
down_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
down_growth=$(( $(peak) - rss0 ))
[ "$code" = 200 ] || { echo "download answered $code: $(cat "$work/download.json")"; exit 1; }
cmp -s "$work/source.bin" "$type_dir/source.bin" || { echo "the received file differs"; exit 1; }
rm -f "$work/copy/source.bin"

rss0=$(rss); reset_peak; t0=$(now)
code=$("${on_client[@]}" curl -sk -o "$work/copy/returned.bin" -w '%{http_code}' -H "X-CSRF-Token: $marker" \
  -H 'Content-Type: application/json' --data '{"entity":"bench","type":"t","fileName":"source.bin"}' "$base/upload")
sync
up_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
up_growth=$(( $(peak) - rss0 ))
[ "$code" = 200 ] || { echo "upload answered $code"; exit 1; }
cmp -s "$work/source.bin" "$work/copy/returned.bin" || { echo "the returned file differs"; exit 1; }

ratio() { awk -v c="$cp_s" -v s="$1" 'BEGIN { printf "%.2f", c / s }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r >= 0.5 && g < 65536) ? "ok" : "BELOW TARGET" }'; }
echo "file exchange transfers of $mib MiB (each followed by sync)"
echo "  cp:                    $(rate "$cp_s") MB/s"
echo "  download (page->disk): $(rate "$down_s") MB/s, ratio to cp $(ratio "$down_s") (target >= 0.5)," \
  "vrk-api peak RSS growth $((down_growth / 1024)) MB (target < 64): $(verdict "$(ratio "$down_s")" "$down_growth")"
echo "  upload (disk->page):   $(rate "$up_s") MB/s, ratio to cp $(ratio "$up_s") (target >= 0.5)," \
  "vrk-api peak RSS growth $((up_growth / 1024)) MB (target < 64): $(verdict "$(ratio "$up_s")" "$up_growth")"
