#!/usr/bin/env bash
# The tovrin-guard service under systemd: boots a Debian 12 container (systemd-nspawn,
# systemd as PID 1, its own network namespace with loopback only), installs the built
# tovrin-guard and tovrin-sim packages in it, and runs scripts/service-check-inside.sh
# there: the service in front of tovrin-sim, a client driving through it, a cut, a killed
# client, SIGHUP and reload, a restart, a hang caught by the watchdog, a bad configuration,
# an address that comes up late, the purge, and the journal read after each.
#   scripts/ci-service.sh [DEBS]
# DEBS: the folder with the .debs (default: build-package/, where ci-package.sh puts them).
# The debootstrapped tree is cached in build-package/nspawn-bookworm/ (TOVRIN_NSPAWN_TREE
# overrides) and made again when the packages it must hold change; each run boots a
# throw-away copy of it. Skips, saying why, without root, systemd-nspawn or debootstrap,
# or where the container does not boot.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
debs=$(cd "${1:-$root/build-package}" && pwd)
tree=${TOVRIN_NSPAWN_TREE:-$root/build-package/nspawn-bookworm}
started=$SECONDS

skip() {
    echo "ci-service: skipped: $*"
    exit 0
}

[[ $(id -u) == 0 ]] || skip "needs root (systemd-nspawn, debootstrap)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"
command -v debootstrap >/dev/null || skip "no debootstrap"
guard_deb=("$debs"/tovrin-guard_*.deb)
sim_deb=("$debs"/tovrin-sim_*.deb)
[[ -f ${guard_deb[0]} && -f ${sim_deb[0]} ]] || {
    echo "ci-service: no tovrin-guard and tovrin-sim packages in $debs (scripts/ci-package.sh)" >&2
    exit 1
}

# The packages the tree holds: systemd, what the check uses, and what the two packages
# depend on (the first of each alternative, without versions), so that they install
# without a network.
needs() {
    dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$'
}
include=$({
    printf '%s\n' systemd systemd-sysv dbus iproute2 nftables procps
    needs "${guard_deb[0]}"
    needs "${sim_deb[0]}"
} | sort -u | paste -sd, -)

# Debian's mirror as this machine's apt knows it.
mirror=$(sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null |
    head -1)
[[ -n $mirror ]] || mirror=$(awk '$1 == "deb" && $3 ~ /^bookworm$/ { print $2; exit }' \
    /etc/apt/sources.list 2>/dev/null)

# Nothing may be mounted in a tree that is removed.
unmount_in() {
    local m
    for m in $(findmnt -rn -o TARGET | grep "^$1/" | sort -r); do
        umount -l "$m" || true
    done
}

if [[ ! -f $tree/.tovrin-includes || $(cat "$tree/.tovrin-includes") != "$include" ]]; then
    [[ -n $mirror ]] || skip "no Debian mirror in this machine's apt sources"
    echo "ci-service: debootstrap bookworm into $tree"
    unmount_in "$tree"
    rm -rf "$tree"
    mkdir -p "$tree"
    t0=$SECONDS
    if ! debootstrap --variant=minbase --include="$include" bookworm "$tree" "$mirror" \
        >"$tree.log" 2>&1; then
        tail -20 "$tree.log" >&2
        unmount_in "$tree"
        rm -rf "$tree"
        # An unreachable mirror is this machine's, not the service's: skip. Anything else
        # (a package that does not exist) fails.
        if grep -qiE "release file|couldn't download|failed to fetch|temporary failure|could not resolve|unable to connect" \
            "$tree.log"; then
            skip "debootstrap could not reach the mirror $mirror"
        fi
        echo "ci-service: debootstrap failed" >&2
        exit 1
    fi
    unmount_in "$tree"
    # A machine id of its own and a root without password (the console is never used).
    systemd-machine-id-setup --root="$tree" >/dev/null
    echo "$include" >"$tree/.tovrin-includes"
    echo "ci-service: tree made in $((SECONDS - t0)) s"
else
    echo "ci-service: cached tree $tree"
fi
echo "ci-service: tree size $(du -sh "$tree" | cut -f1)"

work=$(mktemp -d "${TMPDIR:-/tmp}/tovrin-service.XXXXXX")
nspawn=
cleanup() {
    if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
        kill "$nspawn" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$nspawn" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/check/debs" "$work/check/out"
cp "${guard_deb[0]}" "${sim_deb[0]}" "$work/check/debs/"
cp "$root/scripts/service-check-inside.sh" "$work/check/"

machine=tovrin-check-$$
t0=$SECONDS
systemd-nspawn --quiet --ephemeral --directory="$tree" --machine="$machine" --register=no \
    --keep-unit --private-network --bind="$work/check:/check" --boot \
    >"$work/console.log" 2>&1 </dev/null &
nspawn=$!
# The container's PID 1 (its systemd), then its boot to the end.
leader=
for _ in $(seq 300); do
    leader=$(ps -o pid= --ppid "$nspawn" 2>/dev/null | head -1 | tr -d " " || true)
    [[ -n $leader ]] && nsenter -t "$leader" -a true 2>/dev/null && break
    kill -0 "$nspawn" 2>/dev/null || break
    leader=
    sleep 0.1
done
if [[ -z $leader ]]; then
    tail -20 "$work/console.log"
    skip "the container does not boot here"
fi
# "offline" while its manager is not answering yet.
for _ in $(seq 120); do
    state=$(nsenter -t "$leader" -a timeout 60 systemctl is-system-running --wait 2>/dev/null || true)
    [[ $state == offline || -z $state ]] || break
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.25
done
echo "ci-service: container up in $((SECONDS - t0)) s ($state)"
case $state in
running | degraded) ;;
*)
    tail -20 "$work/console.log"
    skip "systemd in the container did not finish booting ($state)"
    ;;
esac

status=0
nsenter -t "$leader" -a /bin/bash /check/service-check-inside.sh || status=$?
cp "$work/check/out/journal.txt" "$debs/service-journal.txt" 2>/dev/null || true
echo "ci-service: the service's journal is in $debs/service-journal.txt"
echo "ci-service: done in $((SECONDS - started)) s"
if ((status != 0)); then
    echo "ci-service: the service check failed (status $status)" >&2
    exit "$status"
fi
