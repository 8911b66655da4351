#!/usr/bin/env bash
# Quick start, command 1: installs what is missing, builds the console and the simulator in
# build/, starts the simulated robot with its view window and the console connected to it.
# Closing the console stops the simulator. Snapshots land in the current directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The display is judged as the two programs judge it (os/src/Display.cpp), before anything
# is installed or built: the platforms Qt will try are QT_QPA_PLATFORM's, else Wayland and
# then X11 in a Wayland session (XDG_SESSION_TYPE=wayland), else X11 alone. X11 needs
# DISPLAY; Wayland a compositor's socket at WAYLAND_DISPLAY (wayland-0 when unset) under
# XDG_RUNTIME_DIR, or at that path when it is absolute.
wayland_name=${WAYLAND_DISPLAY:-wayland-0}
wayland_socket=$wayland_name
[[ $wayland_name == /* ]] || wayland_socket=${XDG_RUNTIME_DIR:-}/$wayland_name
wayland_there() {
    [[ -n ${WAYLAND_SOCKET:-} ]] ||
        { [[ $wayland_name == /* || -n ${XDG_RUNTIME_DIR:-} ]] && [[ -S $wayland_socket ]]; }
}
platforms=${QT_QPA_PLATFORM:-}
if [[ -z $platforms ]]; then
    platforms=xcb
    [[ ${XDG_SESSION_TYPE:-} == wayland ]] && platforms="wayland;xcb"
fi
usable=
wayland_tried=
IFS=';' read -r -a entries <<<"$platforms"
for entry in "${entries[@]}"; do
    name=${entry%%:*}
    case $name in
    "") ;;
    xcb) [[ -n ${DISPLAY:-} ]] && usable=1 ;;
    wayland*)
        wayland_tried=1
        wayland_there && usable=1
        ;;
    *) usable=1 ;; # a platform of Qt's own, such as offscreen
    esac
done
if [[ -z $usable ]]; then
    if [[ -z $wayland_tried ]] && wayland_there; then
        if [[ -n ${QT_QPA_PLATFORM:-} ]]; then
            hint="QT_QPA_PLATFORM=wayland"
        else
            hint="XDG_SESSION_TYPE=wayland or QT_QPA_PLATFORM=wayland"
        fi
        # Outside a Wayland session Qt, like the programs, does not look for it.
        echo "start: no display (DISPLAY is not set; a Wayland display \"$wayland_name\" is there: set $hint to use it)" >&2
    elif [[ -n $wayland_tried ]]; then
        if [[ $wayland_name != /* && -z ${XDG_RUNTIME_DIR:-} ]]; then
            why="XDG_RUNTIME_DIR is not set, so the Wayland display \"$wayland_name\" cannot be found"
        else
            why="no Wayland compositor at \"$wayland_socket\""
        fi
        if [[ -z ${DISPLAY:-} ]]; then
            why+=", and DISPLAY is not set"
        else
            why+=", and QT_QPA_PLATFORM=$QT_QPA_PLATFORM leaves X11 out"
        fi
        echo "start: no display for the windows: $why." >&2
    else
        echo "start: no display: set DISPLAY (X11), or WAYLAND_DISPLAY with XDG_SESSION_TYPE=wayland or QT_QPA_PLATFORM=wayland (Wayland), to open the windows." >&2
    fi
    echo "start: on a machine without a desktop, ./scripts/test.sh builds and tests everything." >&2
    exit 1
fi

"$root/scripts/install-deps.sh" build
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
