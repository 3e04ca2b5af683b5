# The shared set-up of the benchmarks; sourced by them, never run alone.
#
#   Cores: the servers (vrk-api, vrk-reg, the simulators, nginx, openssl's
#   signing rate, the bare programs: a baseline runs where vrk-api runs) and
#   the load clients (wrk, curl) run pinned apart within the cores this
#   script may run on: "${on_server[@]}"
#   and "${on_client[@]}" prefix a command (taskset), $cores counts the
#   servers' cores (their workers), $client_cores the clients' (wrk threads).
#   With a single core both share it (said at the start).
#   The load average is printed at the start and at the end, and beside each
#   figure show_load prints.
#
#   bench_prepare [wrk]    builds when needed (BUILD_DIR: another build folder),
#                          installs wrk when asked; makes $work with a TLS pair
#                          and the demo scenario, removed on exit
#   free_port              a free loopback port below the outgoing-connection range
#   load_average           the 1, 5 and 15 minute load averages
#   start_api [options]    starts vrk-api on a free port ($port, pid $api) with
#                          the simulator as card-access service; waits until it answers
#   start_registry [options]
#                          vrk-reg with device keys in $work (its answers are
#                          signed) on a free port ($port, pid $api), its token
#                          $token and the client marker $marker; waits until
#                          it answers
#   start_bare_simulator   starts a simulator of its own with the same scenario
#                          in $work/bare on a free port ($sim_port, pid $sim),
#                          for the bare calls; waits until it listens
#   rss / fds              vrk-api's resident memory (kB) / open descriptors
#   json_post_lua <body>  a wrk script that POSTs the JSON body with the
#                          client marker ($marker)
#   wrk_load <url> [wrk options]
#                          wrk with $client_cores threads, $connections connections for
#                          $seconds: "<requests/s> <p50> <p99> [error line]"
#   show_load "<wrk_load line>"
#                          "<r> requests/s, p50 <p50>, p99 <p99> [errors] (load <1 min>)"
#   wrk_requests <wrk output file>
#                          the requests wrk made
#   run_bare <name> <program> [arguments]
#                          a bare program (bench/bare_*.cpp) where vrk-api runs,
#                          on the servers' cores, never the clients': its
#                          figures pass through, its last line ("cpu <seconds>
#                          <operations>", bench/bare_cpu.hpp) is taken off and
#                          its CPU per operation kept for show_cpu
#   api_cpu_mark           notes vrk-api's CPU so far (pid $api: utime + stime
#                          of /proc/<pid>/stat, every thread's)
#   api_cpu <operations>   vrk-api's CPU since api_cpu_mark, per operation (ms)
#   show_cpu <vrk-api's ms> [<label> <name>]...
#                          "CPU per operation: vrk-api <ms> ms, <label> <ms> ms
#                          (bare / vrk-api <ratio>), ..." beside the bare runs
#                          of those names: the figure that holds on a busy host
#   start_nginx <location> nginx (nginx-light, installed when missing) with $cores
#                          workers serving <location> (an nginx location block)
#                          over HTTPS with $work's pair and vrk-api's TLS
#                          versions, suites and groups on a free port
#                          ($nginx_port, pid $nginx_pid); waits for /alive
#   stop_nginx
#   rsa_sign_rate          `openssl speed -multi $cores rsa2048` signatures/s
#   allowed_cpus           the cores this script may run on (its affinity, as
#                          taskset or the CI runner gave it), one a line: a
#                          bench that pins splits within them, never beyond
#   steal_mark / steal_share
#                          the share of the bench cores' time the host gave to
#                          other guests (steal, /proc/stat) since the mark: the
#                          cores are quiet only when it is near 0 %
#   quiet_note             "load <1 min>, host steal <share>" since steal_mark
#   median                 the median of the numbers on standard input
#   wrk_whole <wrk output file> <seconds>
#                          fails the bench, with a line saying so, unless wrk
#                          ran its whole <seconds> (wrk stops early on SIGINT
#                          and prints its figures as a whole run's)
#   bench_fail <why>       ends the bench with "== <why>; the bench fails" and
#                          exit code 1, also from within a command substitution
#   A script cut off by SIGINT (Ctrl-C, a runner's cancel), SIGTERM or SIGHUP
#   fails with a line saying so (bench_cut_off), whatever the program it was
#   running made of the signal.
#   wrk_round <url> [wrk options]
#                          one vrk-api run of a round: wrk as wrk_load for
#                          $round_seconds (its output in $work/round.txt),
#                          "<requests/s> <requests>"; fails unless every
#                          request answered 2xx
#   curl_round <curl config> <requests>
#                          one vrk-api run of a round: the requests of a curl
#                          config (-K) one after the other on one connection,
#                          "<requests/s> <requests>"; fails unless every one
#                          answered 200
#   rounds_with_bare <what> <bare name>...
#                          three rounds alternating vrk-api with the bare
#                          programs: each runs the script's api_round (prints
#                          "<rate> <operations>" of one vrk-api run; vrk-api's
#                          CPU is marked before it) then bare_round <name> for
#                          each bare (prints its rate, through run_bare
#                          <name>); prints each round's rates, ratios, CPU per
#                          operation and quiet_note, then per bare the median
#                          of the three ratios "<what> / <bare name>"

