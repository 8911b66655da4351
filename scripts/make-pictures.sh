#!/usr/bin/env bash
# Remakes the README's pictures from the running programs: docs/quick-start.png (what
# start.sh shows: the simulator's view beside the console, connected, after a short drive)
# and docs/screenshot.png (the connected console alone). Runs a private X server with a
# window manager; needs the programs built in BUILD (default build/).
#   scripts/make-pictures.sh [BUILD]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for tool in Xvfb openbox xdotool import convert; do
    command -v "$tool" >/dev/null || { echo "make-pictures: $tool is missing" >&2; exit 1; }
done

run=$(mktemp -d "${TMPDIR:-/tmp}/tovrin-pictures.XXXXXX")
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$run"
}
trap cleanup EXIT

wait_for() { # what, then a command that succeeds once it is there
    local what=$1
    shift
    for ((i = 0; i < 200; i++)); do
        "$@" && return 0
        sleep 0.05
    done
    echo "make-pictures: $what did not come" >&2
    exit 1
}

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$run/display" >"$run/xvfb.log" 2>&1 &
pids+=($!)
wait_for "the X server" grep -q '^[0-9]' "$run/display"
export DISPLAY=:$(head -n 1 "$run/display")
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
openbox --sm-disable >"$run/openbox.log" 2>&1 &
pids+=($!)

cd "$run"
"$build/simulator/tovrin-sim" --view --port 0 >sim.out 2>sim.err &
pids+=($!)
wait_for "the simulator" grep -q '^listening on ' sim.out
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' sim.out)
"$build/src/tovrin" -h 127.0.0.1 -p "$port" >console.out 2>console.err &
pids+=($!)

view=$(xdotool search --sync --onlyvisible --name '^tovrin-sim$' | head -n 1)
console=$(xdotool search --sync --onlyvisible --name '^Tovrin Console' | head -n 1)
# The console beside the view's lower right corner, clear of its title bar.
xdotool windowmove --sync "$view" 0 30
xdotool windowmove --sync "$console" 650 330
xdotool windowactivate --sync "$console"
xdotool key --window "$console" alt+c
wait_for "the connection" grep -q 'Done Creating robot' console.out
# A short drive forward-left, so the view shows a path and the camera a turned picture.
xdotool keydown u
sleep 1.5
xdotool keyup u
sleep 0.5

import -window "$console" console.png
import -window root root.png
# The two windows with their frames: a client's relative position is its offset in the
# window manager's frame, whose bottom border is as wide as its side borders.
read -r x0 y0 x1 y1 < <(
    for w in "$view" "$console"; do
        xwininfo -id "$w" | awk '
            /Absolute upper-left X/ {ax=$4} /Absolute upper-left Y/ {ay=$4}
            /Relative upper-left X/ {rx=$4} /Relative upper-left Y/ {ry=$4}
            /Width:/ {w=$2} /Height:/ {h=$2}
            END {print ax - rx, ay - ry, ax + w + rx, ay + h + rx}'
    done | awk 'NR == 1 {a=$1; b=$2; c=$3; d=$4}
                {if ($1 < a) a=$1; if ($2 < b) b=$2; if ($3 > c) c=$3; if ($4 > d) d=$4}
                END {print a, b, c, d}')
convert root.png -crop "$((x1 - x0))x$((y1 - y0))+$x0+$y0" +repage -strip "$root/docs/quick-start.png"
convert console.png -strip "$root/docs/screenshot.png"
echo "make-pictures: wrote docs/quick-start.png ($((x1 - x0))x$((y1 - y0))) and docs/screenshot.png"
