#!/usr/bin/env bash
# The presses table and the auto-repeat standstill over emulated links to the kit's
# Player + Stage (bench/netem/bench_presses.cpp), side by side in one run:
#   bench/netem/presses.sh BUILD [BEFORE_GUARD]
# For each link of PRESSES_DELAYS (ms one way; default "200 400"), PRESSES_JITTERS
# (default "50") and PRESSES_LOSSES (% each way; default "2 5"): PRESSES (40) presses
# through the build's tovrin-guard, through BEFORE_GUARD (another tovrin-guard, for the
# figures before a change; skipped without it) and through a plain relay. Then with
# REPEAT_DELAYS (default "100 200 400") at 2 % loss, +-50 ms: REPEATS (10) held keys
# with auto-repeat the same three ways, each release and press in one write as the
# console sends them (repeat), and through the build's guard and the relay also in two
# writes (repeat-split, as the console sent them before). "-" as PRESSES_DELAYS or
# REPEAT_DELAYS leaves that part out. PARALLEL (4) runs at a time, each in network
# namespaces of its own. Runs as root. The raw lines go to BUILD/bench/presses-results.txt,
# the standstill by stretch length and the link's frames to presses-results.txt.stderr.
set -euo pipefail
build=$(cd "${1:?usage: presses.sh BUILD [BEFORE_GUARD]}" && pwd)
before=${2:-}
bench=$build/bench/bench_presses
[[ -x $bench ]] || { echo "presses.sh: no $bench (needs the Player kit)" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "presses.sh: needs root (network namespaces)" >&2; exit 1; }
out=$build/bench/presses-results.txt
: >"$out"
parallel=${PARALLEL:-4}
jobs_=()
run() {
    "$bench" "$@" >>"$out" 2>>"$out.stderr" &
    jobs_+=($!)
    if ((${#jobs_[@]} >= parallel)); then
        wait "${jobs_[0]}" || true
        jobs_=("${jobs_[@]:1}")
    fi
}
presses_delays=${PRESSES_DELAYS:-200 400}
[[ $presses_delays == - ]] && presses_delays=
repeat_delays=${REPEAT_DELAYS:-100 200 400}
[[ $repeat_delays == - ]] && repeat_delays=
for d in $presses_delays; do
    for j in ${PRESSES_JITTERS:-50}; do
        for l in ${PRESSES_LOSSES:-2 5}; do
            run "$d" "$j" "$l" guard "${PRESSES:-40}" - press
            [[ -n $before ]] && run "$d" "$j" "$l" guard "${PRESSES:-40}" "$before" press
            run "$d" "$j" "$l" relay "${PRESSES:-40}" - press
        done
    done
done
for d in $repeat_delays; do
    run "$d" 50 2 guard "${REPEATS:-10}" - repeat
    [[ -n $before ]] && run "$d" 50 2 guard "${REPEATS:-10}" "$before" repeat
    run "$d" 50 2 relay "${REPEATS:-10}" - repeat
    run "$d" 50 2 guard "${REPEATS:-10}" - repeat-split
    run "$d" 50 2 relay "${REPEATS:-10}" - repeat-split
done
wait
sort "$out"
