#!/usr/bin/env bash
# Side by side against the real Player server with Stage, in one run:
#   bench/interop/run.sh BUILD [SYSTEM_PLAYER_BUILD] [SECONDS]
# BUILD is a default (Release) build with the benchmarks, SYSTEM_PLAYER_BUILD one made
# with -DTOVRIN_SYSTEM_PLAYER=ON (for the console rows), SECONDS the length of one server
# CPU pass (20). Starts a private Xvfb; runs bench_interop_layer and bench_interop_real
# against the kit's Player server with Stage (camera.cfg) and against tovrin-sim, the
# console's start rows of bench_system_console of both builds, then the same client
# workload (one client, data rounds at 10 Hz, 320x240 camera) against tovrin-sim and
# against Stage (bench/interop/camera320.world), and prints the ratios (abba.py).
#
# Every comparison first runs each side once untimed against the running server (a
# freshly started Stage turns its main loop slowly for its first 15 to 20 s), then
# TOVRIN_ABBA_BLOCKS (3) blocks of a, b, b, a, each its own process: a server that warms
# up or slows down during the run favours neither side.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD [SYSTEM_PLAYER_BUILD] [SECONDS]}" && pwd)
player_build=${2:-}
seconds=${3:-20}
[[ -n $player_build ]] && player_build=$(cd "$player_build" && pwd)
kit=$(sed -n 's/^TOVRIN_INTEROP_KIT:INTERNAL=//p' "$build/CMakeCache.txt")
if [[ -z $kit || ! -x $build/bench/bench_interop_real ]]; then
    echo "run.sh: $build has no Player kit or no bench_interop_real; see bench/README.md" >&2
    exit 1
fi

work=$(mktemp -d /tmp/tovrin-bench-interop.XXXXXX)
results=$build/bench/interop-results   # the JSON of this run, kept
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$results"
    mkdir -p "$results"
    cp "$work"/*.json "$results"/ 2>/dev/null || true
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

blocks=${TOVRIN_ABBA_BLOCKS:-3}

# abba SECTION RUN_A RUN_B: RUN_x OUT runs side x once, its JSON to OUT.
abba() {
    local section=$1 run_a=$2 run_b=$3 block
    "$run_a" "$work/warm.json"
    "$run_b" "$work/warm.json"
    for block in $(seq "$blocks"); do
        "$run_a" "$work/$section.a.$block.1.json"
        "$run_b" "$work/$section.b.$block.1.json"
        "$run_b" "$work/$section.b.$block.2.json"
        "$run_a" "$work/$section.a.$block.2.json"
    done
    rm -f "$work/warm.json"
}

client_bench() { # LIB OUT, against $port
    "$build/bench/bench_interop_$1" "$port" --benchmark_format=json \
        --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        >"$2" 2>>"$work/bench.err"
}
layer_bench() { client_bench layer "$1"; }
real_bench() { client_bench real "$1"; }

# Starts tovrin-sim with the arguments given in the background; sets sim_pid and sim_port.
start_sim() {
    "$build/simulator/tovrin-sim" --port 0 "$@" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    pids+=("$sim_pid")
    for _ in $(seq 100); do grep -q listening "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
    sim_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/sim.out")
}

cd "$work"
echo "== load: $(cat /proc/loadavg)"
echo "== client libraries against Player + Stage (camera.cfg, 32x24)"
start_stage camera.cfg
abba stage layer_bench real_bench
stop_server

echo "== client libraries against tovrin-sim"
# At its highest rate; the benchmark waits out a step between rounds untimed.
start_sim --rate 1000
port=$sim_port
abba sim layer_bench real_bench
kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true

if [[ -n $player_build ]]; then
    echo "== console start-to-shown and memory, both builds"
    console_bench() { # BUILD OUT
        "$1/bench/bench_system_console" --benchmark_filter='^start/tovrin/' \
            --benchmark_out="$2" --benchmark_out_format=json >/dev/null 2>&1
    }
    console_layer() { console_bench "$build" "$1"; }
    console_real() { console_bench "$player_build" "$1"; }
    abba console console_layer console_real
fi

# CPU seconds (utime + stime) of process $1 so far.
cpu_seconds() {
    python3 -c 'import os,sys; f=open("/proc/%s/stat"%sys.argv[1]).read().rsplit(")",1)[1].split(); print((int(f[11])+int(f[12]))/os.sysconf("SC_CLK_TCK"))' "$1"
}
# The workload against port $2 of server process $1; writes the server's CPU seconds and
# the rounds to $3.
server_cpu() {
    local before after
    before=$(cpu_seconds "$1")
    "$build/bench/bench-interop-workload" "$2" "$seconds" 10 >"$work/workload.out"
    after=$(cpu_seconds "$1")
    python3 -c 'import json,sys; print(json.dumps({"cpu_s": float(sys.argv[2]) - float(sys.argv[1]), "rounds": sys.argv[3]}))' \
        "$before" "$after" "$(cat "$work/workload.out")" >"$3"
}

echo "== server CPU: one client, 10 Hz rounds, 320x240 camera, ${seconds} s a pass"
start_sim --camera 320x240
start_stage "$build/bench/interop/camera320.cfg"
sim_cpu() { server_cpu "$sim_pid" "$sim_port" "$1"; }
stage_cpu() { server_cpu "$server_pid" "$port" "$1"; }
abba server-cpu sim_cpu stage_cpu
stop_server
kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true

echo "== load: $(cat /proc/loadavg)"
python3 "$here/abba.py" "$work"
