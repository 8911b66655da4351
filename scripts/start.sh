#!/usr/bin/env bash
# Quick start, command 1: installs what is missing, builds the console and the simulator in
# build/, starts the simulated robot with its view window and the console connected to it.
# Closing the console stops the simulator. Snapshots land in the current directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    echo "start: no display: DISPLAY (X11) or WAYLAND_DISPLAY must be set to open the windows." >&2
    echo "start: on a machine without a desktop, ./scripts/test.sh builds and tests everything." >&2
    exit 1
fi

"$root/scripts/install-deps.sh"
# Only the two programs: the tests and benchmarks are left for ./scripts/test.sh, so the
# windows open sooner. CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the build jobs. The
# build's chatter is kept in build/start-build.log and shown only when the build fails.
build="$root/build"
mkdir -p "$build"
build_log="$build/start-build.log"
echo "start: building tovrin and tovrin-sim in $build"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
        --target tovrin tovrin-sim; } >"$build_log" 2>&1; then
    cat "$build_log" >&2
    echo "start: the build failed (log above, kept in $build_log)" >&2
    exit 1
fi

run=$(mktemp -d "${TMPDIR:-/tmp}/tovrin-start.XXXXXX")
sim_pid=
cleanup() {
    if [[ -n $sim_pid ]] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Port 0: the simulator picks a free port and tells it on its first line.
"$build/simulator/tovrin-sim" --view --port 0 >"$run/sim.out" 2>"$run/sim.err" &
sim_pid=$!

port=
for ((i = 0; i < 200; i++)); do
    if [[ $(head -n 1 "$run/sim.out") =~ ^listening\ on\ [0-9.]+:([0-9]+) ]]; then
        port=${BASH_REMATCH[1]}
        break
    fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        break
    fi
    sleep 0.05
done
if [[ -z $port ]]; then
    echo "start: the simulator did not start:" >&2
    cat "$run/sim.err" >&2
    exit 1
fi

echo "start: simulated robot listening on 127.0.0.1:$port; press Connect in the console"
status=0
"$build/src/tovrin" -h 127.0.0.1 -p "$port" || status=$?
exit "$status"
