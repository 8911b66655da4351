#!/usr/bin/env bash
# End-to-end test of the real console window: a private X server (Xvfb) with a window
# manager, the simulated robot, and the console driven through real X events by drive.py.
# Usage: window.sh TOVRIN TOVRIN_SIM SOURCE_DIR RUN_DIR
# With TOVRIN_E2E_SCREENSHOT=FILE it also keeps the screenshot of the connected console.
set -euo pipefail

tovrin=$1
sim=$2
source_dir=$3
run_dir=$4
camera=200x150

# shellcheck source=session.sh
source "$source_dir/tests/e2e/session.sh"

# --log-sent: the data times the console's camera summaries print come from the log.
start_sim "$sim" --camera "$camera" --log-sent

screenshot=()
[[ -n ${TOVRIN_E2E_SCREENSHOT:-} ]] && screenshot=(--screenshot "$TOVRIN_E2E_SCREENSHOT")

"$python" "$source_dir/tests/e2e/drive.py" --tovrin "$tovrin" --port "$port" \
    --sim-log "$run_dir/sim.log" --camera "$camera" --images "$source_dir/images" \
    --work "$run_dir/work" "${screenshot[@]}" ${TOVRIN_E2E_ARGS:-}
