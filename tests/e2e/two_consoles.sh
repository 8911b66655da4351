#!/usr/bin/env bash
# End-to-end test of two consoles, -i 0 and -i 1, driving the two robots of one simulator:
# a private X server with a window manager, tovrin-sim --robots 2 with its log, and the
# real consoles, driven by two_consoles.py.
# Usage: two_consoles.sh TOVRIN TOVRIN_SIM SOURCE_DIR RUN_DIR
set -euo pipefail

tovrin=$1
sim=$2
source_dir=$3
run_dir=$4

# shellcheck source=session.sh
source "$source_dir/tests/e2e/session.sh"

start_sim "$sim" --robots 2 --camera 80x60

"$python" "$source_dir/tests/e2e/two_consoles.py" --tovrin "$tovrin" --port "$port" \
    --sim-log "$run_dir/sim.log" --images "$source_dir/images" --run-dir "$run_dir" \
    --work "$run_dir/work" ${TOVRIN_E2E_ARGS:-}
