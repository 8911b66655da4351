#!/usr/bin/env bash
# Builds the Debian packages tovrin, tovrin-sim and tovrin-guard from a clean copy of the
# committed tree (a clone of HEAD in a temporary folder; uncommitted changes are not part
# of it) with dpkg-buildpackage, then checks them with lintian (any error or warning
# fails) and the guard's systemd service with systemd-analyze verify, unpacked as it
# installs; then scripts/ci-service.sh boots them in a Debian 12 container with systemd
# and checks the service there (it skips, saying why, where containers cannot run;
# TOVRIN_SERVICE_CHECK=0 leaves it out). The packages, the .buildinfo and the .changes
# land in OUT (default: build-package/).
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

# The service as installed: the unit, the program it starts and its man page in one tree.
guard_deb=("$work"/tovrin-guard_*.deb)
unpacked="$work/tovrin-guard-root"
dpkg-deb --extract "${guard_deb[0]}" "$unpacked"
unit="$unpacked/lib/systemd/system/tovrin-guard.service"
[[ -f $unit ]] || unit="$unpacked/usr/lib/systemd/system/tovrin-guard.service"
if [[ ! -f $unit ]]; then
    echo "ci-package: tovrin-guard.service is not in ${guard_deb[0]##*/}" >&2
    exit 1
fi
[[ -f $unpacked/etc/default/tovrin-guard ]] || {
    echo "ci-package: /etc/default/tovrin-guard is not in ${guard_deb[0]##*/}" >&2
    exit 1
}
# systemd-analyze verify checks the unit's keys, its program (it must be executable) and
# its Documentation= man page; the copy checked starts the unpacked program, and any word
# it says (an unknown key, a bad value) fails.
mkdir -p "$work/verify"
sed "s|/usr/bin/tovrin-guard|$unpacked/usr/bin/tovrin-guard|" "$unit" >"$work/verify/tovrin-guard.service"
echo "ci-package: systemd-analyze verify tovrin-guard.service"
MANPATH="$unpacked/usr/share/man" systemd-analyze verify "$work/verify/tovrin-guard.service" \
    >"$work/verify.log" 2>&1 || echo "systemd-analyze verify exited with $?" >>"$work/verify.log"
cat "$work/verify.log"
if [[ -s $work/verify.log ]]; then
    echo "ci-package: systemd-analyze verify found problems in tovrin-guard.service" >&2
    exit 1
fi

rm -f "$out"/tovrin*_*.deb "$out"/tovrin_*.buildinfo "$out"/tovrin_*.changes
cp "$work"/tovrin*_*.deb "$work"/tovrin_*.buildinfo "${changes[0]}" "$out"/
echo "ci-package: packages in $out:"
ls -1 "$out"

if [[ ${TOVRIN_SERVICE_CHECK:-1} != 0 ]]; then
    "$root/scripts/ci-service.sh" "$out"
fi
