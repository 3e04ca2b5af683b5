#!/usr/bin/env bash
# The desktop clipboard through X11, beside the file clipboard (the test
# setting) as the baseline, measured in the same run:
#  - GET /clipboard at concurrency 1: xclip puts a word on an Xvfb session's
#    clipboard, one curl reads it (a new TLS connection each, the same for
#    both); median and p99 of curl's total time over <reads> reads, and of
#    the request alone (curl's total time less its TLS connection set-up, as
#    on a kept-alive connection; target: p99 within 5 ms through X); then the
#    time a stopped owner (SIGSTOP) takes to become the clipboard error
#    (vrk-api's bound: about 1 s);
#  - one consent pass (POST /v3/consent) over <instances> vrk-api instances,
#    each at an X session of its own with a text on its clipboard, the code
#    word on the last one's; beside the same pass over as many instances with
#    file clipboards. The instances run standalone; root registers one user
#    name per instance with vrk-reg (the last one's is root, the account the
#    instances run as, so the pass ends APPROVED), three passes each.
# Prints the ratios X / file. Servers (vrk-api, vrk-reg, Xvfb, xclip) and the
# client (curl) run on cores of their own (bench/common.sh).
# Usage: bench/clipboard.sh [reads] [instances]
# BUILD_DIR names another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
reads=${1:-200}
instances=${2:-50}
. bench/common.sh
for tool in Xvfb xclip xauth; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/setup installs it"; exit 1; }
done
bench_prepare
xservers=()
instance_pids=()
cleanup_sessions() {
  for p in "${instance_pids[@]}" "${xservers[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${instance_pids[@]}" "${xservers[@]}"; do wait "$p" 2>/dev/null || true; done
  bench_cleanup
}
trap cleanup_sessions EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
# "<median> <p99>" in ms of the seconds on standard input.
quantiles() { sort -g | awk '{ v[NR] = $1 * 1000 } END { m = v[int((NR + 1) / 2)]; p = v[int(NR * 0.99 + 0.999)]; printf "%.2f %.2f", m, p }'; }

# An Xvfb session in folder $1 with a cookie of its own; sets $display.
start_x() {
  local folder=$1 cookie fifo
  mkdir -p "$folder"
  cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  xauth -q -f "$folder/server.xauth" add :0 MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null
  fifo=$folder/ready
  mkfifo "$fifo"
  "${on_server[@]}" Xvfb -displayfd 3 -auth "$folder/server.xauth" -nolisten tcp -screen 0 320x240x8 \
    3>"$fifo" >"$folder/xvfb.log" 2>&1 &
  xservers+=($!)
  read -r number <"$fifo"
  display=:$number
  xauth -q -f "$folder/client.xauth" add "$display" MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null
}
# xclip (in the background, as a user's program) owns the clipboard of session
# folder $1 / display $2 with the text $3.
# Waits until xclip serves it (its owner may come a moment after xclip returns).
put() {
  printf '%s' "$3" | DISPLAY=$2 XAUTHORITY=$1/client.xauth "${on_server[@]}" xclip -selection clipboard -i
  for _ in $(seq 200); do
    [ "$(DISPLAY=$2 XAUTHORITY=$1/client.xauth timeout 5 xclip -o -selection clipboard 2>/dev/null)" = "$3" ] && return 0
    sleep 0.01
  done
  echo "xclip does not serve the text"; exit 1
}
# vrk-api in folder $1 with the environment given after it; sets $port, $api.
start_instance() {
  local folder=$1; shift
  mkdir -p "$folder"
  cp "$work/vrk.pem" "$work/vrk.cer" "$folder/"
  port=$(free_port)
  env "$@" VRK_REG_TOKEN=$token VRK_SIM_SCENARIO=$work/scenario.json "${on_server[@]}" "$build/src/vrk-api" \
    -U "$folder" --standalone -p "$port" -r "$build/tests/doubles/sandbox/bin" >"$folder/api.log" 2>&1 &
  api=$!
  instance_pids+=("$api")
}
wait_instance() {
  for _ in $(seq 300); do curl -sk -o /dev/null "https://localhost:$1/alive" && return 0; sleep 0.1; done
  echo "vrk-api on $1 does not answer"; exit 1
}
read_ms() {
  "${on_client[@]}" curl -sk -o "$work/answer" -w '%{time_total}\n' -H "Authorization: Bearer $token" \
    "https://localhost:$1/clipboard"
}
# One read: its total time to $2, the request alone (the time after the TLS
# connection was made) to $3.
read_both() {
  "${on_client[@]}" curl -sk -o "$work/answer" -w '%{time_appconnect} %{time_total}\n' \
    -H "Authorization: Bearer $token" "https://localhost:$1/clipboard" |
    awk -v total="$2" -v request="$3" '{ print $2 >> total; print $2 - $1 >> request }'
}

