#!/usr/bin/env bash
# End-to-end test of the real console on Wayland: a headless sway (no X server at all), the
# simulated robot with its log, and the console on Qt's Wayland platform, driven by real
# key events (wtype) and the compositor's own commands (swaymsg) from wayland.py.
# sway refuses to run as root, so as root everything runs as nobody, in a run folder and
# an XDG_RUNTIME_DIR that user owns. Without sway or wtype, or when they cannot run here,
# the test is skipped with the reason (exit status 77).
# Usage: wayland.sh TOVRIN TOVRIN_SIM SOURCE_DIR RUN_DIR
set -euo pipefail

tovrin=$1
sim=$2
source_dir=$3
run_dir=$4
camera=80x60

skip() {
    echo "e2e SKIPPED: $*"
    exit 77
}

python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3 || true)
for tool in sway swaymsg wtype; do
    command -v "$tool" >/dev/null 2>&1 ||
        skip "$tool is not installed (scripts/debian-packages.txt; ./scripts/install-deps.sh)"
done
[[ -n $python ]] || skip "python3 is not installed"

# As root: the unprivileged user everything runs as, and who owns the run folder.
as_user=()
if ((EUID == 0)); then
    command -v setpriv >/dev/null 2>&1 || skip "setpriv is not installed (util-linux)"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    for program in "$tovrin" "$sim" "$source_dir/tests/e2e/wayland.py"; do
        "${as_user[@]}" test -r "$program" ||
            skip "nobody cannot read $program (the build and source folders must be readable)"
    done
fi

rm -rf "$run_dir"
mkdir -p "$run_dir/work" "$run_dir/home"
mkdir -m 700 "$run_dir/runtime"
((EUID == 0)) && chown -R nobody:nogroup "$run_dir"

# shellcheck source=processes.sh
source "$source_dir/tests/e2e/processes.sh"

# Polls a condition for up to 30 s; $2 is what to do when it does not come (fail or skip).
wait_until() {
    local what=$1 otherwise=$2
    shift 2
    local deadline=$((SECONDS + 30))
    until "$@"; do
        if ((SECONDS > deadline)); then
            "$otherwise" "timed out waiting for $what"
        fi
        sleep 0.05
    done
}
fail() {
    echo "e2e FAILED: $*" >&2
    exit 1
}

# A clean environment: a Wayland session and nothing else (no X display to fall back to),
# no user settings, a fixed locale. Qt picks its Wayland platform from the session type.
unset DISPLAY WAYLAND_DISPLAY WAYLAND_SOCKET SWAYSOCK I3SOCK QT_QPA_PLATFORM \
    SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE
export XDG_SESSION_TYPE=wayland
export HOME=$run_dir/home
export XDG_RUNTIME_DIR=$run_dir/runtime
export XDG_CONFIG_HOME=$run_dir/home/.config
export LC_ALL=C.UTF-8
export PYTHONDONTWRITEBYTECODE=1
# In a sanitizer build: Qt's Wayland platform leaves libwayland-client objects behind at
# exit and unloads its plugin first, so their allocations cannot be named in a leak
# suppression. Leaks are checked by the X11 scenarios and the console's own tests; memory
# errors are still caught here.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
# The headless backend draws into memory with the software renderer; no input devices.
export WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman

# No key repeat within a test's holds (a held key is one press), no Xwayland, no bar.
cat >"$run_dir/sway.config" <<'EOF'
xwayland disable
output HEADLESS-1 resolution 1024x768
input type:keyboard repeat_delay 600000
focus_on_window_activation focus
EOF
((EUID == 0)) && chown nobody:nogroup "$run_dir/sway.config"

"${as_user[@]}" sway --config "$run_dir/sway.config" >"$run_dir/sway.log" 2>&1 &
pids+=($!)
sway_pid=$!
compositor_up() {
    kill -0 "$sway_pid" 2>/dev/null || skip "sway cannot run here: $(tail -n 3 "$run_dir/sway.log")"
    compgen -G "$run_dir/runtime/wayland-*[0-9]" >/dev/null &&
        compgen -G "$run_dir/runtime/sway-ipc.*.sock" >/dev/null
}
wait_until "sway to start" skip compositor_up
socket=$(compgen -G "$run_dir/runtime/wayland-*[0-9]" | head -n 1)
export WAYLAND_DISPLAY=${socket##*/}
SWAYSOCK=$(compgen -G "$run_dir/runtime/sway-ipc.*.sock" | head -n 1)
export SWAYSOCK

# wtype needs the compositor's virtual-keyboard protocol: one key with no window focused.
if ! why=$("${as_user[@]}" wtype -k Shift_L 2>&1); then
    skip "wtype cannot run on this compositor: $why"
fi

"${as_user[@]}" "$sim" --port 0 --camera "$camera" --log-sent --log "$run_dir/sim.log" \
    >"$run_dir/sim.out" 2>"$run_dir/sim.err" &
pids+=($!)
sim_listening() { grep -q '^listening on ' "$run_dir/sim.out"; }
wait_until "the simulator to listen" fail sim_listening
port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$run_dir/sim.out")

# shellcheck disable=SC2086
"${as_user[@]}" "$python" "$source_dir/tests/e2e/wayland.py" --tovrin "$tovrin" --sim "$sim" \
    --port "$port" --sim-log "$run_dir/sim.log" --camera "$camera" --work "$run_dir/work" \
    ${TOVRIN_E2E_ARGS:-}
