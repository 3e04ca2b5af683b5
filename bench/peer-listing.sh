#!/usr/bin/env bash
# What the last-resort lookup of a peer bound to a device costs as the
# machine's sockets grow: the listing of the sockets on a connection's two
# ports (bare-peer-lookup's listing figure, each of a new connection whose
# client is bound to lo, asked with no device), in time and CPU, beside the
# exact lookup by netlink. For each count, another account (uid 2650, by
# setpriv) holds about COUNT rows in the kernel's TCP tables (loopback
# connections) and BOUND sockets that are only bound, which a listing that
# asks for every state but LISTEN also walks and hands back. The kernel walks
# one table for every network namespace, so the machine's own sockets count
# too: each figure is printed beside the machine's TCP sockets
# (/proc/net/sockstat "alloc", and its time-wait remnants) and the load average. Three runs a count. In
# vrk-api one listing runs at a time (the others wait their turn on no
# thread), so a flood of such peers costs at most this a connection, one
# after the other.
#
# Usage: bench/peer-listing.sh [counts (default "0 16000 42600")]
#        BOUND=<bound-only sockets (default 2488)> LISTINGS=<a run (default 200)>
# Needs root (another account holds the sockets). BUILD_DIR=<folder> measures
# another build (an older commit's, for a before-and-after).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
counts=${1:-"0 16000 42600"}
bound=${BOUND:-2488}
listings=${LISTINGS:-200}
rows_uid=2650

if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (another account holds the sockets)"
  exit 2
fi

. bench/common.sh
bench_prepare
cmake --build "$build" --target vrk-bench-bare-peer-lookup >/dev/null
ulimit -n "$(ulimit -Hn)"
holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; bench_cleanup' EXIT

# The machine's TCP sockets, and its time-wait remnants (which the walk passes as well).
machine_sockets() {
  awk '$1 == "TCP:" { for (i = 2; i < NF; i += 2) { if ($i == "alloc") a = $(i + 1); if ($i == "tw") t = $(i + 1) }
                      print a " (time-wait " t ")" }' /proc/net/sockstat
}

for count in $counts; do
  (exec setpriv --reuid="$rows_uid" --regid="$rows_uid" --clear-groups \
    /usr/bin/python3 "$root/bench/hold_sockets.py" "$count" "$bound") >"$work/holder.out" 2>&1 &
  holder=$!
  until grep -q ready "$work/holder.out"; do
    kill -0 "$holder" 2>/dev/null || { echo "the holder of the sockets failed"; cat "$work/holder.out"; exit 1; }
    sleep 0.2
  done
  for run in 1 2 3; do
    read -r netlink _ netlink_cpu _ listing listing_cpu < <("${on_server[@]}" "$build/bench/vrk-bench-bare-peer-lookup" 2000 1 "$listings")
    printf '%s rows + %s bound, run %s: listing %s us (CPU %s us), exact lookup %s us (CPU %s us); machine TCP sockets %s (load %s)\n' \
      "$count" "$bound" "$run" "$listing" "$listing_cpu" "$netlink" "$netlink_cpu" "$(machine_sockets)" "$(cut -d' ' -f1 /proc/loadavg)"
  done
  kill "$holder"; wait "$holder" 2>/dev/null || true
  holder=
done
