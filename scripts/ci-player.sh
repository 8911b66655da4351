#!/usr/bin/env bash
# CI stage against the real Player: installs the packages of scripts/debian-packages.txt
# (the Player kit's run-time packages among them), builds build-ci-player/ with
# -DTOVRIN_SYSTEM_PLAYER=ON against the kit and runs that build's tests, then runs the
# interop tests of the default build in build/ (configured and built here if needed).
# The kit is ../shared/player-3.1 beside the repository, or PLAYER_KIT=DIR; without it
# the stage says so and passes.
#   scripts/ci-player.sh [JOBS]
set -euo pipefail
exec </dev/null

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${1:-$(nproc)}
kit=${PLAYER_KIT:-$root/../shared/player-3.1}

if [[ ! -f $kit/lib/pkgconfig/playerc++.pc || ! -x $kit/bin/player-kit-server ]]; then
    echo "ci-player: no Player kit at $kit; the system-player build and the interop tests are skipped"
    exit 0
fi
kit=$(cd "$kit" && pwd)

"$root/scripts/install-deps.sh"

echo "ci-player: -DTOVRIN_SYSTEM_PLAYER=ON against $kit (build-ci-player/)"
PKG_CONFIG_PATH=$kit/lib/pkgconfig cmake -S "$root" -B "$root/build-ci-player" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DTOVRIN_SYSTEM_PLAYER=ON -DTOVRIN_PLAYER_KIT="$kit"
cmake --build "$root/build-ci-player" --parallel "$jobs"
ctest --test-dir "$root/build-ci-player" --output-on-failure -j"$jobs" --timeout 600

echo "ci-player: interop tests of the default build (build/)"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIN_PLAYER_KIT="$kit"
cmake --build "$root/build" --parallel "$jobs"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --test-dir "$root/build" --output-on-failure -j"$jobs" --timeout 600 -L interop \
    --no-tests=error 2>&1 | tee "$log"
# A kit is there, so none of them may have skipped.
if grep -q '\*\*\*Skipped' "$log"; then
    echo "ci-player: an interop test skipped although the kit is there" >&2
    exit 1
fi
