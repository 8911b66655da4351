#!/usr/bin/env bash
# The client libraries over emulated slow, lossy links, in one run:
#   bench/netem/run.sh BUILD [SOAK_SECONDS]
# BUILD is a Release build with bench_netem_layer and bench_netem_real (the latter needs
# the Player kit). Runs as root. For each link (200 ms and 800 ms one way, +-50 ms, 2 %
# loss), side by side, each run in network namespaces of its own:
#   - a soak of the layer: SOAK_SECONDS (600) of driving with a snapshot every 10 s;
#   - blackouts, cuts of one direction each way and partitions mid-drive, three each,
#     through the layer;
#   - the two libraries compared (connect, snapshots raw and JPEG, key-to-command
#     latency): one untimed warm-up run of each, then runs in ABBA order.
#   - with NETEM_PARTS containing "roundtrips": the round trips and times of a connect, as
#     the console makes it and as a client with two proxies, on links of exactly 100 ms
#     and 200 ms one way (no jitter, no loss), both libraries in ABBA order.
# NETEM_QUICK=1 makes the comparisons one short round (to check the run itself);
# NETEM_PARTS (default "soak outage compare") picks what runs.
# Prints min/median/max over all timed samples of a row, the p99 of the latency, and the
# raw lines stay in BUILD/bench/netem-results/.
set -euo pipefail

build=$(cd "${1:?usage: run.sh BUILD [SOAK_SECONDS]}" && pwd)
soak=${2:-600}
layer=$build/bench/bench_netem_layer
real=$build/bench/bench_netem_real
for p in "$layer" "$real"; do
    [[ -x $p ]] || { echo "run.sh: no $p; see bench/README.md" >&2; exit 1; }
done
[[ $(id -u) == 0 ]] || { echo "run.sh: needs root (network namespaces)" >&2; exit 1; }
results=$build/bench/netem-results
rm -rf "$results"
mkdir -p "$results"

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# One run: PROGRAM LABEL OUTFILE ARGS... appends "LABEL name value" lines to OUTFILE.
one() {
    local program=$1 label=$2 out=$3
    shift 3
    "$program" "$@" 2>>"$out.stderr" | sed "s/^/$label /" >>"$out"
}

compare_chain() {
    local delay=$1 rounds=$2 counts=$3 out=$results/compare-$1.txt
    one "$layer" warmup "$out" "$delay" compare 1 1 1
    one "$real" warmup "$out" "$delay" compare 1 1 1
    for ((r = 0; r < rounds; ++r)); do
        # shellcheck disable=SC2086
        one "$layer" layer "$out" "$delay" compare $counts
        one "$real" real "$out" "$delay" compare $counts
        one "$real" real "$out" "$delay" compare $counts
        one "$layer" layer "$out" "$delay" compare $counts
    done
}

roundtrips_chain() {
    local delay=$1 out=$results/roundtrips-$1.txt
    one "$layer" layer "$out" "$delay" roundtrips 3
    one "$real" real "$out" "$delay" roundtrips 3
    one "$real" real "$out" "$delay" roundtrips 3
    one "$layer" layer "$out" "$delay" roundtrips 3
}

outage_chain() {
    local delay=$1 out=$results/outage-$1.txt
    one "$layer" layer "$out" "$delay" blackout 3
    one "$layer" layer "$out" "$delay" returncut 3
    one "$layer" layer "$out" "$delay" forwardcut 3
    one "$layer" layer "$out" "$delay" partition 3
}

start=$(date +%s)
echo "== started $(date -u +%H:%M:%S) UTC; soak $soak s"
parts=${NETEM_PARTS:-soak outage compare}
if [[ $parts == *soak* ]]; then
    one "$layer" layer "$results/soak-200.txt" 200 soak "$soak" & pids+=($!)
    one "$layer" layer "$results/soak-800.txt" 800 soak "$soak" & pids+=($!)
fi
if [[ $parts == *outage* ]]; then
    outage_chain 200 & pids+=($!)
    outage_chain 800 & pids+=($!)
fi
if [[ $parts == *compare* && -n ${NETEM_QUICK:-} ]]; then # a check of the run itself
    compare_chain 200 1 "1 1 2" & pids+=($!)
    compare_chain 800 1 "1 1 2" & pids+=($!)
elif [[ $parts == *compare* ]]; then
    compare_chain 200 2 "6 4 15" & pids+=($!)
    compare_chain 800 1 "4 3 8" & pids+=($!)
fi
if [[ $parts == *roundtrips* ]]; then
    roundtrips_chain 100 & pids+=($!)
    roundtrips_chain 200 & pids+=($!)
fi
wait "${pids[@]}"
pids=()
echo "== done in $(($(date +%s) - start)) s"

python3 - "$results" <<'PY'
import collections, glob, os, statistics, sys

def stats(v):
    v = sorted(v)
    p99 = v[min(len(v) - 1, max(0, -(-99 * len(v) // 100) - 1))]
    return v[0], statistics.median(v), v[-1], p99

for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.txt"))):
    rows = collections.defaultdict(list)
    notes = []
    for line in open(path):
        parts = line.split()
        if len(parts) < 3 or parts[0] == "warmup":
            continue
        label, name = parts[0], parts[1]
        try:
            value = float(parts[2])
        except ValueError:
            value = None
        if value is None or len(parts) > 3:
            notes.append(" ".join(parts))
        else:
            rows[(name, label)].append(value)
    print(f"\n## {os.path.basename(path)}")
    for (name, label), v in sorted(rows.items()):
        lo, med, hi, p99 = stats(v)
        extra = f"  p99 {p99:.1f}" if name.startswith("latency") else ""
        print(f"{name:20} {label:6} n={len(v):3}  min {lo:9.1f}  median {med:9.1f}  max {hi:9.1f}{extra}")
    names = sorted({n for n, _ in rows})
    for n in names:
        if (n, "layer") in rows and (n, "real") in rows:
            a = statistics.median(rows[(n, "layer")])
            b = statistics.median(rows[(n, "real")])
            print(f"{n:20} ratio of medians layer/real {a / b:.2f}x")
    for n in notes:
        print("note:", n)
PY
