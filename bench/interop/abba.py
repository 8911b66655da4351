#!/usr/bin/env python3
"""Ratios of side-by-side runs made in ABBA order (bench/interop/run.sh).

    abba.py DIR

DIR holds one JSON file per process, named SECTION.SIDE.BLOCK.N.json: SIDE is "a" (the
project's side: the layer, the layer's console build, tovrin-sim) or "b" (the real
libplayerc++, its console build, Stage), BLOCK numbers the ABBA blocks. Google Benchmark
JSON gives each benchmark's median (or its only run); "server-cpu" files hold
{"cpu_s": ..., "rounds": ...}. For each block and figure: the median of side a's
processes over the median of side b's; printed as min / median / max over the blocks,
with the medians of all of each side's processes beside them.
"""
import glob
import json
import os
import re
import statistics
import sys

GOALS = {
    ("stage", "SetSpeed"): "<= 0.2x",
    ("stage", "ConnectBothProxies"): "<= 1.0x",
    ("stage", "ReadSaveFrame"): "<= 1.0x",
    ("sim", "SetSpeed"): "",
    ("sim", "ConnectBothProxies"): "<= 0.7x",
    ("sim", "ReadSaveFrame"): "",
    ("server-cpu", "cpu_s"): "<= 0.5x",
    ("console", "start/tovrin/offscreen"): "<= 1.0x",
    ("console", "start/tovrin/xvfb"): "<= 1.0x",
    ("console", "start/tovrin/offscreen rss_kB"): "<= 1.0x",
    ("console", "start/tovrin/xvfb rss_kB"): "<= 1.0x",
}
SECTIONS = {
    "stage": "client libraries against Player + Stage (camera.cfg, 32x24)",
    "sim": "client libraries against tovrin-sim (640x480)",
    "console": "console start until shown / resident memory (layer build vs system-player build)",
    "server-cpu": "server CPU, one client at 10 Hz, 320x240 camera (tovrin-sim vs Stage)",
}


def figures(path):
    """{figure: (value, unit)} of one process: each benchmark's median aggregate, or else
    the median of its runs (a benchmark registered several times runs several times)."""
    data = json.load(open(path))
    if "cpu_s" in data:
        return {"cpu_s": (data["cpu_s"], "s")}
    medians, runs = {}, {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        if "aggregate_name" in b and b["aggregate_name"] != "median":
            continue
        name = b.get("run_name", b["name"]).split("/iterations")[0].split("/repeats")[0]
        name = name.removeprefix("guarded/")
        values = {name: (b["real_time"], b["time_unit"])}
        if "rss_kB" in b:
            values[name + " rss_kB"] = (b["rss_kB"], "kB")
        for key, v in values.items():
            if b.get("aggregate_name") == "median":
                medians[key] = v
            else:
                runs.setdefault(key, []).append(v)
    out = {k: (statistics.median(x for x, _ in v), v[0][1]) for k, v in runs.items()}
    out.update(medians)
    return out


def main(folder):
    runs = {}  # section -> side -> block -> [figures]
    for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
        m = re.fullmatch(r"(.+)\.([ab])\.(\d+)\.(\d+)\.json", os.path.basename(path))
        if not m:
            continue
        section, side, block = m.group(1), m.group(2), int(m.group(3))
        runs.setdefault(section, {}).setdefault(side, {}).setdefault(block, []).append(
            figures(path))
    order = list(SECTIONS)
    for section, sides in sorted(runs.items(), key=lambda i: order.index(i[0]) if i[0] in order else 99):
        if set(sides) != {"a", "b"}:
            continue
        blocks = sorted(set(sides["a"]) & set(sides["b"]))
        names = sorted(set().union(*(f.keys() for f in sides["a"][blocks[0]])))
        print(f"\n{SECTIONS.get(section, section)}: {len(blocks)} ABBA blocks, "
              f"{sum(len(sides['a'][b]) for b in blocks)} processes a side")
        print("| figure | side a, median | side b, median | ratio a/b min / median / max | goal |")
        print("|---|---|---|---|---|")
        for name in names:
            ratios, all_a, all_b, unit = [], [], [], ""
            for block in blocks:
                a = [f[name][0] for f in sides["a"][block] if name in f]
                b = [f[name][0] for f in sides["b"][block] if name in f]
                if not a or not b:
                    continue
                unit = next(f[name][1] for f in sides["a"][block] if name in f)
                all_a += a
                all_b += b
                if statistics.median(b) > 0:
                    ratios.append(statistics.median(a) / statistics.median(b))
            if not ratios:
                continue
            goal = GOALS.get((section, name), "")
            print(f"| {name} | {statistics.median(all_a):.4g} {unit} "
                  f"| {statistics.median(all_b):.4g} {unit} "
                  f"| {min(ratios):.3f} / {statistics.median(ratios):.3f} / {max(ratios):.3f}x "
                  f"| {goal} |")


if __name__ == "__main__":
    main(sys.argv[1])
