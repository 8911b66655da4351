#!/usr/bin/env bash
# End-to-end scenario in the real window: a private X server with a window manager, the
# simulated robot started with SIM_OPTIONS and its log, and the real console, driven by the
# scenario's Python script (signals.py: ended by a signal during a move; two_consoles.py:
# -i 0 and -i 1 against tovrin-sim --robots 2).
# Usage: scenario.sh TOVRIN TOVRIN_SIM SOURCE_DIR RUN_DIR SCRIPT [SIM_OPTIONS...]
set -euo pipefail

tovrin=$1
sim=$2
source_dir=$3
run_dir=$4
script=$5
shift 5

# shellcheck source=session.sh
source "$source_dir/tests/e2e/session.sh"

start_sim "$sim" "$@"

"$python" "$source_dir/tests/e2e/$script" --tovrin "$tovrin" --port "$port" \
    --sim-log "$run_dir/sim.log" --images "$source_dir/images" --run-dir "$run_dir" \
    --work "$run_dir/work" ${TOVRIN_E2E_ARGS:-}
