#!/usr/bin/env bash
# Quick start, command 2: installs what is missing, builds in build/ and runs every test,
# then names the tests that were skipped and why (e.g. no Player kit beside the clone).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

"$root/scripts/install-deps.sh" test
"$root/scripts/build.sh"
output=$(mktemp "${TMPDIR:-/tmp}/tovrin-ctest.XXXXXX")
trap 'rm -f "$output"' EXIT
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" | tee "$output" || status=$?
"$root/scripts/skipped-tests.py" "$build" "$output"
exit "$status"