token=bench-clipboard-token
marker=${VRK_CLIENT_MARKER:-vrk-web-client}

# ---- GET /clipboard at concurrency 1 ----
start_x "$work/x"
x_display=$display
start_instance "$work/api-x" DISPLAY="$x_display" XAUTHORITY="$work/x/client.xauth"
x_port=$port
start_instance "$work/api-file" VRK_CLIPBOARD_FILE="$work/clipboard"
file_port=$port
wait_instance "$x_port"
wait_instance "$file_port"
echo "== $reads reads at concurrency 1, three rounds, X display $x_display ($(load_average))"
for round in 1 2 3; do
  : >"$work/x.times"; : >"$work/file.times"; : >"$work/x.requests"; : >"$work/file.requests"
  for i in $(seq "$reads"); do
    put "$work/x" "$x_display" "word-$i é "
    read_both "$x_port" "$work/x.times" "$work/x.requests"
    grep -q "\"data\":\"word-$i é \"" "$work/answer" || { echo "X read $i answered: $(cat "$work/answer")"; exit 1; }
    printf 'word-%s é ' "$i" >"$work/clipboard"
    read_both "$file_port" "$work/file.times" "$work/file.requests"
  done
  set -- $(quantiles <"$work/x.times"); x_median=$1 x_p99=$2
  set -- $(quantiles <"$work/file.times"); f_median=$1 f_p99=$2
  set -- $(quantiles <"$work/x.requests"); xr_median=$1 xr_p99=$2
  set -- $(quantiles <"$work/file.requests"); fr_median=$1 fr_p99=$2
  echo "round $round: X median $x_median ms, p99 $x_p99 ms; file median $f_median ms, p99 $f_p99 ms;" \
    "X / file median $(awk -v a="$x_median" -v b="$f_median" 'BEGIN { printf "%.2f", a / b }') ($(quiet_note))"
  echo "round $round, the request alone (TLS set-up taken out): X median $xr_median ms, p99 $xr_p99 ms" \
    "(target: within 5 ms); file median $fr_median ms, p99 $fr_p99 ms"
done

# A stopped owner: the error, and how long it took.
printf 'stopped owner' | DISPLAY=$x_display XAUTHORITY=$work/x/client.xauth xclip -quiet -selection clipboard -i \
  >/dev/null 2>&1 &
owner=$!
for _ in $(seq 100); do
  DISPLAY=$x_display XAUTHORITY=$work/x/client.xauth timeout 2 xclip -o -selection clipboard 2>/dev/null |
    grep -q 'stopped owner' && break
  sleep 0.05
done
kill -STOP "$owner"
stopped=$(read_ms "$x_port")
grep -q '"code":109' "$work/answer" || { echo "a stopped owner answered: $(cat "$work/answer")"; exit 1; }
kill -KILL "$owner"; wait "$owner" 2>/dev/null || true
echo "a stopped owner: the clipboard error after $(awk -v t="$stopped" 'BEGIN { printf "%.0f", t * 1000 }') ms"
for p in "${instance_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
instance_pids=()

