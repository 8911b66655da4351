#!/usr/bin/env bash
# End-to-end test of the real console window: a private X server (Xvfb) with a window
# manager, the robot's server, and the console driven through real X events by drive.py.
# Usage: window.sh TOVRIN TOVRIN_SIM SOURCE_DIR RUN_DIR [PLAYER_KIT PROBE]
# The server is tovrin-sim with its log; with PLAYER_KIT and PROBE it is the kit's real
# Player server with Stage (camera.cfg), whose robot PROBE watches. Without the kit that
# case is skipped (exit status 77).
# With TOVRIN_E2E_SCREENSHOT=FILE it also keeps the screenshot of the connected console.
# With TOVRIN_E2E_GUARD=TOVRIN_GUARD the console connects through tovrin-guard in front of
# the server, and its output and what the robot receives must be exactly as without it.
# TOVRIN_E2E_GUARD_ARGS adds options to the guard (--camera-jpeg 85, with --jpeg in
# TOVRIN_E2E_ARGS for drive.py).
set -euo pipefail

tovrin=$1
sim=$2
source_dir=$3
run_dir=$4
kit=${5-}
probe=${6-}
camera=200x150

if (($# > 4)); then
    if [[ -z $kit || ! -x $kit/bin/player-kit-server ]]; then
        echo "e2e SKIPPED: no Player kit at $kit (TOVRIN_PLAYER_KIT, by default" \
            "../shared/player-3.1 beside the source folder)"
        exit 77
    fi
    camera=32x24 # Stage's camera in camera.cfg
    xvfb_extra="+extension GLX"
fi

# shellcheck source=session.sh
source "$source_dir/tests/e2e/session.sh"

server=()
if [[ -n $kit ]]; then
    # Stage renders its camera with OpenGL on this display. The kit's server takes a fixed
    # port: a free one below the kernel's ephemeral range, which no server started on
    # port 0 and no client's source port can take before Player binds it.
    port=$("$python" - <<'PY'
import os, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
first = max(1024, low - 8192)
span = max(1, low - first)
for i in range(span):
    candidate = first + (os.getpid() * 7919 + i) % span
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", candidate))
        except OSError:
            continue
    print(candidate)
    break
PY
)
    (cd "$run_dir" && exec "$kit/bin/player-kit-server" camera.cfg "$port") \
        >"$run_dir/player.out" 2>&1 &
    pids+=($!)
    player_listening() {
        kill -0 "${pids[-1]}" 2>/dev/null || {
            echo "e2e FAILED: the Player server ended:" >&2
            cat "$run_dir/player.out" >&2
            exit 1
        }
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
    }
    wait_until "the Player server to listen" player_listening
    server=(--probe "$probe")
else
    # --log-sent: the data times the console's camera summaries print come from the log.
    start_sim "$sim" --camera "$camera" --log-sent
    server=(--sim-log "$run_dir/sim.log")
fi

console_port=$port
if [[ -n ${TOVRIN_E2E_GUARD:-} ]]; then
    # shellcheck disable=SC2086 # the options are words
    "$TOVRIN_E2E_GUARD" --server "127.0.0.1:$port" --port 0 --log "$run_dir/guard.log" \
        ${TOVRIN_E2E_GUARD_ARGS:-} >"$run_dir/guard.out" 2>"$run_dir/guard.err" &
    pids+=($!)
    guard_listening() { grep -q '^listening on ' "$run_dir/guard.out"; }
    wait_until "the guard to listen" guard_listening
    console_port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$run_dir/guard.out")
fi

screenshot=()
[[ -n ${TOVRIN_E2E_SCREENSHOT:-} ]] && screenshot=(--screenshot "$TOVRIN_E2E_SCREENSHOT")

"$python" "$source_dir/tests/e2e/drive.py" --tovrin "$tovrin" --port "$port" \
    --console-port "$console_port" \
    "${server[@]}" --camera "$camera" --images "$source_dir/images" \
    --work "$run_dir/work" "${screenshot[@]}" ${TOVRIN_E2E_ARGS:-}
