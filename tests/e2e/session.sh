# shellcheck shell=bash disable=SC2154,SC2034
# Shared setup of the end-to-end tests, sourced by window.sh and the other scenario scripts:
# the tools, a fresh run folder, a clean environment, a private X server (Xvfb) with a
# window manager, and helpers to start servers; everything started is stopped on exit.
# The sourcing script sets run_dir first; xvfb_extra may hold more Xvfb options.

python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3 || true)

# The tools come from scripts/debian-packages.txt (./scripts/install-deps.sh installs them).
missing=()
for tool in Xvfb openbox xdotool xmodmap xset xmessage wmctrl import convert; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[[ -n $python ]] || missing+=(python3)
if ((${#missing[@]} > 0)); then
    echo "e2e FAILED: missing tools: ${missing[*]} (run ./scripts/install-deps.sh)" >&2
    exit 1
fi

rm -rf "$run_dir"
mkdir -p "$run_dir/work" "$run_dir/home"
mkdir -m 700 "$run_dir/runtime"

# shellcheck source=processes.sh
source "$source_dir/tests/e2e/processes.sh"

# Polls a condition for up to 30 s.
wait_until() {
    local what=$1
    shift
    local deadline=$((SECONDS + 30))
    until "$@"; do
        if ((SECONDS > deadline)); then
            echo "e2e FAILED: timed out waiting for $what" >&2
            return 1
        fi
        sleep 0.05
    done
}

# A clean environment: no desktop session, no user settings, a fixed locale.
unset WAYLAND_DISPLAY SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE
export QT_QPA_PLATFORM=xcb
export HOME=$run_dir/home
export XDG_RUNTIME_DIR=$run_dir/runtime
export XDG_CONFIG_HOME=$run_dir/home/.config
export LC_ALL=C.UTF-8

# Xvfb picks a free display number itself and writes it to fd 3.
# shellcheck disable=SC2086
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset ${xvfb_extra:-} \
    3>"$run_dir/display" >"$run_dir/xvfb.log" 2>&1 &
pids+=($!)
display_known() { [[ -s $run_dir/display ]] && grep -q '^[0-9]' "$run_dir/display"; }
wait_until "Xvfb to start" display_known
export DISPLAY=:$(head -n 1 "$run_dir/display")

openbox --sm-disable >"$run_dir/openbox.log" 2>&1 &
pids+=($!)
wm_running() { wmctrl -m >/dev/null 2>&1; }
wait_until "the window manager to start" wm_running

# start_sim TOVRIN_SIM [options]: starts the simulator on a free port with its log in
# $run_dir/sim.log and sets port.
start_sim() {
    local sim=$1
    shift
    "$sim" --port 0 --log "$run_dir/sim.log" "$@" >"$run_dir/sim.out" 2>"$run_dir/sim.err" &
    pids+=($!)
    sim_listening() { grep -q '^listening on ' "$run_dir/sim.out"; }
    wait_until "the simulator to listen" sim_listening
    port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$run_dir/sim.out")
}