# ---- one consent pass over the instances ----
start_registry
reg_port=$port
reg_pid=$api
instance_pids+=("$reg_pid")
register() {  # user name, port
  local body="{\"username\":\"$1\",\"hostname\":\"bench\",\"api_ip\":\"127.0.0.1\",\"api_port\":\"$2\",\"api_pid\":\"1\",\"sandbox_ip\":\"localhost\",\"sandbox_port\":\"1\",\"sandbox_pid\":\"1\",\"consent_token\":null,\"machine_id\":\"bench\",\"cors\":null}"
  curl -skf -o /dev/null -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" \
    -H "Authorization: Bearer $token" -d "$body" "https://127.0.0.1:$reg_port/v3/agents/ping"
}
me=$(id -un)
# The instances of kind $1 (x or file): started, registered, their ports in $ports.
start_pass_instances() {
  ports=()
  for i in $(seq "$instances"); do
    if [ "$1" = x ]; then
      start_x "$work/pass-x-$i"
      start_instance "$work/pass-api-$1-$i" DISPLAY="$display" XAUTHORITY="$work/pass-x-$i/client.xauth"
      displays[$i]=$display
    else
      start_instance "$work/pass-api-$1-$i" VRK_CLIPBOARD_FILE="$work/pass-clip-$i"
    fi
    ports+=("$port")
  done
  for i in $(seq "$instances"); do
    wait_instance "${ports[$((i - 1))]}"
    local name="bench-$1-$i"
    [ "$i" -lt "$instances" ] || name=$me
    register "$name" "${ports[$((i - 1))]}" || { echo "registration $i refused"; cat "$work/reg.log"; exit 1; }
  done
}
fill_clipboards() {
  for i in $(seq "$instances"); do
    local text="someone's text $i"
    [ "$i" -lt "$instances" ] || text="bench-code-word"
    if [ "$1" = x ]; then put "$work/pass-x-$i" "${displays[$i]}" "$text"
    else printf '%s' "$text" >"$work/pass-clip-$i"; fi
  done
}
pass() {
  local begin answer took
  begin=$(now)
  answer=$("${on_client[@]}" curl -sk -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" \
    -d '{"codeWord":"bench-code-word"}' "https://127.0.0.1:$reg_port/v3/consent")
  took=$(elapsed "$begin")
  printf '%s' "$answer" | grep -q '"consentState":"APPROVED"' || { echo "the pass answered: $answer"; cat "$work/reg.log"; exit 1; }
  echo "$took"
}
declare -A displays
declare -A pass_times
for kind in x file; do
  start_pass_instances "$kind"
  for round in 1 2 3; do
    fill_clipboards "$kind"
    pass >"$work/pass.out" || { cat "$work/pass.out"; exit 1; }
    pass_times[$kind-$round]=$(cat "$work/pass.out")
  done
  # Drop this kind's instances (the registry forgets them at the next pass).
  for p in "${instance_pids[@]}"; do [ "$p" = "$reg_pid" ] || kill "$p" 2>/dev/null || true; done
  for p in "${instance_pids[@]}"; do [ "$p" = "$reg_pid" ] || wait "$p" 2>/dev/null || true; done
  instance_pids=("$reg_pid")
  if [ "$kind" = x ]; then
    # One pass over the ended instances drops them from the store.
    "${on_client[@]}" curl -sk -o /dev/null -H "X-CSRF-Token: $marker" -H "Content-Type: application/json" \
      -d '{"codeWord":"none"}' "https://127.0.0.1:$reg_port/v3/consent"
  fi
done
echo "== one consent pass over $instances instances ($(quiet_note))"
for round in 1 2 3; do
  x=${pass_times[x-$round]} f=${pass_times[file-$round]}
  echo "round $round: X clipboards ${x}s, file clipboards ${f}s, X / file $(awk -v a="$x" -v b="$f" 'BEGIN { printf "%.2f", a / b }')"
done