build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

bench_prepare() {
  if [ "${1:-}" = wrk ] && ! command -v wrk >/dev/null; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq wrk >/dev/null
  fi
  [ -x "$build/src/vrk-api" ] && [ -x "$build/tests/doubles/sandbox/bin/vrk-sandbox-service" ] || {
    [ -z "${BUILD_DIR:-}" ] || { echo "no vrk-api in $build"; exit 1; }
    # A fresh checkout: the build first, with its progress lines (the rest
    # into the log); each script then builds the bare programs it needs.
    mkdir -p "$build"
    echo "== no build yet: building first (scripts/setup, whole log in $build/setup.log)"
    local built
    set +e
    scripts/setup 2>&1 | tee "$build/setup.log" | grep --line-buffered -E '^(setup:|\[[0-9]+/[0-9]+\] )'
    built=${PIPESTATUS[0]}
    set -e
    [ "$built" -eq 0 ] || { tail -n 40 "$build/setup.log"; echo "the build failed"; exit 1; }
  }
  work=$(mktemp -d)
  trap bench_cleanup EXIT
  steal_mark
  run_steal_at=$steal_at
  echo "== load average at the start: $(load_average); servers on cores $server_cpus, clients on $client_cpus"
  [ "$server_cpus" != "$client_cpus" ] || echo "== one core only: servers and clients share it"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/vrk.pem" -out "$work/vrk.cer" 2>/dev/null
  scripts/demo-scenario "$work" >/dev/null
}

