#!/usr/bin/env bash
# Configures and builds the project in build/ (Release, Ninja). Extra arguments go to the
# configure step, e.g. ./scripts/build.sh -DTOVRIN_BENCH=OFF.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build" --parallel "$(nproc)"
