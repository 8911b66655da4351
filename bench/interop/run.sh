#!/usr/bin/env bash
# Side by side against the real Player server with Stage, in one run:
#   bench/interop/run.sh BUILD [SYSTEM_PLAYER_BUILD] [SECONDS]
# BUILD is a default (Release) build with the benchmarks, SYSTEM_PLAYER_BUILD one made
# with -DTOVRIN_SYSTEM_PLAYER=ON (for the console rows), SECONDS the length of the server
# CPU rounds (60). Starts a private Xvfb and the kit's Player server with Stage
# (camera.cfg) on a free port, runs bench_interop_layer and bench_interop_real against it,
# the console's start rows of bench_system_console of both builds, then the same client
# workload (one client, data rounds at 10 Hz, 320x240 camera) against tovrin-sim and
# against Stage (bench/interop/camera320.world), and prints the ratios.
set -euo pipefail

build=$(cd "${1:?usage: run.sh BUILD [SYSTEM_PLAYER_BUILD] [SECONDS]}" && pwd)
player_build=${2:-}
seconds=${3:-60}
[[ -n $player_build ]] && player_build=$(cd "$player_build" && pwd)
kit=$(sed -n 's/^TOVRIN_INTEROP_KIT:INTERNAL=//p' "$build/CMakeCache.txt")
if [[ -z $kit || ! -x $build/bench/bench_interop_real ]]; then
    echo "run.sh: $build has no Player kit or no bench_interop_real; see bench/README.md" >&2
    exit 1
fi

work=$(mktemp -d /tmp/tovrin-bench-interop.XXXXXX)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until a Player banner comes from 127.0.0.1:$1 (30 s at most).
wait_banner() {
    python3 - "$1" <<'PY'
import socket, sys, time
end = time.time() + 30
while time.time() < end:
    try:
        with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2) as s:
            if s.recv(32).startswith(b"Player v."):
                sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
PY
}

exec 5>"$work/display"
setsid Xvfb -displayfd 5 -screen 0 1024x768x24 +extension GLX -nolisten tcp 2>"$work/xvfb.log" &
pids+=($!)
exec 5>&-
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")

# Starts the kit's server with config $1 in the background; sets server_pid and port.
start_stage() {
    port=$(free_port)
    setsid "$kit/bin/player-kit-server" "$1" "$port" >"$work/player.log" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
    wait_banner "$port" || { cat "$work/player.log" >&2; exit 1; }
}
stop_server() {
    kill -TERM -- "-$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}

cd "$work"
echo "== client libraries against Player + Stage (camera.cfg, 32x24)"
start_stage camera.cfg
for lib in layer real; do
    "$build/bench/bench_interop_$lib" "$port" --benchmark_format=json \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        >"$work/$lib.json" 2>"$work/$lib.err"
done
stop_server

echo "== console start-to-shown and memory"
"$build/bench/bench_system_console" --benchmark_filter='^start/tovrin/' --benchmark_format=json \
    >"$work/console-layer.json" 2>/dev/null
if [[ -n $player_build ]]; then
    "$player_build/bench/bench_system_console" --benchmark_filter='^start/tovrin/' \
        --benchmark_format=json >"$work/console-real.json" 2>/dev/null
fi

# CPU seconds (utime + stime) of process $1 so far.
cpu_seconds() {
    python3 -c 'import os,sys; f=open("/proc/%s/stat"%sys.argv[1]).read().rsplit(")",1)[1].split(); print((int(f[11])+int(f[12]))/os.sysconf("SC_CLK_TCK"))' "$1"
}
# The workload against port $2 of server process $1; prints the server's CPU seconds.
server_cpu() {
    local before after
    before=$(cpu_seconds "$1")
    "$build/bench/bench-interop-workload" "$2" "$seconds" 10 >"$work/workload.out"
    after=$(cpu_seconds "$1")
    python3 -c "print($after - $before)"
}

echo "== server CPU: one client, 10 Hz rounds, 320x240 camera, ${seconds} s each"
"$build/simulator/tovrin-sim" --port 0 --camera 320x240 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
pids+=("$sim_pid")
for _ in $(seq 100); do grep -q listening "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
sim_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/sim.out")
sim_cpu=$(server_cpu "$sim_pid" "$sim_port")
sim_rounds=$(cat "$work/workload.out")
kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true

start_stage "$build/bench/interop/camera320.cfg"
stage_cpu=$(server_cpu "$server_pid" "$port")
stage_rounds=$(cat "$work/workload.out")
stop_server

python3 - "$work" "$sim_cpu" "$stage_cpu" "$seconds" "$sim_rounds" "$stage_rounds" <<'PY'
import json, os, sys
work, sim_cpu, stage_cpu, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]

def medians(path):
    out = {}
    if not os.path.exists(path):
        return out
    plain = {}
    for b in json.load(open(path))["benchmarks"]:
        name = b.get("run_name", b["name"]).split("/iterations")[0].split("/repeats")[0]
        if b.get("aggregate_name") == "median":
            out[name] = b
        elif "aggregate_name" not in b:
            plain.setdefault(name, b)
    return {**plain, **out}

layer, real = medians(work + "/layer.json"), medians(work + "/real.json")
print("\n| figure | layer | real libplayerc++ | ratio | goal |")
print("|---|---|---|---|---|")
for name, goal in (("SetSpeed", 0.2), ("ConnectBothProxies", 1.0), ("ReadSaveFrame", 1.0)):
    a, b = layer[name], real[name]
    print(f"| {name} | {a['real_time']:.4g} {a['time_unit']} | {b['real_time']:.4g} {b['time_unit']} "
          f"| {a['real_time'] / b['real_time']:.3f}x | <= {goal}x |")

cl, cr = medians(work + "/console-layer.json"), medians(work + "/console-real.json")
for key, label, unit in (("real_time", "start-to-shown", None), ("rss_kB", "resident memory", "kB")):
    for name in sorted(cl):
        a = cl[name]
        b = cr.get(name)
        va = a[key]
        ua = unit or a["time_unit"]
        if b:
            vb = b[key]
            print(f"| console {label} ({name}) | {va:.4g} {ua} | {vb:.4g} {ua} | {va / vb:.3f}x | <= 1.0x |")
        else:
            print(f"| console {label} ({name}) | {va:.4g} {ua} | (no system-player build given) | | |")

print(f"| server CPU over {seconds} s | tovrin-sim {sim_cpu:.2f} s ({sys.argv[5]}) "
      f"| Stage {stage_cpu:.2f} s ({sys.argv[6]}) | {sim_cpu / stage_cpu:.3f}x | <= 0.5x |")
PY
