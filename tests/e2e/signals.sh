#!/usr/bin/env bash
# End-to-end test of the console ended by a signal during a move: a private X server with a
# window manager, the simulated robot with its log, and the real console, driven and
# signalled by signals.py.
# Usage: signals.sh TOVRIN TOVRIN_SIM SOURCE_DIR RUN_DIR
set -euo pipefail

tovrin=$1
sim=$2
source_dir=$3
run_dir=$4

# shellcheck source=session.sh
source "$source_dir/tests/e2e/session.sh"

start_sim "$sim" --camera 80x60

"$python" "$source_dir/tests/e2e/signals.py" --tovrin "$tovrin" --port "$port" \
    --sim-log "$run_dir/sim.log" --images "$source_dir/images" --run-dir "$run_dir" \
    --work "$run_dir/work" ${TOVRIN_E2E_ARGS:-}
