#!/usr/bin/env bash
# Start-up of vrk-api with the simulator as card-access service: the time from
# exec to its first answered GET /alive, less the fixed 750 ms pause before
# start-up's first card-access check; then, at idle two seconds later, the
# shared objects it maps (libcurl among them or not), its private memory
# (RssAnon), VmRSS and threads. The user folder keeps the device keys of a
# first start that is not counted (a first start makes them).
# Prints every run, then the minimum and the median.
# Usage: bench/startup.sh [runs] [vrk-api options...]
# BUILD_DIR names another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-10}
shift || true
. bench/common.sh
bench_prepare

"${on_client[@]}" python3 - "$build/src/vrk-api" "$build/tests/doubles/sandbox/bin" "$work" "$runs" \
  "$server_cpus" "$@" <<'PY'
import os, sys, time

api, simulators, work, runs, cpus = sys.argv[1:6]
sys.path.insert(0, "tests/support")
sys.path.insert(0, "bench")
from ports import free_port
from api_start import start_api
extra = sys.argv[6:]

def idle_figures(pid):
    objects = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and ".so" in fields[5]:
                objects.add(fields[5])
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            status[name] = value.strip()
    curl = any("/libcurl.so" in o for o in objects)
    return len(objects), curl, status["RssAnon"], status["VmRSS"], status["Threads"]

times = []
for run in range(-1, int(runs)):
    port = free_port()
    env = dict(os.environ, VRK_SIM_SCENARIO=f"{work}/scenario.json")
    api_process, beyond = start_api(["taskset", "-c", cpus, api, "-U", work, "--standalone", "-p", str(port),
                                     "-r", simulators] + extra, env, port, f"{work}/api.log")
    time.sleep(2)
    objects, curl, anon, rss, threads = idle_figures(api_process.pid)
    api_process.terminate()
    api_process.wait()
    if run < 0:
        continue
    times.append(beyond)
    print(f"run {run + 1}: {beyond:.1f} ms beyond the pause; {objects} shared objects mapped"
          f" (libcurl: {'yes' if curl else 'no'}); RssAnon {anon}, VmRSS {rss}, {threads} threads", flush=True)
times.sort()
print(f"== beyond the pause: min {times[0]:.1f} ms, median {times[len(times) // 2]:.1f} ms over {len(times)} runs")
PY