bench_cleanup() {
  [ -z "${run_steal_at:-}" ] || steal_at=$run_steal_at
  echo "== load average at the end: $(load_average); host steal over the run $(steal_share)"
  [ -n "${api:-}" ] && { kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; }
  [ -n "${sim:-}" ] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  [ -n "${nginx_pid:-}" ] && { kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }
  [ -n "${standin:-}" ] && { kill "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true; }
  # The card-access simulators vrk-api started run in the work folder.
  for p in $(pgrep -f vrk-sandbox-service || true); do
    [ "$(readlink "/proc/$p/cwd" 2>/dev/null)" = "$work" ] && kill "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}

free_port() { python3 "$root/tests/support/ports.py"; }

load_average() { cut -d' ' -f1-3 /proc/loadavg; }

start_api() {
  port=$(free_port)
  VRK_SIM_SCENARIO=$work/scenario.json "${on_server[@]}" "$build/src/vrk-api" -U "$work" --standalone -p "$port" \
    -r "$build/tests/doubles/sandbox/bin" "$@" >"$work/api.log" 2>&1 &
  api=$!
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://localhost:$port/device-key" && return 0
    sleep 0.1
  done
  echo "vrk-api does not answer"; cat "$work/api.log"; exit 1
}

start_registry() {
  [ -x "$build/src/vrk-reg" ] || cmake --build "$build" --target vrk-reg >/dev/null
  # The device keys: base64 of the DER forms.
  openssl genrsa 2048 2>/dev/null >"$work/device.pem"
  openssl rsa -in "$work/device.pem" -traditional -outform DER 2>/dev/null | base64 -w0 >"$work/device.priv"
  openssl rsa -in "$work/device.pem" -pubout -outform DER 2>/dev/null | base64 -w0 >"$work/device.pub"
  token=bench-registry-token
  marker=${VRK_CLIENT_MARKER:-vrk-web-client}
  port=$(free_port)
  VRK_REG_TOKEN=$token "${on_server[@]}" "$build/src/vrk-reg" -U "$work" -s 127.0.0.1 -p "$port" "$@" >"$work/reg.log" 2>&1 &
  api=$!
  for _ in $(seq 100); do curl -skf -o /dev/null "https://127.0.0.1:$port/alive" && return 0; sleep 0.1; done
  echo "vrk-reg does not answer"; cat "$work/reg.log"; exit 1
}

start_bare_simulator() {
  mkdir -p "$work/bare"
  sim_port=$(free_port)
  (cd "$work/bare" && VRK_SIM_SCENARIO=$work/scenario.json exec "${on_server[@]}" "$build/tests/doubles/sandbox/bin/vrk-sandbox-service" \
    grpc.server_address=localhost "grpc.port=$sim_port" grpc.log.file.path=.) >"$work/bare/sim.log" 2>&1 &
  sim=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$sim_port") 2>/dev/null && return 0
    sleep 0.1
  done
}

rss() { awk '/VmRSS/ {print $2}' "/proc/$api/status"; }
fds() { ls "/proc/$api/fd" | wc -l; }

# wrk's threads: one per client core, but no more than the connections (wrk
# refuses fewer connections than threads).
wrk_threads() { echo $((connections < client_cores ? connections : client_cores)); }

json_post_lua() {
  cat <<LUA
wrk.method = "POST"
wrk.body = '$1'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-CSRF-Token"] = "$marker"
LUA
}

wrk_load() {
  local url=$1; shift
  "${on_client[@]}" wrk -t "$(wrk_threads)" -c "$connections" -d "${seconds}s" --latency "$@" "$url" >"$work/wrk.txt"
  wrk_whole "$work/wrk.txt" "$seconds"
  awk '/Requests\/sec/ {r=$2} $1 == "50%" {p50=$2} $1 == "99%" {p99=$2} /Non-2xx|Socket errors/ {e=$0}
       END {printf "%s %s %s %s\n", r, p50, p99, e}' "$work/wrk.txt"
}

show_load() { set -- $1; printf '%s requests/s, p50 %s, p99 %s %s (load %s)\n' "$1" "$2" "$3" "${*:4}" "$(cut -d' ' -f1 /proc/loadavg)"; }

wrk_requests() { awk '/requests in/ { print $1 }' "$1"; }

# wrk's "<n> requests in <time>, ..." line: the time it ran, in seconds.
wrk_seconds() {
  awk '/requests in/ { t = $4; sub(/,$/, "", t); f = 1
                        if (t ~ /us$/) f = 1e-6; else if (t ~ /ms$/) f = 1e-3
                        else if (t ~ /m$/) f = 60; else if (t ~ /h$/) f = 3600
                        sub(/[a-z]+$/, "", t); printf "%.2f\n", t * f; exit }' "$1"
}

wrk_whole() {
  local ran
  ran=$(wrk_seconds "$1")
  awk -v r="${ran:-0}" -v s="$2" 'BEGIN { exit !(r >= 0.95 * s) }' ||
    bench_fail "cut off: wrk ran ${ran:-no time} s of its $2 s, so its figures are of no whole run"
}

run_bare() {
  local name=$1; shift
  "${on_server[@]}" "$@" >"$work/bare-$name.out" || return
  grep -v '^cpu ' "$work/bare-$name.out" || true
  awk '$1 == "cpu" { if ($3 > 0) printf "%.3f\n", 1000 * $2 / $3; else print "n/a" }' \
    "$work/bare-$name.out" >"$work/bare-$name.cpu"
  awk '$1 == "cpu" { if ($3 > 0 && NF >= 5) printf "%.1f (voluntary %.1f)\n", $4 / $3, $5 / $3
                     else if ($3 > 0 && NF >= 4) printf "%.1f\n", $4 / $3; else print "n/a" }' \
    "$work/bare-$name.out" >"$work/bare-$name.switches"
}

