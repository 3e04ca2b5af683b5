#!/usr/bin/env bash
# File exchange transfers against plain copies: a file (1 GiB by default) copied
# with cp and synced, then received by vrk-api (download: a multipart form
# sent by curl) into a type folder, synced, and returned by it (upload) to a
# client that keeps the bytes, as a page does (curl into cmp against the
# source: the figure is vrk-api's, not the client's disk). The upload saved to
# disk by curl and synced is printed beside it, as the figure before: there
# curl's own writes and the sync of them take most of the time. The type
# folder lies on a tmpfs of its own, mounted for the run in a temporary folder
# and unmounted at the end (file exchange refuses /dev/shm, rightly), and cp
# copies onto that tmpfs too; the source and vrk-api's application-data folder
# (XDG_DATA_HOME) lie on the disk of vrk-api's user folder. Mounting needs
# root (sudo otherwise). Prints MB/s of each, each direction's
# ratio to cp (target >= 0.5) and vrk-api's peak resident growth during each,
# from /proc (target < 64 MB). Beside them, the same transfers against a bare
# TLS peer (bench/tls-sink.py: curl sending the file to a sink that drops it,
# and fetching it from one that sends it, the same two ways), so the figures
# show what TLS and curl cost without vrk-api. vrk-api and the sink run on
# the servers' cores, curl and cmp on the clients'; the load average goes
# beside each.
# Usage: bench/filex.sh [MiB (default 1024)]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mib=${1:-1024}

. bench/common.sh
bench_prepare

export XDG_DATA_HOME=$work/appdata
mkdir -p "$XDG_DATA_HOME" "$work/copy"
# The type folder lies beside the user folder (no type is bound inside it),
# on a tmpfs of its own: room for the received file, this account's alone.
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
type_dir=$(mktemp -d /tmp/vrk-filex.XXXXXX)
filex_cleanup() {
  bench_cleanup
  $SUDO umount "$type_dir" 2>/dev/null || true
  rmdir "$type_dir" 2>/dev/null || true
}
trap filex_cleanup EXIT
$SUDO mount -t tmpfs -o "size=$((mib + 64))m,mode=0700,uid=$(id -u),gid=$(id -g)" vrk-filex "$type_dir" ||
  { echo "cannot mount a tmpfs for the type folder on $type_dir"; exit 1; }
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

cp_load=$(cut -d' ' -f1 /proc/loadavg)
t0=$(now)
"${on_server[@]}" cp "$work/source.bin" "$type_dir/copy.bin"
sync
cp_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
rm -f "$type_dir/copy.bin"

down_load=$(cut -d' ' -f1 /proc/loadavg)
rss0=$(rss); reset_peak; t0=$(now)
code=$("${on_client[@]}" curl -sk -o "$work/download.json" -w '%{http_code}' -H "X-CSRF-Token: $marker" \
  -F entity=bench -F type=t -F "file=@$work/source.bin" "$base/download")
sync
down_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
down_growth=$(( $(peak) - rss0 ))
[ "$code" = 200 ] || { echo "download answered $code: $(cat "$work/download.json")"; exit 1; }
cmp -s "$work/source.bin" "$type_dir/source.bin" || { echo "the received file differs"; exit 1; }

# Upload: the returned bytes compared with the source as they arrive, then
# saved to disk and synced.
upload_json='{"entity":"bench","type":"t","fileName":"source.bin"}'
up_load=$(cut -d' ' -f1 /proc/loadavg)
rss0=$(rss); reset_peak; t0=$(now)
"${on_client[@]}" curl -sk -o - -w '%{stderr}%{http_code}' -H "X-CSRF-Token: $marker" \
  -H 'Content-Type: application/json' --data "$upload_json" "$base/upload" 2>"$work/upload.code" |
  "${on_client[@]}" cmp -s - "$work/source.bin" && same=yes || same=no
up_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
up_growth=$(( $(peak) - rss0 ))
code=$(cat "$work/upload.code")
[ "$code" = 200 ] || { echo "upload answered $code"; exit 1; }
[ "$same" = yes ] || { echo "the returned file differs"; exit 1; }

saved_load=$(cut -d' ' -f1 /proc/loadavg)
t0=$(now)
code=$("${on_client[@]}" curl -sk -o "$work/copy/returned.bin" -w '%{http_code}' -H "X-CSRF-Token: $marker" \
  -H 'Content-Type: application/json' --data "$upload_json" "$base/upload")
sync
saved_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
[ "$code" = 200 ] || { echo "upload answered $code"; exit 1; }
cmp -s "$work/source.bin" "$work/copy/returned.bin" || { echo "the returned file differs"; exit 1; }
rm -f "$work/copy/returned.bin"

# The bare TLS peer, on the servers' cores.
sink_port=$(free_port)
"${on_server[@]}" python3 bench/tls-sink.py "$work/vrk.cer" "$work/vrk.pem" "$sink_port" "$work/source.bin" &
standin=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$sink_port") 2>/dev/null && break; sleep 0.1; done
sink_load=$(cut -d' ' -f1 /proc/loadavg)
t0=$(now)
"${on_client[@]}" curl -skf -o /dev/null -F "file=@$work/source.bin" "https://127.0.0.1:$sink_port/" ||
  { echo "the TLS sink did not take the file"; exit 1; }
sink_in_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
t0=$(now)
"${on_client[@]}" curl -skf -o - "https://127.0.0.1:$sink_port/source" |
  "${on_client[@]}" cmp -s - "$work/source.bin" || { echo "the TLS sink did not send the file"; exit 1; }
sink_out_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
t0=$(now)
"${on_client[@]}" curl -skf -o "$work/copy/from-sink.bin" "https://127.0.0.1:$sink_port/source" ||
  { echo "the TLS sink did not send the file"; exit 1; }
sync
sink_saved_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')

ratio() { awk -v c="$cp_s" -v s="$1" 'BEGIN { printf "%.2f", c / s }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r >= 0.5 && g < 65536) ? "ok" : "BELOW TARGET" }'; }
echo "file exchange transfers of $mib MiB (cp and the download followed by sync; the upload kept by the client)"
echo "  cp:                    $(rate "$cp_s") MB/s (load $cp_load)"
echo "  download (page->type): $(rate "$down_s") MB/s, ratio to cp $(ratio "$down_s") (target >= 0.5)," \
  "vrk-api peak RSS growth $((down_growth / 1024)) MB (target < 64): $(verdict "$(ratio "$down_s")" "$down_growth") (load $down_load)"
echo "    bare TLS: curl -> sink $(rate "$sink_in_s") MB/s, ratio to cp $(ratio "$sink_in_s") (nothing stored; load $sink_load)"
echo "  upload (type->page):   $(rate "$up_s") MB/s, ratio to cp $(ratio "$up_s") (target >= 0.5)," \
  "vrk-api peak RSS growth $((up_growth / 1024)) MB (target < 64): $(verdict "$(ratio "$up_s")" "$up_growth") (load $up_load)"
echo "    bare TLS: sink -> curl $(rate "$sink_out_s") MB/s, ratio to cp $(ratio "$sink_out_s")"
echo "    saved to disk by curl and synced: $(rate "$saved_s") MB/s, ratio to cp $(ratio "$saved_s") (load $saved_load);" \
  "bare TLS the same way $(rate "$sink_saved_s") MB/s, ratio to cp $(ratio "$sink_saved_s")"
