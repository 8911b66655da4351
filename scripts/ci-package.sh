#!/usr/bin/env bash
# Builds the Debian packages tovrin and tovrin-sim from a clean copy of the committed tree
# (a clone of HEAD in a temporary folder; uncommitted changes are not part of it) with
# dpkg-buildpackage, then checks them with lintian: any error or warning fails. The
# packages, the .buildinfo and the .changes land in OUT (default: build-package/).
#   scripts/ci-package.sh [OUT]
# DEB_BUILD_OPTIONS is passed on (default: parallel=<number of CPUs>); nocheck skips the
# tests of the package build.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/build-package}
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/tovrin-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

git clone --quiet --no-local "$root" "$work/tovrin"
cd "$work/tovrin"
echo "ci-package: building $(git log -1 --format='%h %s')"

if ! dpkg-checkbuilddeps; then
    echo "ci-package: build dependencies are missing; run scripts/install-deps.sh" >&2
    exit 1
fi

export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
dpkg-buildpackage -us -uc -b

changes=("$work"/tovrin_*.changes)
echo "ci-package: lintian ${changes[0]##*/}"
lintian --fail-on error,warning --display-info "${changes[0]}"
echo "ci-package: lintian found no error and no warning"

rm -f "$out"/tovrin*_*.deb "$out"/tovrin_*.buildinfo "$out"/tovrin_*.changes
cp "$work"/tovrin*_*.deb "$work"/tovrin_*.buildinfo "${changes[0]}" "$out"/
echo "ci-package: packages in $out:"
ls -1 "$out"
