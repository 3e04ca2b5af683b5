# The shared set-up of the benchmarks; sourced by them, never run alone.
#
#   bench_prepare [wrk]    builds when needed (BUILD_DIR: another build folder),
#                          installs wrk when asked; makes $work with a TLS pair
#                          and the demo scenario, removed on exit
#   start_api [options]    starts vrk-api on a free port ($port, pid $api) with
#                          the simulator as card-access service; waits until it answers
#   start_bare_simulator   starts a simulator of its own with the same scenario
#                          in $work/bare on a free port ($sim_port, pid $sim),
#                          for the bare calls; waits until it listens
#   rss / fds              vrk-api's resident memory (kB) / open descriptors

build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

bench_prepare() {
  if [ "${1:-}" = wrk ] && ! command -v wrk >/dev/null; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq wrk >/dev/null
  fi
  [ -x "$build/src/vrk-api" ] && [ -x "$build/tests/doubles/sandbox/bin/vrk-sandbox-service" ] || {
    [ -z "${BUILD_DIR:-}" ] || { echo "no vrk-api in $build"; exit 1; }
    scripts/setup >/dev/null
  }
  work=$(mktemp -d)
  trap bench_cleanup EXIT
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/vrk.pem" -out "$work/vrk.cer" 2>/dev/null
  cp scripts/demo-scenario.json "$work/scenario.json"
}

bench_cleanup() {
  [ -n "${api:-}" ] && { kill "$api" 2>/dev/null || true; wait "$api" 2>/dev/null || true; }
  [ -n "${sim:-}" ] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  # The card-access simulators vrk-api started run in the work folder.
  for p in $(pgrep -f vrk-sandbox-service || true); do
    [ "$(readlink "/proc/$p/cwd" 2>/dev/null)" = "$work" ] && kill "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}

start_api() {
  port=58600
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  VRK_SIM_SCENARIO=$work/scenario.json "$build/src/vrk-api" -U "$work" --standalone -p "$port" \
    -r "$build/tests/doubles/sandbox/bin" "$@" >"$work/api.log" 2>&1 &
  api=$!
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://localhost:$port/device-key" && return 0
    sleep 0.1
  done
  echo "vrk-api does not answer"; cat "$work/api.log"; exit 1
}

start_bare_simulator() {
  mkdir -p "$work/bare"
  sim_port=$((port + 1))
  while (exec 3<>"/dev/tcp/127.0.0.1/$sim_port") 2>/dev/null; do sim_port=$((sim_port + 1)); done
  (cd "$work/bare" && VRK_SIM_SCENARIO=$work/scenario.json exec "$build/tests/doubles/sandbox/bin/vrk-sandbox-service" \
    grpc.server_address=localhost "grpc.port=$sim_port" grpc.log.file.path=.) >"$work/bare/sim.log" 2>&1 &
  sim=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$sim_port") 2>/dev/null && return 0
    sleep 0.1
  done
}

rss() { awk '/VmRSS/ {print $2}' "/proc/$api/status"; }
fds() { ls "/proc/$api/fd" | wc -l; }
