# shellcheck shell=bash
# The background processes of an end-to-end script, sourced by session.sh and wayland.sh:
# each one started goes into pids, and all are stopped, the newest first, when the script
# exits.
pids=()
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null || true
    done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        wait "${pids[i]}" 2>/dev/null || true
    done
}
trap cleanup EXIT