# utime + stime of a process, every thread's (clock ticks); the command name in
# parentheses may hold blanks, so the fields are counted after it.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# Context switches of a process, the sum over the threads it has now (a thread
# that has ended takes its count along: vrk-api's threads live as long as it).
# With "voluntary", only the waits its threads chose (the others are the
# scheduler's: another program wanted the core).
switches() {
  local which=ctxt_switches
  [ "${2:-}" = voluntary ] && which=^voluntary_ctxt_switches
  cat /proc/"$1"/task/*/status 2>/dev/null | awk -v w="$which" '$0 ~ w { s += $2 } END { print s + 0 }'
}

api_cpu_mark() {
  api_cpu_at=$(cpu_ticks "$api"); api_switches_at=$(switches "$api"); api_voluntary_at=$(switches "$api" voluntary)
}

# vrk-api's context switches per operation since api_cpu_mark, and the voluntary ones.
api_switches() {
  awk -v s="$(($(switches "$api") - api_switches_at))" -v v="$(($(switches "$api" voluntary) - api_voluntary_at))" \
    -v n="$1" 'BEGIN { if (n > 0) printf "%.1f (voluntary %.1f)\n", s / n, v / n; else print "n/a" }'
}

show_switches() {
  local api_per=$1 line; shift
  line="context switches per operation: vrk-api $api_per"
  for name in "$@"; do line+=", $name $(cat "$work/bare-$name.switches" 2>/dev/null || echo n/a)"; done
  echo "$line"
}

api_cpu() {
  awk -v t="$(($(cpu_ticks "$api") - api_cpu_at))" -v hz="$(getconf CLK_TCK)" -v n="$1" \
    'BEGIN { if (n > 0) printf "%.3f\n", 1000 * t / hz / n; else print "n/a" }'
}

# "<ms> ms", or "n/a" when there is no figure.
cpu_ms() { case $1 in n/a | "") echo n/a ;; *) echo "$1 ms" ;; esac; }

show_cpu() {
  local api_ms=$1 bare_ms line; shift
  line="CPU per operation: vrk-api $(cpu_ms "$api_ms")"
  while [ $# -ge 2 ]; do
    bare_ms=$(cat "$work/bare-$2.cpu" 2>/dev/null || echo n/a)
    line+=", $1 $(cpu_ms "$bare_ms")$(awk -v b="$bare_ms" -v a="$api_ms" \
      'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf " (bare / vrk-api %.2f)", b / a }')"
    shift 2
  done
  echo "$line"
}

# vrk-api's TLS suites and groups, read from src/http/tls.cpp (a constant's
# string pieces joined), for nginx to offer the same.
tls_setting() {
  awk -v name="$1" '$0 ~ "constexpr const char\\* " name " =" { on = 1 } on { print } on && /;/ { exit }' \
    "$root/src/http/tls.cpp" | grep -o '"[^"]*"' | tr -d '"\n'
}

start_nginx() {
  if ! command -v nginx >/dev/null; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq nginx-light >/dev/null
  fi
  local vrk_tls12_ciphers vrk_tls13_suites vrk_tls_groups
  vrk_tls12_ciphers=$(tls_setting kTls12Ciphers) vrk_tls13_suites=$(tls_setting kTls13Suites) vrk_tls_groups=$(tls_setting kGroups)
  [ -n "$vrk_tls12_ciphers" ] && [ -n "$vrk_tls13_suites" ] && [ -n "$vrk_tls_groups" ] ||
    { echo "cannot read vrk-api's TLS settings from src/http/tls.cpp"; exit 1; }
  nginx_port=$(free_port)
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $cores;
# Workers as this account (ignored unless root), so they read files in \$work.
user $(id -un);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/vrk.cer;
    ssl_certificate_key $work/vrk.pem;
    # vrk-api's TLS settings (src/http/tls.cpp): TLS 1.2 and 1.3, the same
    # suites, groups and client preference (nginx 1.22 leaves 1.3 out unless told).
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $vrk_tls12_ciphers;
    ssl_conf_command Ciphersuites $vrk_tls13_suites;
    ssl_ecdh_curve $vrk_tls_groups;
    ssl_prefer_server_ciphers off;
    $1
  }
}
CONF
  "${on_server[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  for _ in $(seq 50); do curl -skf "https://127.0.0.1:$nginx_port/alive" >/dev/null && break; sleep 0.1; done
}

stop_nginx() { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=; }

rsa_sign_rate() { "${on_server[@]}" openssl speed -multi "$cores" -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6; exit}'; }

# Steal and total ticks of the bench cores ("cpuN" lines of /proc/stat).
steal_ticks() {
  awk -v cpus="$(allowed_cpus | tr '\n' ' ')" '
    BEGIN { n = split(cpus, list, " "); for (i = 1; i <= n; i++) mine["cpu" list[i]] = 1 }
    $1 in mine { steal += $9; total += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }
    END { print steal, total }' /proc/stat
}

steal_mark() { steal_at=$(steal_ticks); }

steal_share() {
  awk -v was="$steal_at" -v now="$(steal_ticks)" 'BEGIN {
    split(was, a, " "); split(now, b, " ")
    if (b[2] > a[2]) printf "%.0f %%\n", 100 * (b[1] - a[1]) / (b[2] - a[2]); else print "n/a" }'
}

quiet_note() { echo "load $(cut -d' ' -f1 /proc/loadavg), host steal $(steal_share)"; }

wrk_round() {
  local url=$1 errors; shift
  "${on_client[@]}" wrk -t "$(wrk_threads)" -c "$connections" -d "${round_seconds}s" "$@" "$url" >"$work/round.txt"
  wrk_whole "$work/round.txt" "$round_seconds"
  errors=$(awk '/Non-2xx|Socket errors/' "$work/round.txt")
  [ -z "$errors" ] || { echo "not every request of the round answered 2xx: $errors" >&2; tail -20 "$work/api.log" >&2; return 1; }
  echo "$(awk '/Requests\/sec/ {print $2}' "$work/round.txt") $(wrk_requests "$work/round.txt")"
}

curl_round() {
  local start end ok
  start=$(date +%s.%N)
  "${on_client[@]}" curl -sSk -K "$1" >"$work/codes.txt" || true
  end=$(date +%s.%N)
  ok=$(grep -c '^200$' "$work/codes.txt" || true)
  [ "$ok" -eq "$2" ] || { echo "only $ok of $2 requests answered 200" >&2; tail -20 "$work/api.log" >&2; return 1; }
  awk -v n="$2" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f %d\n", n / (e - s), n }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

rounds_with_bare() {
  local what=$1 round name line api_line api_rate rate ratio; shift
  declare -A ratios=()
  for round in 1 2 3; do
    steal_mark
    api_cpu_mark
    api_line=$(api_round)
    api_rate=${api_line%% *}
    local api_ms; api_ms=$(api_cpu "${api_line##* }")
    local api_per; api_per=$(api_switches "${api_line##* }")
    line="  round $round  vrk-api $api_rate/s"
    for name in "$@"; do
      rate=$(bare_round "$name")
      line+=", $name ${rate}/s"
      ratio=$(awk -v r="$api_rate" -v b="$rate" 'BEGIN { if (b > 0) printf "%.2f", r / b }')
      ratios[$name]+="$ratio "
      line+=" (ratio $ratio)"
    done
    echo "$line  ($(quiet_note))"
    local cpu_args=()
    for name in "$@"; do cpu_args+=("$name" "$name"); done
    echo "           $(show_cpu "$api_ms" "${cpu_args[@]}")"
    echo "           $(show_switches "$api_per" "$@")"
  done
  for name in "$@"; do
    echo "  ratio $what / $name, median of 3 rounds: $(printf '%s\n' ${ratios[$name]} | median)"
  done
}

allowed_cpus() {
  local list part
  list=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
  for part in ${list//,/ }; do
    case $part in
      *-*) seq "${part%-*}" "${part#*-}" ;;
      *) echo "$part" ;;
    esac
  done
}

# Ends the bench with a line saying why, from the script itself or from a
# command substitution within it ("$(wrk_load ...)"), which can end only
# itself: it asks the script to end too.
bench_fail() {
  echo "== $1; the bench fails" >&2
  [ "$BASHPID" = "$$" ] || kill -USR1 "$$"
  exit 1
}
trap 'exit 1' USR1

# Without these traps bash goes on after a SIGINT whenever the program in the
# foreground handled the signal itself: wrk stops its run early, prints its
# figures and ends with 0, and the script printed them as a whole run's and
# ended with 0 as well. (A script started with SIGINT ignored, as a
# background job is, cannot trap it; wrk_whole still sees the short run.)
bench_cut_off() {
  trap - INT TERM HUP
  echo "== cut off by SIG$1 before the bench ended: its figures are of no whole run; the bench fails" >&2
  exit $((128 + $2))
}
trap 'bench_cut_off INT 2' INT
trap 'bench_cut_off TERM 15' TERM
trap 'bench_cut_off HUP 1' HUP

# The split: a quarter of the allowed cores (at least one) for the clients, the
# rest for the servers.
mapfile -t bench_cpus < <(allowed_cpus)
if [ "${#bench_cpus[@]}" -ge 2 ]; then
  client_cores=$((${#bench_cpus[@]} / 4)); [ "$client_cores" -ge 1 ] || client_cores=1
  cores=$((${#bench_cpus[@]} - client_cores))
  server_cpus=$(IFS=,; echo "${bench_cpus[*]:0:$cores}")
  client_cpus=$(IFS=,; echo "${bench_cpus[*]:$cores}")
else
  cores=1 client_cores=1
  server_cpus=${bench_cpus[0]} client_cpus=${bench_cpus[0]}
fi
on_server=(taskset -c "$server_cpus")
on_client=(taskset -c "$client_cpus")
